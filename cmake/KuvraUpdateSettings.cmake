# The update facility's compiled settings. No release server exists for this project, so a build
# has none unless its maintainer configures both: an empty endpoint builds a program without the
# update component, which contacts no host.
set(KUVRA_UPDATE_ENDPOINT ""
    CACHE STRING "Release-manifest endpoint of the update facility (https://HOST/ulvo_monitor/latest.json; empty: no updates)")
set(KUVRA_UPDATE_PUBKEY ""
    CACHE STRING "minisign public key file of the update facility, as one base64 text (with KUVRA_UPDATE_ENDPOINT)")

# Build folders configured while the program had a built-in endpoint still hold it in their cache:
# its host was never this project's, so such a folder builds without updates like a new one.
if(KUVRA_UPDATE_ENDPOINT STREQUAL "https://updates.kuvra.app/ulvo_monitor/latest.json")
  set_property(CACHE KUVRA_UPDATE_ENDPOINT PROPERTY VALUE "")
  set_property(CACHE KUVRA_UPDATE_PUBKEY PROPERTY VALUE "")
endif()

# kuvra_check_update_settings(): stops the configure unless the endpoint is empty, or it has the
# manifest's https address and comes with a public key; says which kind of build this is.
function(kuvra_check_update_settings)
  if("${KUVRA_UPDATE_ENDPOINT}" STREQUAL "")
    message(STATUS "Updates: none (KUVRA_UPDATE_ENDPOINT is empty)")
    return()
  endif()
  if(NOT KUVRA_UPDATE_ENDPOINT MATCHES "^https://[^/?#]+/ulvo_monitor/latest\\.json$")
    message(FATAL_ERROR "KUVRA_UPDATE_ENDPOINT must be empty or https://HOST/ulvo_monitor/latest.json")
  endif()
  string(LENGTH "${KUVRA_UPDATE_PUBKEY}" pubkey_length)
  if(NOT pubkey_length EQUAL 152)
    message(FATAL_ERROR "KUVRA_UPDATE_PUBKEY must be the 152-character base64 text of a minisign public key file")
  endif()
  message(STATUS "Updates: from ${KUVRA_UPDATE_ENDPOINT}")
endfunction()
