// Compiled into the standalone program only: it gives the page functions the device manager of
// the standalone window, which the plug-ins and the tests never link.
#include "webui/attachments/DeviceAccess.h"

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace
{
class StandaloneDeviceAccess final : public velmora::DeviceAccess
{
public:
    juce::AudioDeviceManager* getDeviceManager() override
    {
        // Null until the window holds its plug-in holder, which is after the processor is built.
        auto* holder = juce::StandalonePluginHolder::getInstance();
        return holder != nullptr ? &holder->deviceManager : nullptr;
    }

    void showSettingsDialog() override
    {
        if (auto* holder = juce::StandalonePluginHolder::getInstance())
            holder->showAudioSettingsDialog();
    }

    juce::PropertySet* getWindowSettings() override
    {
        auto* holder = juce::StandalonePluginHolder::getInstance();
        return holder != nullptr ? holder->settings.get() : nullptr;
    }
};

StandaloneDeviceAccess access;

// Runs before main, so the access is set before the program builds its processor.
const bool accessIsSet = [] { velmora::DeviceAccess::setStandalone (&access); return true; }();
} // namespace
