#pragma once

#include "webui/UIAttachment.h"
#include "webui/attachments/DeviceAccess.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace velmora
{
//==============================================================================
/**
    The page's view of the program's audio and MIDI devices: device types, setups, sample rates,
    buffer sizes and MIDI inputs, read afresh from the device manager at every call, and
    "window.ui.onDevicesChanged" whenever the manager reports a change.

    Without a device manager (every plug-in, where the host owns the devices) each device
    function answers null, "juce_getAudioDeviceTypes" answers "no standalone instance", and only
    "juce_getMillisecondTime" works. Everything runs on the message thread.
*/
class DevicesAttachment : public UIAttachment,
                          private juce::ChangeListener,
                          private juce::Timer
{
public:
    /** The access (not owned, may be null) must outlive the attachment. While it has no device
        manager yet, the attachment looks again every 100 ms and starts listening to the first
        one it finds. UI. */
    DevicesAttachment (UIConnection* connection, DeviceAccess* access);
    ~DevicesAttachment() override;

    void addBindings() override;

    /** True once the attachment listens to a device manager's changes. */
    bool isListening() const noexcept   { return listenedManager != nullptr; }

    static constexpr int lookForManagerIntervalMs = 100;

private:
    juce::AudioDeviceManager* getManager() const;

    /** Null without a manager, an empty array without an open device, else what read gives. */
    Value listOfOpenDevice (const std::function<Value (juce::AudioIODevice&)>& read) const;

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    DeviceAccess* access;

    // Kept, so the listener is removed from the manager it was added to even when the access
    // can no longer find it (the standalone holder is being torn down).
    juce::AudioDeviceManager* listenedManager = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DevicesAttachment)
};

} // namespace velmora
