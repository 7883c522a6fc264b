#pragma once

#include "webui/Launcher.h"
#include "webui/UIAttachment.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace velmora
{
class ConnectedProcessor;

//==============================================================================
/**
    What the page learns about the program it runs in: version, product name and slug, the
    plug-in format, platform, build flags, processing load, an identifier of this instance and
    the total time the program was open before. It also opens web addresses (http and https
    only) in the desktop's browser.
*/
class PluginInfoAttachment : public UIAttachment
{
public:
    /** Neither pointer is owned; both outlive the attachment. Makes the instance identifier,
        new for every instance and every start. */
    PluginInfoAttachment (UIConnection* connection, ConnectedProcessor* processor);
    ~PluginInfoAttachment() override;

    /** "juce_getCurrentVersion", "juce_getWrapperType", "juce_getPluginName", "juce_getIsDebug",
        "juce_getPlatform", "juce_getDebugVersionString", "juce_getCpuLoad", "juce_getUUID",
        "juce_getIsBeta", "juce_openURL", "juce_getTimeOpened" and "juce_getProductSlug". */
    void addBindings() override;

    //==============================================================================
    /** The page's name of a plug-in format: "VST2", "VST3", "AU", "AAX", "Standalone", or an
        empty text for any other. */
    static std::string getWrapperTypeText (juce::AudioProcessor::WrapperType type);

    /** The address "juce_openURL" opens when it is given no text. */
    static const char* const defaultURL;

private:
    ConnectedProcessor* processor;
    const juce::Uuid instanceID;
    Launcher launcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginInfoAttachment)
};

} // namespace velmora
