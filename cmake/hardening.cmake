# Sanitizer builds and libFuzzer targets (see scripts/test-hardening).
#   -DSANITIZE="address;undefined" or -DSANITIZE=thread: the whole build instrumented.
#   -DBUILD_FUZZERS=ON (clang only): coverage for libFuzzer, fuzz targets in fuzz/.
set(SANITIZE "" CACHE STRING "Sanitizers for the whole build: address;undefined, or thread")
option(BUILD_FUZZERS "Build the libFuzzer targets of fuzz/ (clang only)" OFF)

if(SANITIZE)
    list(JOIN SANITIZE "," tavori_sanitizers)
    add_compile_options(-fsanitize=${tavori_sanitizers} -fno-omit-frame-pointer
        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${tavori_sanitizers})
    if(SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14 cannot emit the function-type check for coroutine frames
        # ("Cannot represent a difference across sections").
        add_compile_options(-fno-sanitize=function)
    endif()
endif()

if(BUILD_FUZZERS)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "BUILD_FUZZERS needs clang (CC=clang-14 CXX=clang++-14)")
    endif()
    if(NOT SANITIZE MATCHES "address")
        message(FATAL_ERROR "BUILD_FUZZERS goes with -DSANITIZE=\"address;undefined\"")
    endif()
    # Every library the targets link gets coverage; only the targets link libFuzzer itself.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Our libraries that need no display: the sanitizer suites build and run only the
# tests that link nothing else of ours (label "display_free").
set(TAVORI_DISPLAY_FREE_LIBS tavori_common tavori_service tavori_tts tavori_live
    tavori_assets_core)
