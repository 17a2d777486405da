# Packs a folder and a copy of it whose files were written in the opposite
# order (so a directory walk meets them differently) and requires identical
# output.
set(copy "${OUT}.copy")
file(REMOVE_RECURSE "${copy}")
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
list(REVERSE files)
foreach(f IN LISTS files)
    get_filename_component(sub "${f}" DIRECTORY)
    file(COPY "${DIR}/${f}" DESTINATION "${copy}/${sub}")
endforeach()
set(n 0)
foreach(input "${DIR}" "${copy}")
    math(EXPR n "${n} + 1")
    file(REMOVE "${OUT}.${n}.cpp")
    execute_process(COMMAND "${PACKER}" --input "${input}" --output "${OUT}.${n}.cpp" --symbol s
                    --quality ${QUALITY} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "asset_packer failed: ${rc}")
    endif()
endforeach()
file(REMOVE_RECURSE "${copy}")
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${OUT}.1.cpp" "${OUT}.2.cpp"
                RESULT_VARIABLE same)
if(NOT same EQUAL 0)
    message(FATAL_ERROR "asset_packer output differs between ${DIR} and its copy")
endif()
