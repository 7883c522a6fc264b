/*
 * Drives the devices attachment's page functions through a connection and a fake page, against a
 * real JUCE device manager whose one device type is a fake. A call goes from the page through the
 * connection to the attachment, which asks a DeviceAccess for the manager and answers with a
 * status and data or an error. The tests then compare that answer, and where it matters the
 * manager's own state, with what is expected. Change events travel the other way, from the manager
 * through the attachment to scripts on the page, and arrive only while messages are pumped. Each
 * test sets the manager on the shared access object itself, because a missing or late manager is
 * one of the cases covered.
 */
#include "webui/attachments/DevicesAttachment.h"

#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"

#include <gtest/gtest.h>

namespace
{
using velmora::Value;
using velmora::test::FakeView;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

//==============================================================================
// A device type of one output device, "Fake Out", that opens at whatever it is asked for from
// its lists and never calls back, so a real device manager can be driven without a sound card.
class FakeDevice : public juce::AudioIODevice
{
public:
    explicit FakeDevice (const juce::String& deviceName) : AudioIODevice (deviceName, "Fake") {}

    juce::StringArray getOutputChannelNames() override     { return { "left", "right" }; }
    juce::StringArray getInputChannelNames() override      { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0, 96000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override    { return { 128, 256, 512, 1024 }; }
    int getDefaultBufferSize() override                    { return 256; }

    // Stores what was asked for, so the getters below report the device as opened with exactly
    // those values. JUCE takes an empty string as success, so this device never refuses a rate or
    // size.
    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double rate, int size) override
    {
        openOutputs = outputs;
        openRate = rate;
        openSize = size;
        opened = true;
        return {};
    }

    void close() override                                  { opened = false; }
    bool isOpen() override                                 { return opened; }
    // The callback is told from within this call and can ask the device for its rate and size
    // right there, so open must have stored them first. A null callback is accepted and leaves the
    // device not playing.
    void start (juce::AudioIODeviceCallback* c) override   { callback = c; if (c != nullptr) c->audioDeviceAboutToStart (this); }
    // Forgets the callback after telling it, so a second stop in a row notifies nobody.
    void stop() override                                   { if (callback != nullptr) callback->audioDeviceStopped(); callback = nullptr; }
    bool isPlaying() override                              { return callback != nullptr; }
    juce::String getLastError() override                   { return {}; }
    int getCurrentBufferSizeSamples() override             { return openSize; }
    double getCurrentSampleRate() override                 { return openRate; }
    int getCurrentBitDepth() override                      { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return openOutputs; }
    juce::BigInteger getActiveInputChannels() const override  { return {}; }
    int getOutputLatencyInSamples() override               { return 0; }
    int getInputLatencyInSamples() override                { return 0; }

private:
    juce::BigInteger openOutputs;
    double openRate = 0.0;
    int openSize = 0;
    bool opened = false;
    juce::AudioIODeviceCallback* callback = nullptr;
};

// Offers one output and no inputs. Its names, indexes and createDevice have to agree, since the
// manager looks a device up by name before asking for it to be created.
class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    FakeDeviceType() : AudioIODeviceType ("Fake") {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override   { return wantInputNames ? juce::StringArray() : juce::StringArray ("Fake Out"); }
    int getDefaultDeviceIndex (bool) const override                         { return 0; }
    // Index 0 matches the single entry of the output list; -1 means no such entry, which holds for
    // any input because that list is empty.
    int getIndexOfDevice (juce::AudioIODevice* d, bool asInput) const override { return d != nullptr && ! asInput ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override                       { return true; }

    // The caller owns the returned device. Any other output name, or any input name at all, yields
    // null.
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
    {
        return output == "Fake Out" && input.isEmpty() ? new FakeDevice (output) : nullptr;
    }
};

// The program's side: a device manager that a test hands over when it likes.
class TestDeviceAccess : public velmora::DeviceAccess
{
public:
    juce::AudioDeviceManager* getDeviceManager() override   { return manager; }
    void showSettingsDialog() override                      { ++dialogsShown; }

    // Not owned. Null stands for a program whose manager does not exist yet or is already gone,
    // and tests switch it while an attachment is alive.
    juce::AudioDeviceManager* manager = nullptr;
    int dialogsShown = 0;
};

/** A device manager whose only device type is the fake one; no device is open. */
std::unique_ptr<juce::AudioDeviceManager> makeManager()
{
    // The type is added before anything else uses the manager, because JUCE creates the platform's
    // own types only when it finds none. That keeps real sound cards out and makes the list of
    // types exactly "Fake".
    auto manager = std::make_unique<juce::AudioDeviceManager>();
    manager->addAudioDeviceType (std::make_unique<FakeDeviceType>());
    return manager;
}

//==============================================================================
// The attachment on a real connection, called by a page that answers with Response objects.
class DevicesFixture : public ::testing::Test
{
protected:
    // Members are built in this order and destroyed in reverse: the connection needs the views,
    // and the registration needs both connection and page, so it goes first at the end.
    velmora::test::ScopedTestHome home;
    velmora::test::FakeViews views;
    velmora::WebUIConnection connection { nullptr, views.makeFactory() };
    TestDeviceAccess access;
    std::unique_ptr<juce::AudioDeviceManager> manager = makeManager();
    FakeView page;
    velmora::WebUIConnection::Registration registration = connection.addWebView (page);

    // The attachment gets a plain pointer to the connection. Tests hold the result in a local
    // variable, which ends before the fixture's connection, access and manager do.
    std::unique_ptr<velmora::DevicesAttachment> attach (velmora::DeviceAccess* accessToUse)
    {
        auto devices = std::make_unique<velmora::DevicesAttachment> (&connection, accessToUse);
        devices->addBindings();
        return devices;
    }

    // Comparing text rather than values also pins member order and number form: a buffer size of 0
    // and a sample rate of 0.0 are different answers here.
    std::string call (const std::string& name, Value args = Value::array())
    {
        return velmora::toJSON (page.call (name, std::move (args)));
    }

    // Matches the whole script text, so other events do not count. Clearing page.scripts starts
    // the count again.
    size_t countDeviceEvents() const
    {
        const auto calls = velmora::test::getEventCalls (page);
        return static_cast<size_t> (std::count (calls.begin(), calls.end(), "window.ui.onDevicesChanged();"));
    }
};

// The functions that depend on a manager. juce_getMillisecondTime is left out because it answers a
// number without one.
const std::vector<std::string> deviceFunctions {
    "juce_showStandaloneAudioSettings", "juce_setAudioDeviceType", "juce_getAudioDeviceType", "juce_getAudioDeviceTypes",
    "juce_getAudioDeviceSetup", "juce_setAudioDeviceSetup", "juce_getAvailableSampleRates", "juce_getAvailableBufferSizes",
    "juce_getAvailableOutputDevices", "juce_getAvailableInputDevices", "juce_getAvailableMidiInputDevices",
    "juce_setMidiInputDevicesEnabled",
};

TEST_F (DevicesFixture, WithoutADeviceManagerEveryDeviceFunctionAnswersNothing)
{
    // A plug-in has no access at all; the standalone program has one before its window exists.
    for (auto* accessToUse : { static_cast<velmora::DeviceAccess*> (nullptr), static_cast<velmora::DeviceAccess*> (&access) })
    {
        // Lives for one pass of the loop, so the bindings for the null access are gone before the
        // second attachment binds the same names.
        const auto devices = attach (accessToUse);

        for (const auto& name : deviceFunctions)
        {
            // One function answers a text where the others answer null.
            const auto expected = name == "juce_getAudioDeviceTypes" ? R"({"status":"ok","data":"no standalone instance"})"
                                                                     : R"({"status":"ok","data":null})";

            // Arguments do not matter: nothing is read without a manager.
            EXPECT_EQ (call (name), expected) << name;
            // With a manager, some of these calls would fail on their arguments. An unchanged
            // answer shows that the manager is looked for first.
            EXPECT_EQ (call (name, Value::array ({ 1, "x" })), expected) << name;
        }

        const auto time = page.call ("juce_getMillisecondTime");
        EXPECT_EQ (time["status"], "ok");
        EXPECT_TRUE (time["data"].is_number_integer()) << velmora::toJSON (time);
    }

    // The settings function was called twice with this access, so having an access is not enough:
    // without a manager no dialog opens.
    EXPECT_EQ (access.dialogsShown, 0);
}

TEST_F (DevicesFixture, AnswersReadTheManagerAfreshWithAndWithoutAnOpenDevice)
{
    access.manager = manager.get();
    const auto devices = attach (&access);

    // Both answers are the bare JSON of "data"; the loops wrap them in the ok status.
    struct Case
    {
        const char* function;
        const char* withoutDevice;
        const char* withDevice;
    };

    // Type and device names come from the device type, so those rows are alike in both columns.
    // Rates, sizes and the setup need an open device: 256 is FakeDevice's default size and 44100.0
    // the first rate it lists.
    const std::vector<Case> cases {
        { "juce_getAudioDeviceType",        R"("")",        R"("Fake")" },
        { "juce_getAudioDeviceTypes",       R"(["Fake"])",  R"(["Fake"])" },
        { "juce_getAvailableSampleRates",   R"([])",        R"([44100.0,48000.0,96000.0])" },
        { "juce_getAvailableBufferSizes",   R"([])",        R"([128,256,512,1024])" },
        { "juce_getAvailableOutputDevices", R"(["Fake Out"])", R"(["Fake Out"])" },
        { "juce_getAvailableInputDevices",  R"([])",        R"([])" },
        { "juce_getAudioDeviceSetup",       R"({"outputDeviceName":"","inputDeviceName":"","bufferSize":0,"sampleRate":0.0})",
                                            R"({"outputDeviceName":"Fake Out","inputDeviceName":"","bufferSize":256,"sampleRate":44100.0})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (call (c.function), std::string (R"({"status":"ok","data":)") + c.withoutDevice + "}") << c.function << ", no device";

    // Choosing the type opens its default device at the device's defaults.
    EXPECT_EQ (call ("juce_setAudioDeviceType", Value::array ({ "Fake" })), R"({"status":"ok","data":null})");
    // Stops here if nothing opened, since the second column would then fail row by row. The same
    // attachment answers both rounds, so a value kept from the first would show up.
    ASSERT_NE (manager->getCurrentAudioDevice(), nullptr);

    for (const auto& c : cases)
        EXPECT_EQ (call (c.function), std::string (R"({"status":"ok","data":)") + c.withDevice + "}") << c.function << ", device open";

    EXPECT_EQ (call ("juce_showStandaloneAudioSettings"), R"({"status":"ok","data":null})");
    // The counterpart of the test without a manager: one call, one dialog.
    EXPECT_EQ (access.dialogsShown, 1);
}

TEST_F (DevicesFixture, SetupsAreReadWithDefaultsAndRefusalsAnswerTheManagersReason)
{
    access.manager = manager.get();
    const auto devices = attach (&access);
    const std::string ok = R"({"status":"ok","data":null})";

    // Pairs the answer with the manager's state afterwards, because a refusal may or may not have
    // changed that state.
    struct Case
    {
        const char* what;
        Value args;
        std::string answer;
        const char* outputAfter;   // the manager's setup afterwards
        double rateAfter;
        int sizeAfter;
    };

    // Each case starts at 44100 and 256. Leaving out rate and size gives 48000 and 512, which are
    // neither the starting values nor the device's default of 256, so they come from the
    // attachment; values of another kind count as left out. A bad or missing name is refused
    // before the manager is touched: the case without an input name asks for 96000, yet the rate
    // stays 44100. An empty input name is valid, a missing one is not.
    const std::vector<Case> cases {
        { "only the names", Value::array ({ { { "outputDeviceName", "Fake Out" }, { "inputDeviceName", "" } } }),
          ok, "Fake Out", 48000.0, 512 },
        { "rate and size", Value::array ({ { { "outputDeviceName", "Fake Out" }, { "inputDeviceName", "" }, { "sampleRate", 96000 }, { "bufferSize", 128 } } }),
          ok, "Fake Out", 96000.0, 128 },
        { "rate and size of other kinds", Value::array ({ { { "outputDeviceName", "Fake Out" }, { "inputDeviceName", "" }, { "sampleRate", "fast" }, { "bufferSize", nullptr } } }),
          ok, "Fake Out", 48000.0, 512 },
        // The manager closes the device it had before it finds the new one missing.
        { "a device the type does not have", Value::array ({ { { "outputDeviceName", "Nowhere" }, { "inputDeviceName", "" } } }),
          R"({"status":"error","error":"No such device: Nowhere"})", "", 44100.0, 256 },
        { "no input name", Value::array ({ { { "outputDeviceName", "Fake Out" }, { "sampleRate", 96000 } } }),
          R"({"status":"error","error":"\"inputDeviceName\" must be a text"})", "Fake Out", 44100.0, 256 },
        { "an output name that is no text", Value::array ({ { { "outputDeviceName", 3 }, { "inputDeviceName", "" } } }),
          R"({"status":"error","error":"\"outputDeviceName\" must be a text"})", "Fake Out", 44100.0, 256 },
        { "a setup that is no object", Value::array ({ "Fake Out" }),
          R"({"status":"error","error":"\"outputDeviceName\" must be a text"})", "Fake Out", 44100.0, 256 },
        { "no setup", Value::array(),
          R"({"status":"error","error":"Index out of range"})", "Fake Out", 44100.0, 256 },
    };

    // Opening again on each pass keeps the cases independent, as the one with the missing device
    // leaves the manager with none open.
    for (const auto& c : cases)
    {
        // Every case starts from the same open device, away from the defaults.
        manager->setAudioDeviceSetup ({ "Fake Out", "", 44100.0, 256, {}, true, {}, true }, true);
        ASSERT_NE (manager->getCurrentAudioDevice(), nullptr) << c.what;

        EXPECT_EQ (call ("juce_setAudioDeviceSetup", c.args), c.answer) << c.what;

        // Read from the manager directly, so a wrong answer from the page function cannot hide a
        // wrong setup. The rates are copied, not calculated, so exact comparison holds.
        const auto setup = manager->getAudioDeviceSetup();
        EXPECT_EQ (setup.outputDeviceName, c.outputAfter) << c.what;
        EXPECT_EQ (setup.sampleRate, c.rateAfter) << c.what;
        EXPECT_EQ (setup.bufferSize, c.sizeAfter) << c.what;
    }
}

TEST_F (DevicesFixture, ListensToTheManagerOnceItExistsAndStopsWhenDestroyed)
{
    // The access still has no manager at this point, so the attachment has to keep looking by
    // itself.
    auto devices = attach (&access);

    // The standalone window may hand its manager over well after the first look.
    pumpMessages (3 * velmora::DevicesAttachment::lookForManagerIntervalMs);
    EXPECT_FALSE (devices->isListening());

    access.manager = manager.get();
    // Nothing is called on the attachment after the manager appears; its repeated look finds it
    // while messages are pumped.
    ASSERT_TRUE (pumpUntil ([&] { return devices->isListening(); }));

    // A change made through the page and one made elsewhere (the settings dialog) both reach it.
    EXPECT_EQ (call ("juce_setAudioDeviceType", Value::array ({ "Fake" })), R"({"status":"ok","data":null})");
    // JUCE delivers change messages asynchronously, so the event cannot be checked right after the
    // call. One change may be announced more than once, hence at least one.
    ASSERT_TRUE (pumpUntil ([&] { return countDeviceEvents() >= 1; }));
    // Lets leftover events arrive before the scripts are cleared. A late one would otherwise
    // satisfy the next wait without the next change having been noticed.
    pumpMessages (50);
    page.scripts.clear();

    manager->sendChangeMessage();
    ASSERT_TRUE (pumpUntil ([&] { return countDeviceEvents() >= 1; }));

    // While the program tears its window down the access finds no manager any more; the
    // attachment still leaves the one it listens to.
    pumpMessages (50);
    page.scripts.clear();
    // The order matters: the access is emptied before the attachment is destroyed, so the
    // attachment must remember which manager it joined rather than ask again. If it stayed
    // registered, the next change message would reach a destroyed object.
    access.manager = nullptr;
    devices.reset();
    manager->sendChangeMessage();
    pumpMessages (100);
    // An event that should not come cannot be waited for, so a fixed time is pumped first and the
    // count must still be zero.
    EXPECT_EQ (countDeviceEvents(), 0u);
}

TEST_F (DevicesFixture, MidiInputsAreListedAndEnabledByIdentifier)
{
    access.manager = manager.get();
    const auto devices = attach (&access);

    // The list depends on the machine and may be empty. The loop then checks nothing, but the
    // calls after it still run.
    const auto available = juce::MidiInput::getAvailableDevices();
    const auto listed = page.call ("juce_getAvailableMidiInputDevices");
    ASSERT_EQ (listed["status"], "ok");
    ASSERT_TRUE (listed["data"].is_array());
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ (listed["data"].size(), static_cast<size_t> (available.size()));

    for (size_t i = 0; i < listed["data"].size(); ++i)
    {
        const auto& input = listed["data"][i];
        const auto& device = available.getReference (static_cast<int> (i));
        // The enabled state is asked of the manager, not assumed, and comparing text also fixes
        // the order name, id, enabled.
        EXPECT_EQ (velmora::toJSON (input), velmora::toJSON ({ { "name", device.name.toStdString() },
                                                               { "id", device.identifier.toStdString() },
                                                               { "enabled", manager->isMidiInputDeviceEnabled (device.identifier) } }));
    }

    // Elements of other kinds count as an empty id and false; an unknown device stays off.
    const auto changes = Value::array ({ { { "id", "no such input" }, { "enabled", true } }, 5, { { "enabled", "yes" } }, { { "id", 7 } } });
    // The list is wrapped once more because it is the first argument, not the arguments
    // themselves. The number 5, the entry without an id and the one whose id is 7 all become an
    // empty id with false, and the call still answers ok.
    EXPECT_EQ (call ("juce_setMidiInputDevicesEnabled", Value::array ({ changes })), R"({"status":"ok","data":null})");
    EXPECT_FALSE (manager->isMidiInputDeviceEnabled ("no such input"));

    // A first argument that is no list is passed over with ok, while a missing one is an error.
    EXPECT_EQ (call ("juce_setMidiInputDevicesEnabled", Value::array ({ "not a list" })), R"({"status":"ok","data":null})");
    EXPECT_EQ (call ("juce_setMidiInputDevicesEnabled"), R"({"status":"error","error":"Index out of range"})");
}

} // namespace
