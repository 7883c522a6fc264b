/*
 * Lets the page read and change the program's devices through functions bound by name on the
 * connection. A timer polls the access until a device manager appears; the attachment then
 * registers as its change listener and passes each change message on to the page as an event. The
 * device functions do not depend on that registration: they ask getManager again at each call, so
 * they work as soon as the manager can be reached.
 */
#include "webui/attachments/DevicesAttachment.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace velmora
{
namespace
{
Value toArray (const juce::StringArray& texts)
{
    // Starting from an explicit array lets an empty list reach the page as an empty array; a
    // default Value would be null, which the bindings use for "no manager".
    auto array = Value::array();

    for (const auto& text : texts)
        array.push_back (text.toStdString());

    return array;
}

template <typename Number>
Value toArray (const juce::Array<Number>& numbers)
{
    auto array = Value::array();

    for (const auto number : numbers)
        array.push_back (number);

    return array;
}

/** A device name of a setup object from the page; a missing name or one of another kind would
    silently close a device, so it is refused. */
juce::String getDeviceName (const Value& setup, const char* key)
{
    // The order of the tests matters: the key is looked up only in an object, and its kind is read
    // only once it is there, so a null argument ends in this exception too. An empty text passes;
    // to JUCE it means no device in that direction.
    if (! setup.is_object() || ! setup.contains (key) || ! setup[key].is_string())
        throw std::invalid_argument (std::string ("\"") + key + "\" must be a text");

    return juce::String::fromUTF8 (setup[key].get_ref<const std::string&>().c_str());
}
} // namespace

//==============================================================================
DevicesAttachment::DevicesAttachment (UIConnection* connectionToUse, DeviceAccess* accessToUse)
    : UIAttachment (connectionToUse), access (accessToUse)
{
    if (access != nullptr)
        startTimer (lookForManagerIntervalMs);
}

DevicesAttachment::~DevicesAttachment()
{
    stopTimer();

    // The manager is used here, so one that was found must still exist when the attachment goes.
    if (listenedManager != nullptr)
        listenedManager->removeChangeListener (this);
}

// Null covers both a missing access and an access without a manager yet, so callers need a single
// test.
juce::AudioDeviceManager* DevicesAttachment::getManager() const
{
    return access != nullptr ? access->getDeviceManager() : nullptr;
}

// JUCE gives sample rates and buffer sizes per device object, not per device type, so these lists
// need an open device.
Value DevicesAttachment::listOfOpenDevice (const std::function<Value (juce::AudioIODevice&)>& read) const
{
    auto* manager = getManager();

    if (manager == nullptr)
        return {};

    auto* device = manager->getCurrentAudioDevice();
    return device != nullptr ? read (*device) : Value::array();
}

void DevicesAttachment::timerCallback()
{
    // The standalone window makes its processor before its device manager is reachable, and
    // a slow start may take longer than one interval: keep looking until it is there.
    if (auto* manager = getManager())
    {
        // The search ends with the first manager found, so the listener is added once.
        stopTimer();
        listenedManager = manager;
        listenedManager->addChangeListener (this);
    }
}

void DevicesAttachment::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The event carries no data; the page has to ask again for what it shows. JUCE may merge
    // several quick changes into one message.
    connection->eventCallback ("window.ui.onDevicesChanged", {});
}

//==============================================================================
void DevicesAttachment::addBindings()
{
    connection->bind ("juce_showStandaloneAudioSettings", [this] (const Value&) -> Value
    {
        // A manager can come only from an access, so this test also covers the use of access
        // below.
        if (getManager() != nullptr)
            access->showSettingsDialog();

        return {};
    });

    connection->bind ("juce_setAudioDeviceType", [this] (const Value& args) -> Value
    {
        if (auto* manager = getManager())
            manager->setCurrentAudioDeviceType (juce::String::fromUTF8 (getArgument (args, 0, "").c_str()), true);

        return {};
    });

    connection->bind ("juce_getAudioDeviceType", [this] (const Value&) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return {};

        // The manager keeps a current type even while no device is open; the page then gets an
        // empty text, and null when there is no manager.
        return manager->getCurrentAudioDevice() != nullptr ? manager->getCurrentAudioDeviceType().toStdString() : std::string();
    });

    connection->bind ("juce_getAudioDeviceTypes", [this] (const Value&) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return "no standalone instance";

        auto types = Value::array();

        for (const auto* type : manager->getAvailableDeviceTypes())
            types.push_back (type->getTypeName().toStdString());

        return types;
    });

    connection->bind ("juce_getAudioDeviceSetup", [this] (const Value&) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return {};

        const auto setup = manager->getAudioDeviceSetup();

        return { { "outputDeviceName", setup.outputDeviceName.toStdString() },
                 { "inputDeviceName", setup.inputDeviceName.toStdString() },
                 { "bufferSize", setup.bufferSize },
                 { "sampleRate", setup.sampleRate } };
    });

    connection->bind ("juce_setAudioDeviceSetup", [this] (const Value& args) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return {};

        const auto requested = getArgument<Value> (args, 0, {});

        // Channels and their default flags stay as they are.
        auto setup = manager->getAudioDeviceSetup();
        // Only the local copy changes up to here, so a refused name leaves the open device as it
        // was.
        setup.outputDeviceName = getDeviceName (requested, "outputDeviceName");
        setup.inputDeviceName = getDeviceName (requested, "inputDeviceName");
        // Rate and buffer size do not fall back to the current setup: with a device running at
        // 44100 Hz and 256 samples, a request holding just the two names asks for 48000 Hz and 512
        // samples, about 10.7 ms.
        setup.sampleRate = getMember<double> (requested, "sampleRate", 48000.0);
        setup.bufferSize = getMember<int> (requested, "bufferSize", 512);

        // A refused setup is the page's to show: the manager's reason becomes the error.
        if (const auto error = manager->setAudioDeviceSetup (setup, true); error.isNotEmpty())
            throw std::runtime_error (error.toStdString());

        return {};
    });

    connection->bind ("juce_getAvailableSampleRates", [this] (const Value&) -> Value
    {
        return listOfOpenDevice ([] (juce::AudioIODevice& device) { return toArray (device.getAvailableSampleRates()); });
    });

    connection->bind ("juce_getAvailableBufferSizes", [this] (const Value&) -> Value
    {
        return listOfOpenDevice ([] (juce::AudioIODevice& device) { return toArray (device.getAvailableBufferSizes()); });
    });

    // Binds the output function, then the input one; wantInputs is captured by copy because each
    // lambda outlives its turn of the loop.
    for (const auto wantInputs : { false, true })
    {
        connection->bind (wantInputs ? "juce_getAvailableInputDevices" : "juce_getAvailableOutputDevices",
                          [this, wantInputs] (const Value&) -> Value
        {
            auto* manager = getManager();

            if (manager == nullptr)
                return {};

            auto* type = manager->getCurrentDeviceTypeObject();
            return toArray (type != nullptr ? type->getDeviceNames (wantInputs) : juce::StringArray());
        });
    }

    connection->bind ("juce_getAvailableMidiInputDevices", [this] (const Value&) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return {};

        auto inputs = Value::array();

        // The list comes from the system and the enabled state from the manager, matched by
        // identifier since two devices may share a name.
        for (const auto& device : juce::MidiInput::getAvailableDevices())
            inputs.push_back ({ { "name", device.name.toStdString() },
                                { "id", device.identifier.toStdString() },
                                { "enabled", manager->isMidiInputDeviceEnabled (device.identifier) } });

        return inputs;
    });

    connection->bind ("juce_setMidiInputDevicesEnabled", [this] (const Value& args) -> Value
    {
        auto* manager = getManager();

        if (manager == nullptr)
            return {};

        const auto changes = getArgument<Value> (args, 0, Value::array());

        if (! changes.is_array())
            return {};

        // Devices not listed keep their state. Entries apply in order, and one without "enabled"
        // switches its device off: A with true followed by A alone leaves A off.
        for (const auto& change : changes)
        {
            // No device has an empty identifier; asking the manager to open one only costs time.
            const auto id = getMember (change, "id", "");

            if (! id.empty())
                manager->setMidiInputDeviceEnabled (juce::String::fromUTF8 (id.c_str()), getMember (change, "enabled", false));
        }

        return {};
    });

    connection->bind ("juce_getMillisecondTime", [] (const Value&) -> Value
    {
        // The counter is an unsigned 32-bit number; the wider type keeps it positive above
        // 2147483647. It still wraps to 0 after 4294967295 ms, about 49.7 days.
        return static_cast<std::int64_t> (juce::Time::getMillisecondCounter());
    });
}

} // namespace velmora
