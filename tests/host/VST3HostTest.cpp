#include "support/HostValidation.h"
#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int preparedBlockSize = 512;

juce::File getBundle()
{
    return juce::File (juce::String (CORVANTIDE_VST3_BUNDLE));
}

//==============================================================================
/** What a host must see of one parameter of the parameter text at its default. */
struct ExpectedParameter
{
    const char* name;
    float defaultValue;
    const char* defaultText;
    int numSteps; // 0: continuous
};

/** Every host parameter of the text, by display name, in text order. Skewed defaults are the
    range proportion raised to the skew, as juce::NormalisableRange maps them. */
const ExpectedParameter expectedParameters[] = {
    { "bypass",            0.0f,                           "off",      2 },
    { "tone",              0.5f,                           "0",        25 },
    { "gain",              60.0f / 72.0f,                  "0.00db",   0 },
    { "width",             1.0f,                           "100%",     0 },
    { "detune amount",     0.5f,                           "0st +0ct", 0 },
    { "pedal noise gain",  std::pow (60.0f / 96.0f, 2.2f), "0.00db",   0 },
    { "hammer noise gain", std::pow (60.0f / 96.0f, 2.2f), "0.00db",   0 },
    { "release time",      std::pow (0.18f, 0.2f),         "180ms",    0 },
};

/** Internal parameters of the text: the host must not see them. */
const char* const internalParameterNames[] = { "max voices", "midi channel" };

using velmora::test::isWrapperMidiControllerParameter;

void fillWithGarbage (juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c),
                                           std::numeric_limits<float>::quiet_NaN(),
                                           buffer.getNumSamples());
}

/** A chord at the start of the block, released half way. */
juce::MidiBuffer makeMidi (int numSamples)
{
    juce::MidiBuffer midi;

    for (const auto note : { 48, 60, 67 })
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (90)), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, note), numSamples / 2);
    }

    return midi;
}

/** True when every sample is exactly zero (so also finite). */
::testing::AssertionResult isFiniteSilence (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (const auto s = buffer.getSample (c, i); ! std::isfinite (s) || s != 0.0f)
                return ::testing::AssertionFailure() << "channel " << c << " sample " << i << " is " << s;

    return ::testing::AssertionSuccess();
}

//==============================================================================
class VST3HostTest : public ::testing::Test
{
protected:
    /** The descriptions JUCE's VST3 format finds in the built bundle. */
    juce::OwnedArray<juce::PluginDescription> scanBundle()
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, getBundle().getFullPathName());
        return types;
    }

    /** Loads the bundle's only plug-in, prepared for the given block size; nullptr on failure. */
    std::unique_ptr<juce::AudioPluginInstance> load (int blockSize = preparedBlockSize)
    {
        const auto types = scanBundle();

        if (types.size() != 1)
        {
            ADD_FAILURE() << types.size() << " plug-ins found in " << getBundle().getFullPathName();
            return {};
        }

        juce::String error;
        auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);

        if (instance == nullptr)
            ADD_FAILURE() << "cannot create the plug-in: " << error;

        return instance;
    }

    /** The hosted parameters that come from the product, by name. */
    static std::map<juce::String, juce::AudioProcessorParameter*> getProductParameters (juce::AudioPluginInstance& instance)
    {
        std::map<juce::String, juce::AudioProcessorParameter*> result;

        for (auto* p : instance.getParameters())
        {
            if (isWrapperMidiControllerParameter (*p))
                continue;

            EXPECT_TRUE (result.emplace (p->getName (128), p).second) << "two parameters named " << p->getName (128);
        }

        return result;
    }

    /** Processes one block with MIDI on garbage input and checks that the output is silence. */
    static void processAndExpectSilence (juce::AudioPluginInstance& instance, int numSamples)
    {
        SCOPED_TRACE (juce::String (numSamples) + " samples");
        juce::AudioBuffer<float> buffer (2, numSamples);
        auto midi = makeMidi (numSamples);
        fillWithGarbage (buffer);

        instance.processBlock (buffer, midi);

        EXPECT_TRUE (isFiniteSilence (buffer));
    }

    void TearDown() override
    {
        // Lets the plug-in's deferred work (parameter timers, async updates) run and finish.
        velmora::test::pumpMessages (20);
    }

    velmora::test::ScopedTestHome home;
    juce::VST3PluginFormat format;
};

//==============================================================================
TEST_F (VST3HostTest, FindsTheInstrumentInTheBundle)
{
    ASSERT_TRUE (getBundle().isDirectory()) << getBundle().getFullPathName();

    const auto types = scanBundle();
    ASSERT_EQ (types.size(), 1);
    const auto& description = *types[0];

    EXPECT_EQ (description.name, juce::String ("corvantide piano tavik"));
    EXPECT_EQ (description.descriptiveName, juce::String ("corvantide piano tavik"));
    EXPECT_EQ (description.manufacturerName, juce::String ("velmora"));
    EXPECT_EQ (description.version, juce::String ("1.0.8"));
    EXPECT_EQ (description.pluginFormatName, juce::String ("VST3"));
    EXPECT_TRUE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 0);
    EXPECT_EQ (description.numOutputChannels, 2);
}

TEST_F (VST3HostTest, HasOneStereoOutputBusAndNoInput)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (instance->getName(), juce::String ("corvantide piano tavik"));
    EXPECT_EQ (instance->getBusCount (true), 0);
    EXPECT_EQ (instance->getTotalNumInputChannels(), 0);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (instance->acceptsMidi());
}

TEST_F (VST3HostTest, ListsEveryHostParameterWithItsDefaultAndText)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);

    const auto parameters = getProductParameters (*instance);
    EXPECT_EQ (parameters.size(), std::size (expectedParameters));

    for (const auto& expected : expectedParameters)
    {
        SCOPED_TRACE (expected.name);
        const auto it = parameters.find (expected.name);

        if (it == parameters.end())
        {
            ADD_FAILURE() << "not listed";
            continue;
        }

        auto& p = *it->second;
        EXPECT_NEAR (p.getDefaultValue(), expected.defaultValue, 1.0e-4f);
        EXPECT_NEAR (p.getValue(), expected.defaultValue, 1.0e-4f);
        EXPECT_EQ (p.getText (p.getDefaultValue(), 128), juce::String (expected.defaultText));
        EXPECT_EQ (p.getCurrentValueAsText(), juce::String (expected.defaultText));

        // Hosts draw switches and steppers from this; VST3 hosts also expect a two-state bypass.
        EXPECT_EQ (p.isDiscrete(), expected.numSteps > 0);
        EXPECT_EQ (p.getNumSteps(), expected.numSteps > 0 ? expected.numSteps
                                                         : juce::AudioProcessor::getDefaultNumParameterSteps());
    }

    for (const auto* name : internalParameterNames)
        EXPECT_EQ (parameters.count (name), 0u) << name << " is internal";
}

TEST_F (VST3HostTest, ProcessesBlocksOfEverySizeAsFiniteSilence)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);

    instance->prepareToPlay (sampleRate, preparedBlockSize);

    for (const auto numSamples : { 0, 1, 64, 512, 64, 0 })
        processAndExpectSilence (*instance, numSamples);

    // A VST3 host must not exceed the prepared maximum (JUCE's wrapper sizes its scratch buffers
    // by it), so a larger block comes after preparing again, as a host changing its buffer size.
    instance->releaseResources();
    instance->prepareToPlay (sampleRate, 2 * preparedBlockSize);

    for (const auto numSamples : { 2 * preparedBlockSize, 1, preparedBlockSize })
        processAndExpectSilence (*instance, numSamples);

    instance->releaseResources();
}

TEST_F (VST3HostTest, ExposesTheProductBypassAndKeepsProcessingWhileItToggles)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);

    // The product's own bypass is the one flagged to the host: no wrapper-made second one.
    auto* bypass = instance->getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getName (128), juce::String ("bypass"));
    EXPECT_EQ (getProductParameters (*instance)["bypass"], bypass);

    instance->prepareToPlay (sampleRate, preparedBlockSize);

    for (int block = 0; block < 40; ++block)
    {
        bypass->setValue (block % 5 < 2 ? 1.0f : 0.0f);
        processAndExpectSilence (*instance, block % 2 == 0 ? 64 : preparedBlockSize);
    }

    bypass->setValue (1.0f);
    EXPECT_EQ (bypass->getCurrentValueAsText(), juce::String ("on"));

    // A host bypassing the plug-in itself goes through the same parameter.
    juce::AudioBuffer<float> buffer (2, 64);
    auto midi = makeMidi (64);
    fillWithGarbage (buffer);
    instance->processBlockBypassed (buffer, midi);
    EXPECT_TRUE (isFiniteSilence (buffer));

    instance->releaseResources();
}

TEST_F (VST3HostTest, RestoresItsSavedState)
{
    const auto instance = load();
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (sampleRate, preparedBlockSize);

    auto parameters = getProductParameters (*instance);
    auto* gain = parameters["gain"];
    ASSERT_NE (gain, nullptr);

    const auto savedValue = gain->getValueForText ("-6.00db");
    gain->setValueNotifyingHost (savedValue);
    processAndExpectSilence (*instance, 64);
    velmora::test::pumpMessages (50);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    ASSERT_GT (state.getSize(), 0u);

    gain->setValueNotifyingHost (gain->getDefaultValue());
    processAndExpectSilence (*instance, 64);

    instance->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    velmora::test::pumpMessages (50);
    processAndExpectSilence (*instance, 64);

    EXPECT_NEAR (gain->getValue(), savedValue, 1.0e-4f);
    EXPECT_EQ (gain->getCurrentValueAsText(), juce::String ("-6.00db"));

    instance->releaseResources();
}

TEST_F (VST3HostTest, LoadsAndUnloadsRepeatedly)
{
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE ("round " + juce::String (round));

        {
            const auto instance = load();
            ASSERT_NE (instance, nullptr);
            instance->prepareToPlay (sampleRate, preparedBlockSize);
            processAndExpectSilence (*instance, preparedBlockSize);
            instance->releaseResources();
        }

        velmora::test::pumpMessages (20);
    }

    // Two instances at once, as two tracks of one session.
    const auto first = load();
    const auto second = load();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    first->prepareToPlay (sampleRate, preparedBlockSize);
    second->prepareToPlay (sampleRate, preparedBlockSize);
    processAndExpectSilence (*first, 64);
    processAndExpectSilence (*second, 64);
}

//==============================================================================
/** A musician's session: a piano in the mappings folder, notes and the sustain pedal. */
class VST3PlayingTest : public VST3HostTest
{
protected:
    struct TimedMessage
    {
        double time;
        juce::MidiMessage message;
    };

    void SetUp() override
    {
        // Sampled at C3, E4 and E5, so the notes played are repitched from their nearest sample.
        ASSERT_TRUE (velmora::test::writeSineMapping (velmora::test::getDefaultMappingsFolder(), "sines",
                                                      { 48, 64, 76 }, "piano", 4.0, sampleRate).existsAsFile());
    }

    std::unique_ptr<juce::AudioPluginInstance> loadPrepared (bool offline)
    {
        auto instance = load();

        if (instance != nullptr)
        {
            instance->setNonRealtime (offline);
            instance->prepareToPlay (sampleRate, preparedBlockSize);
        }

        return instance;
    }

    static int at (double seconds)   { return static_cast<int> (seconds * sampleRate); }

    /** Renders the messages; in real time each block takes the time it lasts, as a sound card's. */
    static juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, double seconds,
                                            const std::vector<TimedMessage>& messages, bool paced)
    {
        const auto total = at (seconds);
        juce::AudioBuffer<float> out (2, total), block (2, preparedBlockSize);
        juce::MidiBuffer midi;
        const auto startMs = juce::Time::getMillisecondCounterHiRes();

        for (int start = 0; start < total; start += preparedBlockSize)
        {
            const auto length = std::min (preparedBlockSize, total - start);
            block.setSize (2, length, false, false, true);
            midi.clear();

            for (const auto& m : messages)
                if (const auto position = at (m.time); position >= start && position < start + length)
                    midi.addEvent (m.message, position - start);

            instance.processBlock (block, midi);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, start, block, c, 0, length);

            if (paced)
                if (const auto waitMs = startMs + 1000.0 * (start + length) / sampleRate - juce::Time::getMillisecondCounterHiRes(); waitMs > 1.0)
                    juce::Thread::sleep (static_cast<int> (waitMs));
        }

        return out;
    }

    /** In real time nothing waits for the mapping: play a quiet probe until it sounds, then let
        it die away. False when the piano never arrived. */
    static bool waitUntilPlaying (juce::AudioPluginInstance& instance)
    {
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            const auto probe = render (instance, 0.1, { { 0.0, juce::MidiMessage::noteOn (1, 64, static_cast<juce::uint8> (30)) },
                                                        { 0.05, juce::MidiMessage::noteOff (1, 64) } }, true);

            if (velmora::test::peakDecibels (probe, 0, probe.getNumSamples()) > -60.0f)
            {
                render (instance, 1.0, {}, true);
                return true;
            }
        }

        return false;
    }

    static juce::MidiMessage on (int note)     { return juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (100)); }
    static juce::MidiMessage off (int note)    { return juce::MidiMessage::noteOff (1, note); }
    static juce::MidiMessage pedal (bool down) { return juce::MidiMessage::controllerEvent (1, 64, down ? 127 : 0); }

    /** A3, A4 and A5 one after another, then A4 held by the pedal after its key went up. */
    const std::vector<TimedMessage> passage {
        { 0.0, on (57) }, { 0.8, off (57) },
        { 1.0, on (69) }, { 1.8, off (69) },
        { 2.0, on (81) }, { 2.8, off (81) },
        { 3.0, pedal (true) }, { 3.05, on (69) }, { 3.3, off (69) }, { 4.5, pedal (false) },
    };
    static constexpr double passageSeconds = 5.2;
};

TEST_F (VST3PlayingTest, LoadsThePianoByItselfAndPlaysItInTune)
{
    const auto instance = loadPrepared (true);
    ASSERT_NE (instance, nullptr);

    // An export right after the project opens: its first block waits for the piano.
    const auto out = render (*instance, passageSeconds, passage, false);

    for (const auto& [note, start] : { std::pair { 57, 0.0 }, { 69, 1.0 }, { 81, 2.0 } })
    {
        SCOPED_TRACE ("note " + juce::String (note));
        const auto frequency = velmora::test::measureFrequency (out, 0, at (start + 0.1), at (start + 0.7), sampleRate);
        EXPECT_NEAR (velmora::test::centsBetween (frequency, velmora::test::noteFrequency (note)), 0.0, 3.0)
            << frequency << " Hz";
    }

    EXPECT_GT (velmora::test::peakDecibels (out, at (4.0), at (4.5)), -12.0f) << "the pedal did not hold the note";
    EXPECT_LT (velmora::test::peakDecibels (out, at (4.9), at (5.2)), -90.0f) << "the note rang on after pedal-up";
    instance->releaseResources();
}

TEST_F (VST3PlayingTest, AnOfflineRenderEqualsARealTimeOne)
{
    const auto offline = loadPrepared (true);
    ASSERT_NE (offline, nullptr);
    render (*offline, 0.1, {}, false);
    const auto exported = render (*offline, passageSeconds, passage, false);

    const auto live = loadPrepared (false);
    ASSERT_NE (live, nullptr);
    ASSERT_TRUE (waitUntilPlaying (*live)) << "the piano never loaded";
    const auto played = render (*live, passageSeconds, passage, true);

    float largest = 0.0f;
    int where = -1;

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < exported.getNumSamples(); ++i)
            if (const auto d = std::abs (exported.getSample (c, i) - played.getSample (c, i)); d > largest)
                largest = d, where = i;

    EXPECT_GT (velmora::test::peakDecibels (exported, 0, exported.getNumSamples()), -12.0f);
    EXPECT_LT (largest, 1.0e-5f) << "at sample " << where;
    offline->releaseResources();
    live->releaseResources();
}

//==============================================================================
/** A piano whose keys follow the velocity, a seven-step scale, and presets of the product's
    data written as the product writes them, into the user data folder of the test home. */
class VST3PresetTest : public VST3PlayingTest
{
protected:
    void SetUp() override
    {
        VST3PlayingTest::SetUp();
        mappingFile = velmora::test::getDefaultMappingsFolder().getChildFile ("sines.sm2");
        makeVelocityFollowing();

        scaleText = "! seven.scl\n!\nseven equal steps\n 7\n!\n";

        for (int i = 1; i < 7; ++i)
            scaleText += " " + juce::String (1200.0 * i / 7.0, 6) + "\n";

        scaleText += " 2/1\n";

        tunedPreset = writePreset ("tuned", { { "mappingName", "piano" }, { "mappingPath", mappingFile.getFullPathName().toStdString() },
                                              { "velocityCurve", flatCurve (0.25) },
                                              { "fileTuning", { { "scalaData", scaleText.toStdString() }, { "scaleName", "seven" } } },
                                              { "tuningMode", 2 } });
        plainPreset = writePreset ("plain", { { "mappingName", "piano" }, { "velocityCurve", flatCurve (1.0) }, { "tuningMode", 0 } });
    }

    void makeVelocityFollowing()
    {
        ASSERT_TRUE (mappingFile.replaceWithText (mappingFile.loadFileAsString().replace ("\"useNoteOnVelocity\":false",
                                                                                          "\"useNoteOnVelocity\":true")));
    }

    static juce::File getUserDataFolder()
    {
        const auto config = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
        return juce::File (config).getChildFile ("velmora").getChildFile ("corvantide piano tavik");
    }

    static nlohmann::ordered_json flatCurve (double y)
    {
        const nlohmann::ordered_json point { { "x", 0.5 }, { "y", y } };
        return { { "segments", { { { "start", { { "x", 0.0 }, { "y", y } } }, { "end", { { "x", 1.0 }, { "y", y } } }, { "control", point } } } } };
    }

    /** A user preset file with no parameter states and this product data. */
    static juce::File writePreset (const juce::String& name, const nlohmann::ordered_json& data)
    {
        const nlohmann::ordered_json preset { { "name", name.toStdString() }, { "description", "" }, { "data", data },
                                              { "paramStates", nlohmann::ordered_json::array() },
                                              { "modMatrix", nlohmann::ordered_json::array() } };
        const auto file = getUserDataFolder().getChildFile ("Presets").getChildFile ("user").getChildFile (name + ".vlpreset");
        file.getParentDirectory().createDirectory();
        file.replaceWithText (juce::String (preset.dump()));
        return file;
    }

    /** The preset the product loads at start, or none; the product reads its settings anew
        when no instance is open. */
    static void setDefaultPreset (const juce::File& preset)
    {
        juce::PropertiesFile::Options options;
        juce::PropertiesFile config (getUserDataFolder().getChildFile ("config"), options);

        if (preset == juce::File())
            config.removeValue ("defaultPresetPath");
        else
            config.setValue ("defaultPresetPath", preset.getFullPathName());

        config.save();
    }

    /** The product data of the instance's host state. */
    static nlohmann::ordered_json productDataOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock chunk;
        instance.getStateInformation (chunk);
        return productDataOf (chunk);
    }

    /** The product's own chunk is the component state inside the host's record of the plug-in. */
    static nlohmann::ordered_json productDataOf (const juce::MemoryBlock& chunk)
    {
        const auto host = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), static_cast<int> (chunk.getSize()));
        auto* component = host != nullptr ? host->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock state;

        if (component == nullptr || ! state.fromBase64Encoding (component->getAllSubText()))
            return {};

        // The wrapper may add its own bytes around the product's chunk, which starts with "VC2!".
        const auto* bytes = static_cast<const char*> (state.getData());
        const std::string_view magic ("VC2!");
        const auto* found = std::search (bytes, bytes + state.getSize(), magic.begin(), magic.end());
        const auto start = static_cast<int> (found - bytes);
        const auto product = juce::AudioProcessor::getXmlFromBinary (found, static_cast<int> (state.getSize()) - start);

        if (product == nullptr)
            return {};

        return nlohmann::ordered_json::parse (product->getStringAttribute ("state").toStdString()).value ("data", nlohmann::ordered_json());
    }

    /** Silence, a block at a time, with time between the blocks for the plug-in's own message
        thread to do what a preset asked for. */
    static void idle (juce::AudioPluginInstance& instance, int blocks = 40)
    {
        for (int b = 0; b < blocks; ++b)
        {
            render (instance, static_cast<double> (preparedBlockSize) / sampleRate, {}, false);
            juce::Thread::sleep (10);
        }
    }

    /** Two notes of the seven-step scale: D4 is two of its steps above C4, G4 seven, an octave. */
    const std::vector<TimedMessage> tunedPassage {
        { 0.0, on (62) }, { 0.6, off (62) },
        { 1.0, on (67) }, { 1.6, off (67) },
    };
    static constexpr double tunedPassageSeconds = 2.4;

    juce::File mappingFile, tunedPreset, plainPreset;
    juce::String scaleText;
};

TEST_F (VST3PresetTest, APresetsMappingCurveAndTuningComeBackThroughTheHostState)
{
    // The preset is the default one, so the first instance starts with it.
    setDefaultPreset (tunedPreset);
    juce::MemoryBlock chunk;
    juce::AudioBuffer<float> saved;

    {
        const auto first = loadPrepared (true);
        ASSERT_NE (first, nullptr);

        for (int attempt = 0; attempt < 100 && productDataOf (*first).value ("tuningMode", 0) != 2; ++attempt)
            idle (*first, 2);

        ASSERT_EQ (productDataOf (*first).value ("tuningMode", 0), 2) << "the default preset was not applied";
        idle (*first, 5);
        saved = render (*first, tunedPassageSeconds, tunedPassage, false);
        first->getStateInformation (chunk);
        first->releaseResources();
    }

    const auto data = productDataOf (chunk);
    EXPECT_EQ (data["mappingPath"], mappingFile.getFullPathName().toStdString());
    EXPECT_EQ (data["velocityCurve"], flatCurve (0.25));
    EXPECT_EQ (data["fileTuning"]["scaleName"], "seven");

    // The seven steps are in the sound: D4 two steps (343 cents) and G4 seven (an octave) above C4.
    const auto c4 = velmora::test::noteFrequency (60);
    EXPECT_NEAR (velmora::test::centsBetween (velmora::test::measureFrequency (saved, 0, at (0.1), at (0.5), sampleRate), c4),
                 1200.0 * 2.0 / 7.0, 3.0);
    EXPECT_NEAR (velmora::test::centsBetween (velmora::test::measureFrequency (saved, 0, at (1.1), at (1.5), sampleRate), c4),
                 1200.0, 3.0);

    // A fresh instance whose own default preset is another, restored at once from the host's state.
    setDefaultPreset (plainPreset);
    {
        const auto restored = load();
        ASSERT_NE (restored, nullptr);
        restored->setNonRealtime (true);
        restored->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        restored->prepareToPlay (sampleRate, preparedBlockSize);
        EXPECT_EQ (productDataOf (*restored), data) << "a save right after the restore";

        idle (*restored);
        const auto again = render (*restored, tunedPassageSeconds, tunedPassage, false);
        EXPECT_EQ (productDataOf (*restored), data);

        float largest = 0.0f;

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < saved.getNumSamples(); ++i)
                largest = std::max (largest, std::abs (saved.getSample (c, i) - again.getSample (c, i)));

        EXPECT_GT (velmora::test::peakDecibels (saved, 0, saved.getNumSamples()), -40.0f);
        EXPECT_LT (largest, 1.0e-5f);
        restored->releaseResources();
    }

    // Without any preset the same notes play louder (the preset's curve holds every velocity
    // at a quarter) and in equal temperament.
    setDefaultPreset ({});
    {
        const auto plain = loadPrepared (true);
        ASSERT_NE (plain, nullptr);
        idle (*plain);
        const auto untuned = render (*plain, tunedPassageSeconds, tunedPassage, false);

        EXPECT_GT (velmora::test::peakDecibels (untuned, at (1.1), at (1.5)), velmora::test::peakDecibels (saved, at (1.1), at (1.5)) + 6.0f);
        EXPECT_NEAR (velmora::test::centsBetween (velmora::test::measureFrequency (untuned, 0, at (1.1), at (1.5), sampleRate),
                                                  velmora::test::noteFrequency (67)), 0.0, 3.0);
        plain->releaseResources();
    }
}

TEST_F (VST3PresetTest, AStateRestoredBeforeItsPianoIsInstalledKeepsItAndPlaysItOnceItArrives)
{
    setDefaultPreset (tunedPreset);
    juce::MemoryBlock chunk;
    juce::AudioBuffer<float> saved;

    {
        const auto first = loadPrepared (true);
        ASSERT_NE (first, nullptr);

        for (int attempt = 0; attempt < 100 && productDataOf (*first).value ("tuningMode", 0) != 2; ++attempt)
            idle (*first, 2);

        idle (*first, 5);
        saved = render (*first, tunedPassageSeconds, tunedPassage, false);
        first->getStateInformation (chunk);
        first->releaseResources();
    }

    setDefaultPreset ({});
    const auto folder = velmora::test::getDefaultMappingsFolder();
    const auto stored = folder.getSiblingFile ("stored");
    ASSERT_TRUE (folder.copyDirectoryTo (stored));
    ASSERT_TRUE (folder.deleteRecursively());

    const auto restored = loadPrepared (true);
    ASSERT_NE (restored, nullptr);
    restored->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    idle (*restored, 10);

    // Saved again by the host meanwhile: the piano is still named.
    EXPECT_EQ (productDataOf (*restored), productDataOf (chunk));
    const auto silent = render (*restored, tunedPassageSeconds, tunedPassage, false);
    EXPECT_LT (velmora::test::peakDecibels (silent, 0, silent.getNumSamples()), -90.0f);

    // The piano is installed (a download would put it there): it loads by itself.
    for (const auto& file : stored.findChildFiles (juce::File::findFiles, false))
        ASSERT_TRUE (file.copyFileTo (folder.getChildFile (file.getFileName())));

    idle (*restored, 60);
    const auto again = render (*restored, tunedPassageSeconds, tunedPassage, false);

    float largest = 0.0f;

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < saved.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (saved.getSample (c, i) - again.getSample (c, i)));

    EXPECT_LT (largest, 1.0e-5f);
    restored->releaseResources();
}

} // namespace
