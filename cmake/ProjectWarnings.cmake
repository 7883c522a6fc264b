# Warnings for the project's own code: JUCE's recommended set, treated as errors in CI.
add_library(corvantide_warnings INTERFACE)
target_link_libraries(corvantide_warnings INTERFACE juce::juce_recommended_warning_flags)
# CI gates on GCC's set; the clang fuzz build (not part of CI) warns about more and stays usable.
if(DEFINED ENV{CI} AND NOT CORVANTIDE_FUZZ)
    target_compile_options(corvantide_warnings INTERFACE -Werror)
endif()
