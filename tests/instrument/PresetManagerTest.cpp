/*
 * Runs complete CorvantideProcessor instances through saving and restoring presets and host
 * states, and checks the mapping, velocity curve, tuning, parameters and page events that result.
 * Input comes in two ways: as preset objects sent through Page, which plays the web page over a
 * fake view, or as binary chunks given to setStateInformation. Much of the work finishes later, on
 * the message thread or in processBlock, so tests call settle() to run both before they look at
 * results. Library files and settings must be in place before makeProcessor() when a test is about
 * start-up. One temporary home per test holds mappings, presets and settings.
 */
#include "instrument/CorvantideProcessor.h"

#include "instrument/TuningStateValue.h"
#include "sampler/TuningFixtures.h"
#include "support/MappingFixtures.h"
#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"
#include "webui/FakeView.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

namespace
{
using velmora::Value;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

// Used for the sample files as well as for the processors. One block of 256 samples at this rate
// lasts about 5.3 ms.
constexpr double rate = 48000.0;
constexpr int blockSize = 256;

std::string pathOf (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

/** A curve whose value is the same for every velocity. */
Value flatCurve (float value)
{
    // Start, control and end share one y, so the segment is level from x = 0 to x = 1. Comparisons
    // use values such as 0.25 and 0.75, which a float holds exactly, so they survive the trip
    // through JSON unchanged.
    const Value point { { "x", 0.5 }, { "y", value } };
    return { { "segments", { { { "start", { { "x", 0.0 }, { "y", value } } }, { "end", { { "x", 1.0 }, { "y", value } } },
                               { "control", point } } } } };
}

// Reads the curve from the sampler, not from a preset, so a test sees what really took effect.
Value curveOf (CorvantideProcessor& p)      { return p.getSampler().getVelocityCurve()->toValue(); }
// Gives the text of the scale in the active tuning state, which changes only once a loaded tuning
// has been handed over. It is empty after a reset.
std::string scaleOf (CorvantideProcessor& p) { return p.getSampler().getTuningManager().getActiveState()->scalaData; }
// The value in the parameter's own units, such as -4 or 7, not the 0 to 1 range that hosts use.
float toneOf (CorvantideProcessor& p)       { return p.getParameter ("tone")->getUserValue(); }

/** The "state" JSON of a host chunk. */
Value stateOf (const juce::MemoryBlock& chunk)
{
    // JUCE answers null for bytes that are not one of its XML chunks. The result is then an empty
    // Value, and comparisons against expected members fail.
    const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), static_cast<int> (chunk.getSize()));
    return xml != nullptr ? velmora::parseJSON (xml->getStringAttribute ("state").toStdString()) : Value();
}

/** A host chunk holding this state JSON. */
juce::MemoryBlock chunkOf (const Value& state)
{
    // Must mirror what the processor itself writes: stateOf() reads the same "state" property back
    // out of a real chunk.
    juce::ValueTree tree ("stateTree");
    tree.setProperty ("state", juce::String (velmora::toJSON (state)), nullptr);
    tree.setProperty ("lastLoadedPresetPath", "", nullptr);

    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), chunk);
    return chunk;
}

//==============================================================================
/** The page's side: calls answer their data (a test fails on an error answer), events are read
    from what the connection sent to the view. */
class Page
{
public:
    // Registers the view with the processor's connection for as long as this object lives. Tests
    // declare the page after the processor, so it is destroyed first.
    explicit Page (CorvantideProcessor& p) : registration (p.getWebConnection().addWebView (view)) {}

    Value call (const std::string& name, Value args = Value::array())
    {
        const auto answer = view.call (name, std::move (args));
        // A non-fatal check: the test goes on after an error answer and gets a null Value, with
        // the whole answer printed in the failure.
        EXPECT_EQ (answer["status"], "ok") << name << ": " << answer.dump();
        return answer.value ("data", Value());
    }

    // The counterpart of call() for requests that should be refused. A success gives an empty
    // string, so a test comparing the start of the message fails if the request went through.
    std::string errorOf (const std::string& name, Value args)
    {
        const auto answer = view.call (name, std::move (args));
        return answer["status"] == "error" ? answer.value ("error", "") : std::string();
    }

    /** The events sent with this name, as the script texts the page ran. */
    std::vector<std::string> events (const std::string& name) const
    {
        // The view receives each event wrapped as window.ui.evaluate("...");, with the event's
        // script as a JSON string inside.
        constexpr std::string_view prefix ("window.ui.evaluate(");
        std::vector<std::string> found;

        for (const auto& script : view.scripts)
        {
            // rfind with position 0 is a test for "starts with"; scripts of other kinds are passed
            // over.
            if (script.rfind (prefix, 0) != 0)
                continue;

            // Cuts the prefix off the front and the two characters ");" off the end. What remains
            // is a JSON string literal, and parsing it undoes the escaping, so tests compare the
            // plain script text.
            const auto text = velmora::parseJSON (script.substr (prefix.size(), script.size() - prefix.size() - 2)).get<std::string>();

            // The bracket is part of the comparison, so an event whose name merely begins with the
            // same letters is not counted.
            if (text.rfind (name + "(", 0) == 0)
                found.push_back (text);
        }

        return found;
    }

    // Called just before the action under test, so that events() then reports only what this
    // action caused.
    void clearEvents()    { view.scripts.clear(); }

private:
    // Must stay above the registration, which is made from it: members are built from top to
    // bottom and destroyed in reverse, so the view outlives its registration.
    velmora::test::FakeView view;
    velmora::WebUIConnection::Registration registration;
};

//==============================================================================
class PresetManagerTest : public ::testing::Test
{
protected:
    // Installs one mapping, file "sines" with the name "piano", before a test makes a processor,
    // so the first library scan can find it. A failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        mappingFile = velmora::test::writeSineMapping (mappingsFolder(), "sines", { 60 }, "piano", 1.0, rate);
        ASSERT_TRUE (mappingFile.existsAsFile());
    }

    static juce::File mappingsFolder()     { return velmora::test::getDefaultMappingsFolder(); }

    // Makes the plug-in through createPluginFilter, the entry point JUCE hosts use, and prepares
    // it. The caller owns it, and settings or files meant for its start must be written
    // beforehand.
    static std::unique_ptr<CorvantideProcessor> makeProcessor()
    {
        std::unique_ptr<CorvantideProcessor> p (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
        // JUCE hosts set this before prepareToPlay, which does not itself record the rate and
        // block size in the base class.
        p->setRateAndBufferSizeDetails (rate, blockSize);
        p->prepareToPlay (rate, blockSize);
        return p;
    }

    // Stands in for the audio thread on the calling thread, so blocks and messages take strict
    // turns. The output is thrown away; what counts is that the processor takes its pending
    // hand-overs.
    static void render (CorvantideProcessor& p, int blocks = 1)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;

        for (int b = 0; b < blocks; ++b)
            p.processBlock (buffer, midi);
    }

    /** Blocks and messages until nothing the processor was asked for is still on its way: the
        library scanned, presets seen, the newest mapping request current, and the hand-overs
        that follow it taken. Without blocks (a host that does not process), messages only,
        until the newest mapping request is prepared for the audio thread. */
    static ::testing::AssertionResult settle (CorvantideProcessor& p, bool withBlocks = true)
    {
        auto& sampler = p.getSampler();

        const auto settled = pumpUntil ([&]
        {
            // One block per poll. Without it a prepared mapping would stay waiting, since the
            // audio side takes it over in processBlock.
            if (withBlocks)
                render (p);

            // The active job is what the audio side plays, the current one the newest that was
            // requested. They differ while a hand-over is still under way.
            const auto& active = sampler.getActiveJob();
            const auto current = sampler.getMappingManager().getCurrentJob();

            // With blocks, having no active job also counts as settled, as when no mapping is
            // installed; an active one must match the newest request in both time and name.
            // Without blocks the active job cannot advance, so it is not looked at and "no longer
            // loading" is enough.
            return p.getMappingFileManager().hasScanned() && ! p.getMappingFileManager().isScanning()
                   && ! p.getMappingFileAttachment().hasLibraryNews() && ! p.getPresetManager().hasPendingWork()
                   && ! sampler.isLoadingMapping()
                   && (! withBlocks || ! active.has_value()
                       || (active->requestTime == current.requestTime && active->name == current.name));
        }, 5000);

        if (! settled)
            return ::testing::AssertionFailure() << "the processor did not settle";

        // The condition can become true just before its last consequences are carried out. Three
        // further rounds of a block and some messages let those follow-ups run.
        for (int i = 0; i < 3; ++i)
        {
            if (withBlocks)
                render (p);

            pumpMessages (20);
        }

        return ::testing::AssertionSuccess();
    }

    /** A user preset of the processor's current state with these parameter values and data
        members (a null member is removed). */
    static Value presetState (CorvantideProcessor& p, const std::map<std::string, float>& values, const Value& members = Value::object())
    {
        // Starts from a complete preset of the current state, so only what a test names differs.
        // The false leaves the voice count out.
        auto preset = p.createPreset ("test", false);

        // Matches by uid. A name in values that fits no parameter is ignored without a failure, so
        // spelling matters in the tests.
        for (auto& state : preset.paramStates)
            if (const auto it = values.find (state.uid); it != values.end())
                state.value = it->second;

        for (const auto& [key, value] : members.items())
        {
            // Null means "the preset does not have this member", which differs from having it with
            // a null value; tests use it to leave out a curve or a path.
            if (value.is_null())
                preset.data.erase (key);
            else
                preset.data[key] = value;
        }

        return preset.getState();
    }

    // The same number of steps gives the same path and text, so calling it again is a way to get
    // the text to compare with.
    juce::File writeScale (int steps)
    {
        const auto file = home.getFolder().getChildFile (juce::String (steps) + ".scl");
        file.replaceWithText (sampler2::test::equalScaleText (steps, juce::String (steps).toStdString() + " steps"));
        return file;
    }

    /** Sets a curve, a scale with the scale mode, and the tone, and waits until they hold. */
    static void setSound (CorvantideProcessor& p, const Value& curve, const juce::File& scale, float tone)
    {
        // An assertion that fails in this helper ends the helper only, not the calling test, which
        // then goes on with an incomplete sound.
        p.getSamplerAttachment().setVelocityCurve (SegmentCurve::fromValue (curve));
        p.getSampler().getTuningManager().loadScaleFile (scale);
        p.getParameter ("tone")->setUserValue (tone);
        // The scale file takes effect later, and mode 2 shows that it has arrived. Blocks are
        // rendered within the wait because the tuning, too, is handed over to the audio side.
        ASSERT_TRUE (pumpUntil ([&] { render (p); return p.getSampler().getTuningManager().getMode() == 2; }));
        ASSERT_TRUE (settle (p));
    }

    // Googletest builds a new fixture for each test, so each starts with a home of its own. It is
    // built before SetUp writes the mapping into it and outlives the processors made in a test
    // body.
    velmora::test::ScopedTestHome home;
    juce::File mappingFile;
};

//==============================================================================
TEST_F (PresetManagerTest, SavedPresetsCarryTheMappingCurveAndTuningButNotTheVoiceCount)
{
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));
    const auto scale = writeScale (7);
    setSound (*processor, flatCurve (0.5f), scale, 3.0f);

    struct Case
    {
        bool keepMaxVoices;
        bool expectReplaced;
    };

    // The order matters: the first case creates user/mine.vlpreset and expects replaced to be
    // false, the second writes the same name again and expects true.
    for (const auto& c : { Case { false, false }, Case { true, true } })
    {
        SCOPED_TRACE (c.keepMaxVoices ? "keeping the voices" : "without the voices");
        // The arguments are the name, the description, the category and whether to keep the voice
        // count. The category becomes the folder in the answered path.
        const auto answer = page.call ("sampler_savePreset", { "mine", "about it", "user", c.keepMaxVoices });
        EXPECT_EQ (answer, Value ({ { "path", "user/mine.vlpreset" }, { "replaced", c.expectReplaced } }));

        const auto file = Resources::getInstance()->getPresetsFolder().getChildFile ("user/mine.vlpreset");
        const auto saved = velmora::parseJSON (file.loadFileAsString().toStdString());
        const auto& data = saved["data"];

        EXPECT_EQ (saved["description"], "about it");
        EXPECT_EQ (data["mappingName"], "piano");
        EXPECT_EQ (data["mappingPath"], pathOf (mappingFile));
        EXPECT_EQ (data["velocityCurve"], flatCurve (0.5f));
        EXPECT_EQ (data["fileTuning"]["scalaData"], scale.loadFileAsString().toStdString());
        EXPECT_EQ (data["tuningMode"], 2);
        EXPECT_FALSE (data.contains ("uiData"));

        const auto& states = saved["paramStates"];
        // A parameter is stored as an array with its uid first, so index 0 is enough to find the
        // voice count.
        const auto hasVoices = std::any_of (states.begin(), states.end(), [] (const Value& s) { return s[0] == "maxVoices"; });
        EXPECT_EQ (hasVoices, c.keepMaxVoices);
    }

    // The saved preset became the active one, and the page heard of the new file.
    ASSERT_TRUE (settle (*processor));
    EXPECT_EQ (page.call ("juce_getActivePreset")["path"], "user/mine.vlpreset");
    EXPECT_FALSE (page.events ("window.ui.reloadPresets").empty());
}

TEST_F (PresetManagerTest, LoadingAPresetFileRestoresItsCurveTuningAndParameters)
{
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));
    const auto scale = writeScale (7);
    setSound (*processor, flatCurve (0.5f), scale, 3.0f);
    page.call ("sampler_savePreset", { "mine", "", "user", false });
    ASSERT_TRUE (settle (*processor));
    ASSERT_TRUE (settle (*processor));

    // Everything back to defaults, then the preset again.
    processor->getSamplerAttachment().setVelocityCurve (SegmentCurve::getDefault());
    // The scale and the mode are put back separately, and the curve and tone as well, so each
    // later check can pass only if the preset restored that part.
    processor->getSampler().getTuningManager().requestReset();
    processor->getSampler().getTuningManager().setMode (0);
    processor->getParameter ("tone")->setUserValue (0.0f);
    ASSERT_TRUE (settle (*processor));
    // Proves the reset took hold. Otherwise the old scale could still be active and the check
    // after loading would mean nothing.
    ASSERT_EQ (scaleOf (*processor), "");
    page.clearEvents();

    page.call ("juce_loadPreset", { "user/mine.vlpreset" });
    ASSERT_TRUE (settle (*processor));

    EXPECT_EQ (curveOf (*processor), flatCurve (0.5f));
    EXPECT_EQ (scaleOf (*processor), scale.loadFileAsString().toStdString());
    EXPECT_EQ (processor->getSampler().getTuningManager().getMode(), 2);
    EXPECT_FLOAT_EQ (toneOf (*processor), 3.0f);
    // The event may reach the view after the curve is already active, so its arrival is awaited
    // rather than expected at once.
    ASSERT_TRUE (pumpUntil ([&] { return ! page.events ("window.ui.velocityCurveUpdated").empty(); }));
    EXPECT_EQ (page.events ("window.ui.velocityCurveUpdated").back(), "window.ui.velocityCurveUpdated(" + velmora::toJSON (flatCurve (0.5f)) + ");");
}

TEST_F (PresetManagerTest, AUserPresetWaitsForItsMappingBeforeItsParametersApply)
{
    // Both mappings carry the name "piano", so only the path can tell which of them a preset
    // wants.
    const auto other = velmora::test::writeSineMapping (mappingsFolder(), "other", { 60 }, "piano", 1.0, rate);
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    // Moves away from the mapping the preset will ask for, so that loading it needs a real switch
    // and there is something to wait for.
    page.call ("sampler_loadMapping", { "", pathOf (other) });
    ASSERT_TRUE (settle (*processor));
    const auto wantsSines = presetState (*processor, { { "tone", 3.0f } }, { { "mappingPath", pathOf (mappingFile) } });

    page.call ("juce_loadPresetFromString", { wantsSines });

    // The mapping is asked for at once; the parameters wait until it plays.
    EXPECT_EQ (processor->getSampler().getLastSavedMapping()->fileBackedMapping.file, mappingFile);
    // Neither a block nor a message has run since the call, so the tone still has its old value of
    // 0 although the new mapping is already on record.
    EXPECT_FLOAT_EQ (toneOf (*processor), 0.0f);

    ASSERT_TRUE (settle (*processor));
    EXPECT_FLOAT_EQ (toneOf (*processor), 3.0f);
    // The request on record and the current job share one request time, so the mapping that was
    // asked for is the one in use and no further request came after it.
    EXPECT_EQ (processor->getSampler().getMappingManager().getCurrentJob().requestTime,
               processor->getSampler().getLastSavedMapping()->job.requestTime);
}

TEST_F (PresetManagerTest, ASecondPresetWhileOneWaitsReplacesIt)
{
    const auto second = velmora::test::writeSineMapping (mappingsFolder(), "second", { 60 }, "piano", 1.0, rate);
    const auto third = velmora::test::writeSineMapping (mappingsFolder(), "third", { 60 }, "piano", 1.0, rate);
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    // Two different tones and two different files make it plain which preset won: 3 and "second",
    // or 5 and "third".
    const auto first = presetState (*processor, { { "tone", 3.0f } }, { { "mappingPath", pathOf (second) } });
    const auto later = presetState (*processor, { { "tone", 5.0f } }, { { "mappingPath", pathOf (third) } });

    // No block in between: the first preset's mapping has not arrived when the second comes.
    page.call ("juce_loadPresetFromString", { first });
    page.call ("juce_loadPresetFromString", { later });
    ASSERT_TRUE (settle (*processor));

    EXPECT_FLOAT_EQ (toneOf (*processor), 5.0f);
    EXPECT_EQ (processor->getSampler().getLastSavedMapping()->fileBackedMapping.file, third);

    // The replaced preset does not come back when its mapping would have arrived.
    render (*processor, 20);
    // Gives a late arrival of the first mapping the chance to do damage. If its preset were still
    // waiting, the tone would fall back from 5 to 3.
    pumpMessages (100);
    EXPECT_FLOAT_EQ (toneOf (*processor), 5.0f);
}

TEST_F (PresetManagerTest, ValidationFindsTheMappingByPathThenByName)
{
    const auto wav = mappingsFolder().getChildFile ("sines-60.wav");
    ASSERT_TRUE (wav.existsAsFile());
    // A mapping without layers is still accepted as a mapping, so this is the smallest object a
    // preset can carry.
    const Value carried { { "name", "carried" }, { "layers", Value::array() } };
    const auto moved = velmora::test::writeSineMapping (mappingsFolder().getChildFile ("moved"), "moved", { 60 }, "moved", 1.0, rate);
    // A path that does not exist, though its last two steps, moved/moved.sm2, do exist under the
    // mappings folder. That tail is enough for the mapping to be found.
    const auto movedFrom = home.getFolder().getChildFile ("old samples/moved/moved.sm2");
    // A real mapping in the test's home folder. The case "/old/~/outside.sm2" would reach it if
    // "~" within a path were taken as the home; it must stay unfound.
    const auto atHome = velmora::test::writeSineMapping (home.getFolder(), "outside", { 60 }, "outside", 1.0, rate);

    // An expected value of nullopt means that the preset can be loaded; otherwise it is the reason
    // shown to the user.
    struct Case
    {
        const char* what;
        Value members;
        std::optional<std::string> expected;
    };

    // The reason names the mappingName if there is one and otherwise the file's name without
    // folder and extension: /gone/upright.sm2 gives "needs upright", and the same works with
    // backslashes. A usable path or a carried mapping makes a name that is not in the library
    // irrelevant.
    const Case cases[] = {
        { "no mapping named",          Value::object(),                                                      std::nullopt },
        { "a name in the library",     { { "mappingName", "piano" } },                                       std::nullopt },
        { "a name not there",          { { "mappingName", "grand" } },                                       "needs grand" },
        { "the path before the name",  { { "mappingName", "grand" }, { "mappingPath", pathOf (mappingFile) } }, std::nullopt },
        { "a missing path",            { { "mappingPath", "/gone/upright.sm2" } },                           "needs upright" },
        { "a path now under the mappings folder", { { "mappingName", "grand" }, { "mappingPath", pathOf (movedFrom) } }, std::nullopt },
        { "a home folder in the path", { { "mappingName", "grand" }, { "mappingPath", "/old/~/" + atHome.getFileName().toStdString() } }, "needs grand" },
        { "another system's path",     { { "mappingPath", "C:\\pianos\\grand.sm2" } },                     "needs grand" },
        { "a folder as the path",      { { "mappingName", "grand" }, { "mappingPath", pathOf (mappingsFolder()) } }, "needs grand" },
        { "a relative path",           { { "mappingName", "grand" }, { "mappingPath", "samples/sines.sm2" } }, "needs grand" },
        { "a file that is no mapping", { { "mappingName", "grand" }, { "mappingPath", pathOf (wav) } },      "needs grand" },
        { "a carried mapping",         { { "mappingName", "grand" }, { "mappingState", carried } },          std::nullopt },
        { "a carried non-mapping",     { { "mappingName", "grand" }, { "mappingState", { { "layers", 5 } } } }, "needs grand" },
    };

    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Only the product data is filled in, so the answer depends on nothing but the case's
        // members.
        Preset preset;
        preset.data = c.members;
        EXPECT_EQ (processor->validatePreset (preset), c.expected);
    }

    // The page's list shows a preset whose mapping is missing as unavailable, with the reason.
    Preset grand;
    grand.name = "grand";
    grand.data = { { "mappingName", "grand" } };
    FileBackedPreset::createFromPreset (grand, "user");

    const auto listed = page.call ("juce_getAvailablePresets", { true })["user"];
    // Fatal, because the next lines index the first entry.
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0]["available"], false);
    EXPECT_EQ (listed[0]["errorString"], "needs grand");
}

TEST_F (PresetManagerTest, AHostStateRoundTripsWithItsProductData)
{
    const auto scale = writeScale (5);
    juce::MemoryBlock chunk;
    Value savedState;

    {
        // The source is destroyed at the end of this block, so the second processor can get the
        // sound only from the chunk.
        auto source = makeProcessor();
        ASSERT_TRUE (settle (*source));
        setSound (*source, flatCurve (0.25f), scale, 4.0f);
        source->getStateInformation (chunk);
        savedState = stateOf (chunk);
    }

    const auto& data = savedState["data"];
    EXPECT_EQ (data["mappingPath"], pathOf (mappingFile));
    EXPECT_EQ (data["velocityCurve"], flatCurve (0.25f));
    EXPECT_EQ (data["tuningMode"], 2);
    EXPECT_FALSE (data.contains ("uiData"));

    // Restored on a thread of the host's, as a plug-in's host does.
    auto restored = makeProcessor();
    juce::Thread::launch ([&] { restored->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize())); });
    // The launched thread works while this one pumps messages and renders. The tone starts at 0,
    // so 4 shows that the restore has gone through before the detailed checks begin.
    ASSERT_TRUE (pumpUntil ([&] { render (*restored); return toneOf (*restored) == 4.0f; }));
    ASSERT_TRUE (settle (*restored));

    EXPECT_EQ (curveOf (*restored), flatCurve (0.25f));
    EXPECT_EQ (scaleOf (*restored), scale.loadFileAsString().toStdString());
    EXPECT_EQ (restored->getSampler().getTuningManager().getMode(), 2);
    EXPECT_EQ (restored->getSampler().getLastSavedMapping()->fileBackedMapping.file, mappingFile);

    juce::MemoryBlock again;
    restored->getStateInformation (again);
    // Compares all of the product data at once, so a member that is lost, added or changed on the
    // way through a restore is noticed.
    EXPECT_EQ (stateOf (again)["data"], data);
}

// A host (or a validator) that saves right after restoring, before the message thread has run,
// gets back the bytes it restored, in the same order.
TEST_F (PresetManagerTest, AStateSavedRightAfterAHostRestoreIsTheOneRestored)
{
    juce::MemoryBlock chunk;

    {
        auto source = makeProcessor();
        ASSERT_TRUE (settle (*source));
        setSound (*source, flatCurve (0.25f), writeScale (5), 4.0f);
        source->getStateInformation (chunk);
    }

    auto restored = makeProcessor();
    // Lets the start-up work finish first, so the save that follows can be compared with nothing
    // else pending.
    ASSERT_TRUE (settle (*restored));
    std::thread host ([&] { restored->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize())); });
    // Joined without pumping messages: a restore that waited for the message thread would hang
    // here, and the save below happens before that thread has handled anything.
    host.join();

    juce::MemoryBlock again;
    restored->getStateInformation (again);
    // Comparing the texts first shows a readable difference when something is off. The chunk bytes
    // below are the stricter check.
    EXPECT_EQ (velmora::toJSON (stateOf (again)), velmora::toJSON (stateOf (chunk)));
    EXPECT_TRUE (again == chunk);
}

TEST_F (PresetManagerTest, AHostStateWinsOverTheDefaultPreset)
{
    auto maker = makeProcessor();
    ASSERT_TRUE (settle (*maker));
    // The default preset has tone 7 and curve 0.5, the host state tone 2 and curve 0.75, so each
    // later value tells which of the two it came from.
    const auto defaultState = presetState (*maker, { { "tone", 7.0f } }, { { "velocityCurve", flatCurve (0.5f) } });
    auto hostPreset = Preset::fromState (presetState (*maker, { { "tone", 2.0f } }, { { "velocityCurve", flatCurve (0.75f) } }),
                                         false, nullptr);
    // Marks the preset as a host state, which is treated differently on restore: it applies even
    // when its mapping is missing.
    hostPreset.isDAWSaveState = true;
    const auto hostChunk = chunkOf (hostPreset.getState());
    // Gone before the settings are written, so only the processor made below starts with the
    // default preset.
    maker.reset();

    const auto defaultFile = Resources::getInstance()->getPresetsFolder().getChildFile ("user/default.vlpreset");
    FileBackedPreset (Preset::fromState (defaultState, false, nullptr), defaultFile).save();
    const auto resources = Resources::getInstance();
    auto& config = resources->getConfigFile();
    config.setValue ("defaultPresetPath", defaultFile.getFullPathName());
    config.saveIfNeeded();

    // A host saving at once stores the default preset that is still on its way...
    auto processor = makeProcessor();
    juce::MemoryBlock first;
    // No messages and no blocks have run yet, so this save must describe the preset that is still
    // pending rather than the state in effect.
    processor->getStateInformation (first);
    const auto firstState = stateOf (first);
    EXPECT_EQ (firstState["data"]["velocityCurve"], flatCurve (0.5f));
    const auto& states = firstState["paramStates"];
    const auto tone = std::find_if (states.begin(), states.end(), [] (const Value& s) { return s[0] == "tone"; });
    ASSERT_NE (tone, states.end());
    // Index 0 of a stored parameter is its uid and index 1 its value, here in the parameter's own
    // units.
    EXPECT_EQ ((*tone)[1], 7.0);

    // ...and a host restoring at once, while that preset still waits for the first scan, wins.
    processor->setStateInformation (hostChunk.getData(), static_cast<int> (hostChunk.getSize()));

    juce::MemoryBlock before;
    processor->getStateInformation (before);
    EXPECT_EQ (stateOf (before)["data"]["velocityCurve"], flatCurve (0.75f)) << "a save right after the restore";

    ASSERT_TRUE (settle (*processor));
    EXPECT_FLOAT_EQ (toneOf (*processor), 2.0f);
    EXPECT_EQ (curveOf (*processor), flatCurve (0.75f));

    juce::MemoryBlock after;
    // Saved once more after settling, to show that the default preset did not take over again when
    // the scan it waited for had finished.
    processor->getStateInformation (after);
    EXPECT_EQ (stateOf (after)["data"]["velocityCurve"], flatCurve (0.75f));
}

TEST_F (PresetManagerTest, TheDefaultPresetFileComesBeforeTheStoredState)
{
    auto maker = makeProcessor();
    ASSERT_TRUE (settle (*maker));
    // Neither 7 nor -4 is the tone's default of 0, so a processor that ignored both sources would
    // fail in each case.
    const auto fileState = presetState (*maker, { { "tone", 7.0f } });
    const auto storedState = presetState (*maker, { { "tone", -4.0f } });
    maker.reset();

    const auto folder = Resources::getInstance()->getPresetsFolder().getChildFile ("user");
    const auto good = folder.getChildFile ("good.vlpreset");
    const auto broken = folder.getChildFile ("broken.vlpreset");
    FileBackedPreset (Preset::fromState (fileState, false, nullptr), good).save();
    // Exists but cannot be parsed, unlike the path "gone" used below, which does not exist. Both
    // must lead on to the stored state.
    ASSERT_TRUE (broken.replaceWithText ("{"));

    struct Case
    {
        const char* what;
        juce::String path;
        bool withState;
        float expectedTone;
    };

    const Case cases[] = {
        { "the file alone",          good.getFullPathName(),                  false, 7.0f },
        { "the stored state alone",  {},                                      true,  -4.0f },
        { "both",                    good.getFullPathName(),                  true,  7.0f },
        { "a file that is gone",     folder.getChildFile ("gone").getFullPathName(), true, -4.0f },
        { "a file that is no JSON",  broken.getFullPathName(),                true,  -4.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto resources = Resources::getInstance();
        auto& config = resources->getConfigFile();
        // Both settings are written in each pass, so nothing of the case before remains.
        config.setValue ("defaultPresetPath", c.path);
        config.setValue ("defaultPresetState", c.withState ? juce::String (velmora::toJSON (storedState)) : juce::String());
        config.saveIfNeeded();

        // A new processor for each case, because the default is applied as a processor starts.
        auto processor = makeProcessor();
        ASSERT_TRUE (settle (*processor));
        EXPECT_FLOAT_EQ (toneOf (*processor), c.expectedTone);
    }
}

TEST_F (PresetManagerTest, AHostStateRestoredWithoutItsMappingKeepsAskingForIt)
{
    const auto scale = writeScale (5);
    juce::MemoryBlock chunk;

    {
        auto source = makeProcessor();
        ASSERT_TRUE (settle (*source));
        setSound (*source, flatCurve (0.25f), scale, 4.0f);
        source->getStateInformation (chunk);
    }

    // The piano is not installed when the session opens.
    const auto stored = home.getFolder().getChildFile ("stored");
    // Moves the whole folder away, so the library is empty and there is no other mapping to fall
    // back on.
    ASSERT_TRUE (mappingsFolder().moveFileTo (stored));

    auto processor = makeProcessor();
    processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    ASSERT_TRUE (settle (*processor));

    // Its parameters, curve and tuning apply without it...
    EXPECT_FLOAT_EQ (toneOf (*processor), 4.0f);
    // A user preset waits for its mapping before it applies; a host state must not, or a session
    // without its samples would open with the wrong sound.
    EXPECT_EQ (curveOf (*processor), flatCurve (0.25f));
    EXPECT_EQ (scaleOf (*processor), scale.loadFileAsString().toStdString());
    // Nothing is installed, so nothing was loaded, and no record stands in for the missing
    // mapping.
    EXPECT_FALSE (processor->getSampler().getLastSavedMapping().has_value());

    // ...the host's next save still names it...
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    // Includes mappingName and mappingPath. If the save left them out, saving the session once
    // without its samples would lose the link to them for good.
    EXPECT_EQ (stateOf (saved)["data"], stateOf (chunk)["data"]);

    // ...and it loads once it is there.
    ASSERT_TRUE (stored.moveFileTo (mappingsFolder()));
    ASSERT_TRUE (pumpUntil ([&]
    {
        // The wait renders blocks and pumps messages but asks for nothing: the processor has to
        // notice the returned files by itself.
        render (*processor);
        const auto& record = processor->getSampler().getLastSavedMapping();
        return record.has_value() && record->fileBackedMapping.file == mappingFile;
    }, 5000));
    // The late mapping must not bring a second change of the parameters with it.
    EXPECT_FLOAT_EQ (toneOf (*processor), 4.0f);
}

TEST_F (PresetManagerTest, AHostStateStopsAskingForAMissingMappingOnceTheUserLoadsAnother)
{
    const auto other = velmora::test::writeSineMapping (mappingsFolder(), "other", { 60 }, "piano", 1.0, rate);
    auto maker = makeProcessor();
    ASSERT_TRUE (settle (*maker));
    // Neither the name nor the path leads to an installed mapping, so the session keeps waiting
    // for it.
    auto hostPreset = Preset::fromState (presetState (*maker, {}, { { "mappingName", "grand" }, { "mappingPath", "/gone/grand.sm2" } }),
                                         false, nullptr);
    hostPreset.isDAWSaveState = true;
    maker.reset();

    auto processor = makeProcessor();
    Page page (*processor);
    const auto chunk = chunkOf (hostPreset.getState());
    processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
    ASSERT_TRUE (settle (*processor));

    // The library's own first choice plays meanwhile; the session still names its piano.
    const auto savedMapping = [&]
    {
        // Each call takes a fresh host save and reads the path in it, so the same question can be
        // put at each stage. A save without a path gives an empty text.
        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        return stateOf (saved)["data"].value ("mappingPath", "");
    };

    // Two mappings are installed, so one of them plays while the session waits. What plays and
    // what the session saves are therefore different here.
    ASSERT_TRUE (processor->getSampler().getLastSavedMapping().has_value());
    EXPECT_EQ (savedMapping(), "/gone/grand.sm2");

    // A preset the user saves meanwhile names the piano playing, its save succeeds, and as the
    // preset now loaded it ends the session's wait.
    const auto playing = processor->getSampler().getLastSavedMapping()->fileBackedMapping.file;
    page.call ("sampler_savePreset", { "mine", "", "user", false });
    ASSERT_TRUE (settle (*processor));
    const auto mine = velmora::parseJSON (Resources::getInstance()->getPresetsFolder().getChildFile ("user/mine.vlpreset")
                                              .loadFileAsString().toStdString());
    EXPECT_EQ (mine["data"].value ("mappingPath", ""), pathOf (playing));
    EXPECT_EQ (mine["data"].value ("mappingName", ""), processor->getSampler().getLastSavedMapping()->fileBackedMapping.getState().getName());
    // The host save has switched from the missing path to the mapping playing, as the user's own
    // preset is now the loaded one.
    EXPECT_EQ (savedMapping(), pathOf (playing));

    // Picks whichever of the two is not playing, so the request below is a real change whatever
    // the library chose first.
    const auto chosen = processor->getSampler().getLastSavedMapping()->fileBackedMapping.file == other ? mappingFile : other;
    page.call ("sampler_loadMapping", { "", pathOf (chosen) });
    ASSERT_TRUE (settle (*processor));
    EXPECT_EQ (savedMapping(), pathOf (chosen));
}

// Every piano of this product is named "piano": a session whose piano is not where it was finds
// it where the mappings folder now is, or takes the only piano there is, or waits for its own;
// it never takes just any of several, and never saves a piano it only plays meanwhile as its
// own. The host processing audio or not makes no difference.
TEST_F (PresetManagerTest, ASessionWhosePianoIsNotWhereItWasNeverTakesJustAnyPiano)
{
    const auto mappings = mappingsFolder();
    // Serves only as a path in a saved session; no such folder is created.
    const auto otherMachine = home.getFolder().getChildFile ("other machine/samples");
    const auto stash = home.getFolder().getChildFile ("unmounted drive");
    // Each piano is a file called piano.sm2 in a folder of its own, so the folder's name is the
    // one thing that tells them apart.
    const auto pianoIn = [] (const juce::File& folder, const char* name) { return folder.getChildFile (name).getChildFile ("piano.sm2"); };

    auto maker = makeProcessor();
    ASSERT_TRUE (settle (*maker));
    auto hostPreset = Preset::fromState (presetState (*maker, { { "tone", 3.0f } }), false, nullptr);
    hostPreset.isDAWSaveState = true;
    maker.reset();

    struct Case
    {
        const char* what;
        std::vector<const char*> installed;   // piano folders in the mappings folder
        juce::File saved;                      // the piano the session names
        std::optional<juce::File> plays;       // none: the library's own first choice
        juce::File saves;                      // what the next host save names
        bool comesBack = false;                // then the saved piano's files come back
    };

    // A session naming .../samples/upright/piano.sm2 finds upright/piano.sm2 in today's mappings
    // folder. A sole piano takes over fully and is saved from then on. With three installed and
    // the session's own lost, the library's first choice plays, but the save still names the lost
    // one.
    const Case cases[] = {
        { "where it was",                   { "grand", "upright", "studio" }, pianoIn (mappings, "upright"),
          pianoIn (mappings, "upright"),    pianoIn (mappings, "upright") },
        { "in the mappings folder now",     { "grand", "upright", "studio" }, pianoIn (otherMachine, "upright"),
          pianoIn (mappings, "upright"),    pianoIn (mappings, "upright") },
        { "gone, the only piano installed", { "upright" },                    pianoIn (mappings, "grand"),
          pianoIn (mappings, "upright"),    pianoIn (mappings, "upright") },
        { "gone, one of several",           { "grand", "upright", "studio" }, pianoIn (mappings, "lost"),
          std::nullopt,                     pianoIn (mappings, "lost") },
        { "gone, then back",                { "grand", "upright", "studio" }, pianoIn (mappings, "lost"),
          std::nullopt,                     pianoIn (mappings, "lost"), true },
    };

    for (const auto& c : cases)
    {
        // Without blocks the audio side never takes a mapping over, so the search and the wait for
        // a missing piano must work from the message thread alone.
        for (const auto withBlocks : { true, false })
        {
            SCOPED_TRACE (std::string (c.what) + (withBlocks ? ", with audio" : ", without audio"));
            // Also removes the mapping SetUp wrote, so exactly the case's pianos are installed.
            // Deleting a folder that does not exist succeeds in JUCE, which matters for the stash
            // in most passes.
            ASSERT_TRUE (mappings.deleteRecursively() && stash.deleteRecursively());

            for (const auto* folder : c.installed)
                ASSERT_TRUE (velmora::test::writeSineMapping (mappings.getChildFile (folder), "piano", { 60 }, "piano", 1.0, rate)
                                 .existsAsFile());

            // A copy, so the paths of one case do not carry over to the next.
            auto session = hostPreset;
            session.data["mappingName"] = "piano";
            session.data["mappingPath"] = pathOf (c.saved);
            const auto chunk = chunkOf (session.getState());

            auto processor = makeProcessor();
            processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
            ASSERT_TRUE (settle (*processor, withBlocks));

            const auto playing = [&]
            {
                const auto& record = processor->getSampler().getLastSavedMapping();
                return record.has_value() ? record->fileBackedMapping.file : juce::File();
            };

            const auto savedPath = [&]
            {
                juce::MemoryBlock saved;
                processor->getStateInformation (saved);
                return stateOf (saved)["data"].value ("mappingPath", "");
            };

            EXPECT_FLOAT_EQ (toneOf (*processor), 3.0f);
            const auto first = processor->getMappingFileManager().getFirstMapping();
            // Fatal, because the next line reads its file. Each case installs at least one piano,
            // so the library must have a first choice.
            ASSERT_TRUE (first.has_value());
            EXPECT_EQ (pathOf (playing()), pathOf (c.plays.value_or (first->file)));
            // What is playing and what is saved are checked apart, since the two differ when the
            // session's piano is lost among several.
            EXPECT_EQ (savedPath(), pathOf (c.saves));

            if (! c.comesBack)
                continue;

            // The drive is mounted again while the session is open.
            ASSERT_TRUE (velmora::test::writeSineMapping (stash, "piano", { 60 }, "piano", 1.0, rate).existsAsFile());
            // The piano is prepared elsewhere and moved in as a whole, so the library does not
            // come upon a mapping whose sample files are still being written.
            ASSERT_TRUE (stash.moveFileTo (c.saved.getParentDirectory()));
            EXPECT_TRUE (pumpUntil ([&]
            {
                if (withBlocks)
                    render (*processor);

                // No request is made here; the session itself must replace the piano that played
                // meanwhile.
                return playing() == c.saved;
            }, 5000));
            ASSERT_TRUE (settle (*processor, withBlocks));
            EXPECT_EQ (pathOf (playing()), pathOf (c.saved));
            EXPECT_EQ (savedPath(), pathOf (c.saved));
        }
    }
}

TEST_F (PresetManagerTest, TheCurveLockAndAMissingCurve)
{
    // Copies one valid segment until there are 300 of them. Each is well formed, so only their
    // number can be the reason for refusing the curve.
    Value tooLong = flatCurve (0.3f);

    for (int i = 1; i < 300; ++i)
        tooLong["segments"].push_back (tooLong["segments"][0]);

    struct Case
    {
        const char* what;
        bool locked;
        Value curve;        // null: the preset carries none
        Value expected;
        bool expectEvent;
    };

    // The curve a preset without a usable one falls back to. The malformed and the far too long
    // curve are treated just like a missing one.
    const auto linear = SegmentCurve::getDefault()->toValue();
    const Case cases[] = {
        { "a curve",                   false, flatCurve (0.75f),           flatCurve (0.75f), true },
        { "no curve",                  false, Value(),                     linear,            true },
        { "locked",                    true,  flatCurve (0.75f),           flatCurve (0.5f),  false },
        { "locked without a curve",    true,  Value(),                     flatCurve (0.5f),  false },
        { "a malformed curve",         false, { { "segments", "x" } },     linear,            true },
        { "a curve far too long",      false, tooLong,                     linear,            true },
    };

    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));
    EXPECT_EQ (page.call ("sampler_getVelocityCurveLocked"), false);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each case starts from 0.5, a value that no case's preset carries. Still finding it
        // afterwards means that the preset did not touch the curve.
        processor->getSamplerAttachment().setVelocityCurve (SegmentCurve::fromValue (flatCurve (0.5f)));
        page.call ("sampler_setVelocityCurveLocked", { c.locked });
        EXPECT_EQ (page.call ("sampler_getVelocityCurveLocked"), c.locked);
        ASSERT_TRUE (settle (*processor));
        // Setting up the case may have sent events of its own; only those of the preset are to be
        // counted.
        page.clearEvents();

        // A null curve makes presetState() remove the member, so the preset really has none.
        page.call ("juce_loadPresetFromString", { presetState (*processor, {}, { { "velocityCurve", c.curve } }) });
        ASSERT_TRUE (settle (*processor));
        EXPECT_EQ (curveOf (*processor), c.expected);

        // The page's editor is told the curve now playing, the default included.
        const auto events = page.events ("window.ui.velocityCurveUpdated");
        // Checks both directions: a locked curve must not send the editor an update either.
        EXPECT_EQ (events.empty(), ! c.expectEvent);

        // The expectation above does not end the test, so this guards back() against an empty
        // list.
        if (c.expectEvent && ! events.empty())
        {
            EXPECT_EQ (events.back(), "window.ui.velocityCurveUpdated(" + velmora::toJSON (c.expected) + ");");
        }
    }
}

TEST_F (PresetManagerTest, SavingAPageObject)
{
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    auto state = presetState (*processor, { { "tone", 2.0f } });
    state["name"] = "shared";
    // The page claims a host state on purpose; the saved file is checked below for not having kept
    // the claim.
    state["dawState"] = true;
    const auto folder = Resources::getInstance()->getPresetsFolder();

    EXPECT_EQ (page.call ("sampler_savePresetJSON", { Value(), state }),
               Value ({ { "path", "factory/shared.vlpreset" }, { "replaced", false } }));
    // Goes to the same factory file as the save with a null category above, hence the answer that
    // a file was replaced.
    EXPECT_EQ (page.call ("sampler_savePresetJSON", { "", state })["replaced"], true);
    EXPECT_EQ (page.call ("sampler_savePresetJSON", { "mine", state })["path"], "mine/shared.vlpreset");

    // Never a host state, whatever the object claims.
    const auto saved = velmora::parseJSON (folder.getChildFile ("mine/shared.vlpreset").loadFileAsString().toStdString());
    EXPECT_FALSE (saved.contains ("dawState"));
    EXPECT_EQ (saved["paramStates"][0].size(), 4u);

    // Differs from the accepted object in its name alone, so the refusal can only be due to that.
    auto escaping = state;
    escaping["name"] = "../escaped";

    struct Refused
    {
        const char* what;
        Value args;
        std::string error;
    };

    const Refused refused[] = {
        { "no state",           { "mine" },                 "Index out of range" },
        { "a state not object", { "mine", 5 },              "a preset must be a preset object" },
        { "a name with a path", { "mine", escaping },       "invalid preset name" },
        { "a category path",    { "../up", state },         "invalid preset category" },
    };

    for (const auto& r : refused)
    {
        SCOPED_TRACE (r.what);
        // Compares just the start of the message, which may go on with details. An empty answer,
        // meaning the save was accepted, fails too.
        EXPECT_EQ (page.errorOf ("sampler_savePresetJSON", r.args).rfind (r.error, 0), 0u);
    }

    // These are the places the two refused paths would have led to: "mine/../escaped" in the
    // presets folder itself, and "../up" beside it.
    EXPECT_FALSE (folder.getChildFile ("escaped.vlpreset").exists());
    EXPECT_FALSE (folder.getSiblingFile ("up").exists());
    EXPECT_EQ (page.errorOf ("sampler_savePreset", { "a/b", "", "user", false }).rfind ("invalid preset name", 0), 0u);
}

TEST_F (PresetManagerTest, OutsideProductDataOfEveryWrongKindLoadsWithDefaults)
{
    auto processor = makeProcessor();
    ASSERT_TRUE (settle (*processor));

    // A pipe would block whoever reads it: a preset's path must not lead there.
    const auto pipe = home.getFolder().getChildFile ("pipe.sm2");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // 200 wraps around an empty array give 201 levels. This is the one case where the whole state
    // is refused, not just the bad member.
    Value deep = Value::array();

    for (int i = 0; i < 200; ++i)
        deep = Value::array ({ deep });

    struct Case
    {
        const char* what;
        Value members;
        bool applies;   // false: the host state as a whole is refused
    };

    // Where applies is true, bad members are passed over one by one and the rest of the state
    // still counts. The huge scale text has 2 << 20 = 2097152 characters.
    const Case cases[] = {
        { "every member of the wrong kind",
          { { "mappingName", 5 }, { "mappingPath", { "x" } }, { "mappingState", "garbage" }, { "velocityCurve", { { "segments", 7 } } },
            { "fileTuning", "x" }, { "tuningMode", "two" } }, true },
        { "a pipe as the mapping",     { { "mappingName", "grand" }, { "mappingPath", pathOf (pipe) }, { "tuningMode", 99 } }, true },
        { "a carried non-mapping",     { { "mappingState", { { "layers", { 1, 2 } } } } }, true },
        { "a huge scale text",         { { "fileTuning", { { "scalaData", std::string (2 << 20, '1') } } } }, true },
        { "a scale that is no scale",  { { "fileTuning", { { "scalaData", "not a scale" }, { "scaleName", 5 } } } }, true },
        { "nesting beyond any file",   { { "mappingState", { { "layers", deep } } } }, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Curve 0.5 and tone 0 are the marks of a refused state; an applied one leaves the linear
        // curve and tone 1. Setting both for each case keeps the result of the case before from
        // passing for this one.
        processor->getSamplerAttachment().setVelocityCurve (SegmentCurve::fromValue (flatCurve (0.5f)));
        processor->getParameter ("tone")->setUserValue (0.0f);
        ASSERT_TRUE (settle (*processor));

        // Without a curve of its own unless the case gives one, so a preset's curve is linear.
        auto members = c.members;

        if (! members.contains ("velocityCurve"))
            members["velocityCurve"] = Value();

        auto preset = Preset::fromState (presetState (*processor, { { "tone", 1.0f } }, members), false, nullptr);
        preset.isDAWSaveState = true;   // applied whatever its mapping
        const auto chunk = chunkOf (preset.getState());
        processor->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
        ASSERT_TRUE (settle (*processor));

        EXPECT_FLOAT_EQ (toneOf (*processor), c.applies ? 1.0f : 0.0f);
        EXPECT_EQ (curveOf (*processor), c.applies ? SegmentCurve::getDefault()->toValue() : flatCurve (0.5f));
        // Only modes 0 to 2 exist for these tests, so neither the text "two" nor the number 99 may
        // get through to the tuning.
        EXPECT_GE (processor->getSampler().getTuningManager().getMode(), 0);
        EXPECT_LE (processor->getSampler().getTuningManager().getMode(), 2);
        // The installed piano is still the one loaded after each case, so no bad path or carried
        // object has displaced it.
        EXPECT_EQ (processor->getSampler().getLastSavedMapping()->fileBackedMapping.file, mappingFile);
    }
}

TEST_F (PresetManagerTest, APresetCarryingItsMappingLoadsItTransformedAndSavesItAgain)
{
    auto processor = makeProcessor();
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    auto carried = velmora::parseJSON (mappingFile.loadFileAsString().toStdString());
    carried["name"] = "carried";
    // Set to 0.5 before the preset asks for 0.4, so the release found later must come from the
    // preset and not from the value before it.
    processor->getParameter ("releaseTime")->setUserValue (0.5f);

    // The null path removes the member, which leaves the carried mapping as the preset's only
    // source.
    page.call ("juce_loadPresetFromString", { presetState (*processor, { { "releaseTime", 0.4f } },
                                                           { { "mappingName", "carried" }, { "mappingPath", Value() },
                                                             { "mappingState", carried } }) });
    ASSERT_TRUE (settle (*processor));

    const auto& record = processor->getSampler().getLastSavedMapping();
    ASSERT_TRUE (record.has_value());
    // An empty file marks a mapping that came with a preset instead of from the library.
    EXPECT_EQ (record->fileBackedMapping.file, juce::File());
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor);
        const auto state = processor->getSampler().getMappingManager().getState (false);
        // The name shows that the carried mapping is in use, and the release that the preset's
        // parameter was worked into its layer. The tolerance allows for float rounding.
        return state.getName() == "carried" && std::abs (state.getLayer (0).adsr.release - 0.4f) < 1.0e-6f;
    })) << "the carried mapping did not get the preset's release time";

    const auto saved = processor->createPreset ("again", false);
    EXPECT_EQ (saved.data["mappingName"], "carried");
    // The new preset holds the mapping as it was received, not the state with the parameters
    // worked in, so loading and saving repeatedly does not alter it step by step.
    EXPECT_EQ (saved.data["mappingState"], carried);
    EXPECT_FALSE (saved.data.contains ("mappingPath"));
}

TEST_F (PresetManagerTest, TheVoiceCountIsTheMachinesSetting)
{
    const auto resources = Resources::getInstance();
    auto& config = resources->getConfigFile();
    // Written before the processor is made, which takes the setting over at its start, as the
    // check before settle() shows.
    config.setValue ("maxVoices", 12);
    config.saveIfNeeded();

    auto processor = makeProcessor();
    auto* voices = processor->getParameter ("maxVoices");
    EXPECT_FLOAT_EQ (voices->getUserValue(), 12.0f);
    ASSERT_TRUE (settle (*processor));
    EXPECT_EQ (processor->getSampler().getVoiceCount(), 12);

    // A preset without the voice count sets it back to the setting.
    const auto preset = presetState (*processor, { { "tone", 1.0f } });
    // Moves away from 12 after the preset was made. A load that merely ignored the voice count
    // would leave 30 here.
    voices->setUserValue (30.0f);
    Page page (*processor);
    page.call ("juce_loadPresetFromString", { preset });
    ASSERT_TRUE (settle (*processor));
    EXPECT_FLOAT_EQ (voices->getUserValue(), 12.0f);
    EXPECT_EQ (processor->getSampler().getVoiceCount(), 12);
}

TEST_F (PresetManagerTest, PresetsAppliedWhilePlayingAllocateNothingOnTheAudioThread)
{
    auto processor = makeProcessor();
    processor->setNonRealtime (false);
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    std::vector<Value> presets;

    // The steps give tones -3, -1, 1 and 3, and modes 2, 1, 0 and 2, so each load changes the
    // tone, the curve and the tuning together.
    for (const auto steps : { 5, 7, 9, 11 })
    {
        const auto scale = writeScale (steps);
        presets.push_back (presetState (*processor, { { "tone", static_cast<float> (steps - 8) } },
                                        { { "velocityCurve", flatCurve (static_cast<float> (steps) / 12.0f) },
                                          { "fileTuning", { { "scalaData", scale.loadFileAsString().toStdString() }, { "scaleName", "s" } } },
                                          { "tuningMode", steps % 3 } }));
    }

    long newCalls = 0, mallocCalls = 0;
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (1024);

    // The same presets are loaded in both rounds, so whatever is set up once on first use falls
    // into the round that is not counted.
    for (int round = 0; round < 2; ++round)
    {
        for (size_t i = 0; i < presets.size(); ++i)
        {
            page.call ("juce_loadPresetFromString", { presets[i] });

            // Eight blocks for each preset, with messages in between, give its mapping, curve and
            // tuning time to arrive while blocks are being counted.
            for (int b = 0; b < 8; ++b)
            {
                midi.clear();

                // A new note in the first block, 60 to 63 for the four presets, keeps voices
                // sounding while the changes come in.
                if (b == 0)
                    midi.addEvent (juce::MidiMessage::noteOn (1, 60 + static_cast<int> (i), static_cast<juce::uint8> (100)), 0);

                // The first round warms every path; the second is counted.
                const velmora::test::ScopedMallocCounter mallocCounter;
                const velmora::test::ScopedAllocationCounter newCounter;
                processor->processBlock (block, midi);

                if (round == 1)
                {
                    // Read before the messages are pumped below: the counters still exist then,
                    // but allocations on the message side are allowed and must not be added.
                    newCalls += newCounter.getCount();
                    mallocCalls += mallocCounter.getCount();
                }

                pumpMessages (4);
            }
        }
    }

    EXPECT_EQ (newCalls, 0);
    EXPECT_EQ (mallocCalls, 0);
    // The last preset had 11 steps. This shows that the presets really were applied, since
    // counting no allocations would also be the result of doing nothing.
    EXPECT_EQ (scaleOf (*processor), writeScale (11).loadFileAsString().toStdString());
}

// A scale that arrives twice before the audio thread runs (a host restoring its state twice as
// a project opens, a preset loaded twice while audio is stopped): the second arrival is not
// parsed again, and it must not take the first one's scale away with the hand-over it replaces.
TEST_F (PresetManagerTest, AScaleArrivingTwiceBeforeTheAudioThreadRunsIsKept)
{
    const auto scale = writeScale (5);
    juce::MemoryBlock chunk;
    Value preset;

    {
        auto source = makeProcessor();
        ASSERT_TRUE (settle (*source));
        setSound (*source, flatCurve (0.25f), scale, 4.0f);
        source->getStateInformation (chunk);
        // No value is overridden, so the preset holds the same scale as the host chunk and the two
        // ways in can be compared.
        preset = presetState (*source, {});
    }

    for (const auto fromHost : { true, false })
    {
        SCOPED_TRACE (fromHost ? "host state" : "preset");
        auto restored = makeProcessor();
        Page page (*restored);
        ASSERT_TRUE (settle (*restored));

        // No block is rendered between the two arrivals, so the first tuning has not been taken
        // when the second one replaces it.
        for (int i = 0; i < 2; ++i)
        {
            if (fromHost)
                restored->setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));
            else
                page.call ("juce_loadPresetFromString", { preset });
        }

        ASSERT_TRUE (settle (*restored));
        EXPECT_EQ (restored->getSampler().getTuningManager().getMode(), 2);
        EXPECT_EQ (scaleOf (*restored), scale.loadFileAsString().toStdString());

        juce::MemoryBlock again;
        restored->getStateInformation (again);
        // The next save must hold the scale as well; having it active but missing from the session
        // would lose it on reopening.
        EXPECT_EQ (stateOf (again)["data"]["fileTuning"], stateOf (chunk)["data"]["fileTuning"]);
    }
}

TEST_F (PresetManagerTest, TuningsReachARunningAudioThreadInTheOrderOfThePresets)
{
    auto processor = makeProcessor();
    processor->setNonRealtime (false);
    Page page (*processor);
    ASSERT_TRUE (settle (*processor));

    std::vector<Value> presets;
    std::vector<std::string> scales;

    for (const auto steps : { 5, 7, 9, 11, 13 })
    {
        // The texts are kept beside the presets, so the scale expected at the end is simply the
        // last one.
        scales.push_back (writeScale (steps).loadFileAsString().toStdString());
        presets.push_back (presetState (*processor, {}, { { "fileTuning", { { "scalaData", scales.back() }, { "scaleName", "s" } } },
                                                          { "tuningMode", 2 } }));
    }

    // The host's audio thread runs on while the page loads preset after preset.
    std::atomic<bool> running { true };
    // While this thread runs it alone calls processBlock. The test therefore pumps messages only
    // and must not use render() or settle() with blocks until it has been joined.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        while (running)
        {
            processor->processBlock (block, midi);
            // Shorter than the 5.3 ms a block lasts, so hand-overs are picked up more often than
            // in real playback.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    });

    for (int round = 0; round < 3; ++round)
    {
        for (const auto& preset : presets)
        {
            page.call ("juce_loadPresetFromString", { preset });
            // The first round leaves time for each scale to be taken. The later ones hardly wait,
            // so presets pile up and newer tunings replace ones that are still pending.
            pumpMessages (round == 0 ? 30 : 1);
        }
    }

    // Whatever was passed over on the way, the last preset's scale must be the one that stays.
    ASSERT_TRUE (pumpUntil ([&] { return scaleOf (*processor) == scales.back(); }, 3000));
    running = false;
    // The thread uses the processor and the flag by reference, so it has to end before they go out
    // of scope.
    audio.join();
    EXPECT_EQ (processor->getSampler().getTuningManager().getMode(), 2);
}

} // namespace
