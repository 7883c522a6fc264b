# Builds the JUCE modules once into a static library.
#
# JUCE's modules are INTERFACE libraries that add their sources to every target that links them.
# The library below links them privately (so their sources are compiled here, once) and re-exports
# only what users need: the include paths, the module definitions and the system libraries.

pkg_check_modules(CORVANTIDE_CODECS REQUIRED IMPORTED_TARGET
    flac vorbis vorbisenc vorbisfile ogg libpng libjpeg zlib)

set(CORVANTIDE_JUCE_MODULES
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_audio_basics
    juce::juce_audio_devices
    juce::juce_audio_formats
    juce::juce_audio_processors
    juce::juce_audio_utils
    juce::juce_cryptography
    juce::juce_dsp)

# Settings every JUCE user in this project must see identically.
set(CORVANTIDE_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_MODAL_LOOPS_PERMITTED=1)

# name: the library target; extra arguments are added as public definitions
# (the host test builds one with JUCE_PLUGINHOST_VST3=1).
function(corvantide_add_juce_library name)
    add_library(${name} STATIC)
    target_link_libraries(${name}
        PRIVATE
            ${CORVANTIDE_JUCE_MODULES}
            juce::juce_recommended_config_flags
        PUBLIC
            PkgConfig::CORVANTIDE_CODECS
            juce::pkgconfig_JUCE_CURL_LINUX_DEPS
            Threads::Threads
            ${CMAKE_DL_LIBS})
    target_compile_definitions(${name} PUBLIC ${CORVANTIDE_JUCE_DEFINITIONS} ${ARGN})
    # As JUCE's own plug-in build compiles the modules; an option, so it is not re-exported below.
    target_compile_options(${name} PRIVATE -DJucePlugin_Build_Standalone=1)
    # Instrumented at -O2, the GUI module alone compiles for ten minutes and holds up the whole
    # build; -O1, the level the sanitizers are meant for, halves that.
    if(CORVANTIDE_SANITIZE)
        target_compile_options(${name} PRIVATE -O1)
    endif()
    target_compile_definitions(${name} INTERFACE
        $<TARGET_GENEX_EVAL:${name},$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>>)
    target_include_directories(${name} SYSTEM INTERFACE
        $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    target_compile_features(${name} PUBLIC cxx_std_17)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
