# cmake -DNPM=... -DFOLDER=... -P NpmCi.cmake
# Installs the page's packages with `npm ci` unless the folder's node_modules is already newer than
# its package-lock.json (scripts/install-deps.sh applies the same rule), so a build right after
# install-deps does not install everything a second time.
set(lock "${FOLDER}/package-lock.json")
set(stamp "${FOLDER}/node_modules/.package-lock.json")
if(EXISTS "${stamp}" AND NOT "${lock}" IS_NEWER_THAN "${stamp}")
  return()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${FOLDER}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci in ${FOLDER} failed: ${result}")
endif()
