# Warnings for the project's own code: JUCE's recommended set, treated as errors in CI.
add_library(corvantide_warnings INTERFACE)
target_link_libraries(corvantide_warnings INTERFACE juce::juce_recommended_warning_flags)
if(DEFINED ENV{CI})
    target_compile_options(corvantide_warnings INTERFACE -Werror)
endif()
