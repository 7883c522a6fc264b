#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace velmora
{
//==============================================================================
/**
    What the devices attachment needs of the program that owns the audio devices, and where that
    program's window keeps its position. The standalone program provides one for its window's
    device manager and settings; the plug-ins have none, since their host owns the devices.
*/
class DeviceAccess
{
public:
    virtual ~DeviceAccess() = default;

    /** The program's device manager, or null while there is none (the standalone window is
        built after its processor). UI. */
    virtual juce::AudioDeviceManager* getDeviceManager() = 0;

    /** Opens the program's audio and MIDI settings dialog. UI. */
    virtual void showSettingsDialog() = 0;

    /** The settings where the program's window keeps its position ("windowX", "windowY"), or
        null when there are none. UI. */
    virtual juce::PropertySet* getWindowSettings() { return nullptr; }

    //==============================================================================
    /** The standalone program's access, or null in the plug-ins. Any thread. */
    static DeviceAccess* getStandalone() noexcept;

    /** Called once by the standalone program before any processor exists; the access must
        live until the program ends. */
    static void setStandalone (DeviceAccess* access) noexcept;
};

} // namespace velmora
