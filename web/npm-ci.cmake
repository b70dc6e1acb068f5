# Runs npm ci in DIR and fails with a clear message when it cannot.
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (no network or npm registry?): the page of tlk serve needs its chart "
                      "library; configure with -DTLK_BUILD_WEB=OFF to build tlk without the page")
endif()
