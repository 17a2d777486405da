# Runs the effect pages' build script, when there is one, into the dist folder, with its npm
# packages in TOOLS.
if(EXISTS "${SCRIPT}")
    execute_process(COMMAND "${SCRIPT}" "${DIST}" "${TOOLS}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${SCRIPT} failed: ${rc}")
    endif()
endif()
