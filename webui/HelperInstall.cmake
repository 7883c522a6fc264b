# corvantide_install_webview_helper(<plugin target>)
#
# Copies the web view helper beside the standalone program and into the VST3 bundle, next to the
# plug-in's shared object (Contents/x86_64-linux/), where velmora::WebView looks for it. Call it
# in the folder that defines the plug-in target, after juce_add_plugin.
function(corvantide_install_webview_helper plugin_target)
    foreach(format IN ITEMS Standalone VST3)
        set(deliverable "${plugin_target}_${format}")

        if(NOT TARGET "${deliverable}")
            continue()
        endif()

        add_dependencies("${deliverable}" corvantide_webview_helper)
        add_custom_command(TARGET "${deliverable}" POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -E copy_if_different
                "$<TARGET_FILE:corvantide_webview_helper>"
                "$<TARGET_FILE_DIR:${deliverable}>/$<TARGET_FILE_NAME:corvantide_webview_helper>"
            VERBATIM)
    endforeach()
endfunction()
