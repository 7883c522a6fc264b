# Instrumented builds, each in its own build folder.
#
# CORVANTIDE_SANITIZE (GCC): a list for -fsanitize, such as "address,undefined". Every target is
# built with it, JUCE included, except the programs that corvantide_without_sanitizers names.
#
# CORVANTIDE_FUZZ (clang): every target gets libFuzzer's coverage instrumentation with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets link libFuzzer itself.
#
# Undefined behaviour is reported in recoverable form, so that the suppressions in tools/asan/
# apply; the scripts that run these builds set halt_on_error, which stops at the first report.

set(CORVANTIDE_SANITIZE "" CACHE STRING "Sanitizers for every target, as for -fsanitize (e.g. address,undefined)")
option(CORVANTIDE_FUZZ "Build the libFuzzer targets with clang instead of the tests" OFF)

if(CORVANTIDE_FUZZ AND CORVANTIDE_SANITIZE)
    message(FATAL_ERROR "CORVANTIDE_FUZZ brings its own sanitizers: leave CORVANTIDE_SANITIZE empty")
endif()

if(CORVANTIDE_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "CORVANTIDE_FUZZ needs clang (configure with CC=clang CXX=clang++)")
    endif()

    set(CORVANTIDE_ACTIVE_SANITIZERS address,undefined)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(CORVANTIDE_SANITIZE)
    set(CORVANTIDE_ACTIVE_SANITIZERS ${CORVANTIDE_SANITIZE})
    add_compile_options(-fsanitize=${CORVANTIDE_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${CORVANTIDE_SANITIZE})
endif()

# Builds a program without instrumentation: one that loads system libraries the sanitizers
# cannot follow (the web engine's helper), or a stand-in that tests start as a child.
function(corvantide_without_sanitizers target)
    if(CORVANTIDE_ACTIVE_SANITIZERS)
        target_compile_options(${target} PRIVATE -fno-sanitize=all)
        target_link_options(${target} PRIVATE -fno-sanitize=all)
    endif()
endfunction()
