# Which builds may know the page's development server. The bridge trusts the server's origin, so an
# address compiled into any build a user could receive would let that server drive the program.

# kuvra_check_dev_server_url(): stops the configure unless KUVRA_DEV_SERVER_URL is empty, or the
# build is an explicitly development one (KUVRA_DEVELOPMENT, set by the dev preset, in a
# single-configuration Debug build) and the address is a loopback http origin.
function(kuvra_check_dev_server_url)
  if("${KUVRA_DEV_SERVER_URL}" STREQUAL "")
    return()
  endif()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT KUVRA_DEVELOPMENT OR multi_config OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    message(FATAL_ERROR "KUVRA_DEV_SERVER_URL is for development builds only (the dev preset)")
  endif()
  if(NOT KUVRA_DEV_SERVER_URL MATCHES "^http://(localhost|127\\.0\\.0\\.1|\\[::1\\]):[0-9]+$")
    message(FATAL_ERROR "KUVRA_DEV_SERVER_URL must be a loopback origin such as http://localhost:1420")
  endif()
endfunction()
