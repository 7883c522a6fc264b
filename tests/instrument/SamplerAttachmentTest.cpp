/*
 * Plays the part of the page: each test calls functions by name on a fake connection, with JSON
 * arguments, and checks the answers, the events sent back, the settings, the log and the sampler
 * itself. An edit or load shows in the attachment's answers at once but reaches the engine only
 * when an audio block is processed, so the fixture's settle() renders blocks and runs the message
 * loop until a condition holds. The settings live in one shared file, so they outlast an
 * attachment, and a second start() stands for a new instance that finds what the first one stored.
 * The last test does without the fixture and switches mappings while sounds are being loaded on
 * another thread.
 */
#include "instrument/attachments/SamplerAttachment.h"

#include "instrument/TuningStateValue.h"
#include "sampler/TuningFixtures.h"
#include "support/FakeConnection.h"
#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

namespace
{
using velmora::Value;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

/** What the test transform writes into every layer it has seen. */
constexpr float transformedGain = 7.0f;

// Builds the path argument the page functions take; the same text comes back in "mappingPath", in
// events and in the recent list, so expected values are made with this helper too.
std::string pathOf (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// The smallest mapping the page can send: a name and no layers. It refers to no sample files, so
// nothing has to be loaded before it is current, and the name alone tells which edit is in force.
Value namedMapping (const std::string& name)
{
    return { { "name", name }, { "layers", Value::array() } };
}

// Collects the IDs in document order, layer by layer, without sorting or removing repeats. A
// comparison with the result therefore catches renumbered, duplicated and reordered points alike.
std::vector<int> soundIDsOf (const Value& mapping)
{
    std::vector<int> ids;

    for (const auto& layer : mapping["layers"])
        for (const auto& group : layer["noteGroups"])
            for (const auto& point : group["soundPoints"])
                ids.push_back (point["soundID"].get<int>());

    return ids;
}

//==============================================================================
class SamplerAttachmentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The rate matches the sample files the tests write, and 256 samples on 2 channels is the
        // size of the block that render() hands over.
        sampler.prepareToPlay (48000.0, 256, 2);
        manager = std::make_unique<MappingFileManager> (juce::StringArray { "piano" });
    }

    void TearDown() override
    {
        // The attachment goes first, while the connection, sampler, cache and manager it was given
        // are all still there.
        attachment.reset();
    }

    // Puts a fresh attachment on the same sampler and the same settings. Whatever a test wants
    // restored from the settings has to be stored before this call.
    void start()
    {
        // Without this the new attachment would be constructed while the old one still existed,
        // because the assignment below destroys the old one only after the new one is complete.
        attachment.reset();
        attachment = std::make_unique<SamplerAttachment> (&connection, sampler, cache, *manager,
                                                          [this] (sampler2::MappingState state)
        {
            ++transformed;
            // A copy is changed and handed back as a new state. Any layer that has gone through
            // the transform is then recognisable by its gain of 7, which tests compare with the
            // gain of layers that must not have gone through it.
            auto layers = state.getLayers();

            for (auto& layer : layers)
                layer.layerGainPlaybackDB = transformedGain;

            return state.withLayers (std::move (layers));
        });

        // Names gathered by an earlier start() would otherwise stay in the list, and the test of
        // the binding order compares the whole list.
        connection.names.clear();
        attachment->addBindings();
    }

    /** One audio block: the engine takes the states handed to it. */
    void render()
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        sampler.processBlock (buffer, midi);
    }

    /** Plays blocks and runs the message loop until the condition holds. */
    bool settle (const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        // Each try renders first and looks at the condition only when no mapping is loading, so a
        // condition that was already true still waits for pending loads. A condition that just
        // returns true therefore means "until loading is over". When the time runs out the result
        // is false, which is why callers assert it.
        return pumpUntil ([&]
        {
            render();
            return ! sampler.isLoadingMapping() && condition();
        }, timeoutMs);
    }

    // The mapping manager's own view, which follows once the engine has taken a state. Tests wait
    // on this name to know that an edit or a load has arrived.
    std::string messageThreadName()             { return sampler.getMappingManager().getState (false).getName(); }
    // The page's view, which already names an edit that the engine has not taken yet. Right after
    // a call the two names can differ, so a test has to pick the one it means.
    std::string currentName()                   { return connection.call ("sampler_getActiveMappingState")["name"]; }

    // The name serves as the file's, the mapping's and the samples' prefix, so note 60 of "grand"
    // lies beside it as "grand-60.wav". At 48000 Hz the 0.1 seconds make 4800 samples per file,
    // the length the waveform test expects.
    juce::File writeMapping (const juce::String& name, const std::vector<int>& notes)
    {
        return velmora::test::writeSineMapping (home.getFolder().getChildFile ("maps"), name, notes, name, 0.1);
    }

    juce::PropertiesFile& config()              { return Resources::getInstance()->getConfigFile(); }

    // Declared first, so it is constructed before and destroyed after the other members, which may
    // use the home folder.
    velmora::test::ScopedTestHome home;
    velmora::test::FakeConnection connection;
    sampler2::Sampler sampler { false };
    AudioFileCache cache;
    // Declared before the attachment, which is given a reference to the manager and so must not
    // outlive it.
    std::unique_ptr<MappingFileManager> manager;
    std::unique_ptr<SamplerAttachment> attachment;
    int transformed = 0;
};

//==============================================================================
TEST_F (SamplerAttachmentTest, BindsEveryFunctionOnceInThePagesOrder)
{
    start();

    const std::vector<std::string> expected {
        "sampler_getVoices", "sampler_resetMapping", "sampler_getLastSavedState", "sampler_getActiveMappingState",
        "validateAndSetMapping", "sampler_Undo", "sampler_Redo", "sampler_CanRedo", "sampler_CanUndo",
        "sampler_getMappingStateForPath", "sampler_appendMapping", "sampler_getRecentMappings", "sampler_clearRecentMappings",
        "loadMappingFromPath", "loadMapping", "sampler_getVelocityCurve", "sampler_setVelocityCurve",
        "sampler_setPortamentoMode", "sampler_getPortamentoMode", "sampler_getPitchBendRange", "sampler_setPitchBendRange",
        "sampler_getPerNotePitchBendRange", "sampler_setPerNotePitchBendRange", "sampler_setMPEMode", "sampler_getMPEMode",
        "sampler_getMaxRepitch", "sampler_getMTSConnected", "sampler_getTuningMode", "sampler_setTuningMode",
        "sampler_getTuning", "sampler_loadTuning", "sampler_resetTuning", "sampler_getPreloadSize", "sampler_getStreamJobSize",
        "sampler_setPreloadSize", "sampler_setStreamJobSize", "sampler_getForceSync", "sampler_setForceSync",
        "sampler_setInterpolationQuality", "sampler_getInterpolationQuality", "getFileInfo", "getFileVisualizerData",
        "getVisualizerData", "freePointFromFileCache", "freeFileFromFileCache", "sampler_setAmbienceHoldTime",
        "sampler_getAmbienceHoldTime",
    };

    // Comparing whole vectors makes a missing name, an extra one, a repeated one and a changed
    // order all fail. A newly bound function has to be added to the list above at its place.
    EXPECT_EQ (connection.names, expected);
}

//==============================================================================
TEST_F (SamplerAttachmentTest, UndoAndRedoWalkTheEditsEvenBeforeTheEngineHasTakenThem)
{
    struct Step
    {
        const char* action;         // a mapping name to set, "undo" or "redo"
        // Tells whether another step in the same direction remains, not whether this one changed
        // anything. With A and B set, the first undo answers true because A can still be undone;
        // the second reaches "init" and answers false although it did change the mapping.
        Value answer;               // null for a set
        const char* current;
        bool canUndo, canRedo;
    };

    const std::vector<Step> steps {
        { "A",    {},    "A",    true,  false },
        { "B",    {},    "B",    true,  false },
        { "undo", true,  "A",    true,  true },
        { "undo", false, "init", false, true },
        { "undo", false, "init", false, true },     // nothing left: no change
        { "redo", true,  "A",    true,  true },
        { "redo", false, "B",    true,  false },
        { "redo", false, "B",    true,  false },
        { "undo", true,  "A",    true,  true },
        { "C",    {},    "C",    true,  false },    // a new edit drops what was undone
        { "undo", true,  "A",    true,  true },
        { "undo", false, "init", false, true },
    };

    // Settled, each state has reached the engine before the next step; unsettled, the page is
    // faster than the engine, and the history must hold the edits all the same.
    for (const auto settled : { true, false })
    {
        SCOPED_TRACE (settled ? "settled" : "unsettled");
        // A new attachment begins with an empty history, so the second run inherits nothing that
        // the first run had left to redo.
        start();
        // The sampler is shared by both runs, so its mapping is put back to "init" before the
        // steps are counted from there.
        sampler.resetMapping();
        ASSERT_TRUE (settle ([&] { return messageThreadName() == "init"; }));

        for (size_t i = 0; i < steps.size(); ++i)
        {
            const auto& step = steps[i];
            SCOPED_TRACE ("step " + std::to_string (i) + ": " + step.action);
            // As a std::string, so that the comparisons below compare text; two const char
            // pointers would be compared by address.
            const std::string action = step.action;

            if (action == "undo" || action == "redo")
                EXPECT_EQ (connection.call (action == "undo" ? "sampler_Undo" : "sampler_Redo"), step.answer);
            else
                EXPECT_EQ (connection.call ("validateAndSetMapping", { action, namedMapping (action) })["name"], action);

            // Asked before any block is rendered for this step, in both runs, so the answers have
            // to come from what the attachment itself holds.
            EXPECT_EQ (currentName(), step.current);
            EXPECT_EQ (connection.call ("sampler_CanUndo"), step.canUndo);
            EXPECT_EQ (connection.call ("sampler_CanRedo"), step.canRedo);

            if (settled)
            {
                // Only the settled run renders between steps. In the other run all twelve steps
                // are made without a single block in between.
                ASSERT_TRUE (settle ([&] { return messageThreadName() == step.current; }));
            }
        }

        // In the unsettled run the engine meets the whole series of edits here for the first time
        // and has to end on the state of the last step, "init".
        ASSERT_TRUE (settle ([&] { return messageThreadName() == steps.back().current; }));
        EXPECT_FALSE (sampler.getLastSavedMapping().has_value()) << "an edit is not a load";
    }
}

// Edits are of the mapping they were made on. One loaded past the attachment (the library, a
// preset, a host's state) or a reset leaves nothing to undo: undoing would bring the earlier
// mapping back while everything else names the new one.
TEST_F (SamplerAttachmentTest, ALoadFromElsewhereOrAResetLeavesNothingToUndo)
{
    const auto grand = writeMapping ("grand", { 60 });
    const auto upright = writeMapping ("upright", { 62 });
    // Goes to the sampler directly instead of through a page function, so the attachment has to
    // notice for itself that the mapping is no longer the one its history belongs to. A failed
    // assertion leaves only this lambda; the wait for the mapping's name that follows then fails
    // the test.
    const auto loadPastTheAttachment = [&] (const juce::File& file)
    {
        auto mapping = sampler2::FileBackedMapping::load (file);
        ASSERT_TRUE (mapping.has_value());
        sampler.loadMapping (sampler2::MappingLoadRecord (file.getFileNameWithoutExtension().toStdString(), std::move (*mapping), false, false));
    };

    for (const auto reset : { false, true })
    {
        SCOPED_TRACE (reset ? "reset" : "another mapping");
        start();
        loadPastTheAttachment (grand);
        ASSERT_TRUE (settle ([&] { return messageThreadName() == "grand"; }));

        connection.call ("validateAndSetMapping", { "grand, edited", namedMapping ("grand, edited") });
        ASSERT_EQ (connection.call ("sampler_CanUndo"), true);
        // The edit is in the engine before the next load or reset, so the history that must vanish
        // is one that was fully in effect.
        ASSERT_TRUE (settle ([&] { return messageThreadName() == "grand, edited"; }));

        if (reset)
            sampler.resetMapping();
        else
            loadPastTheAttachment (upright);

        // A reset leaves the empty mapping the program starts with, named as it is.
        const std::string expected = reset ? "init" : "upright";
        ASSERT_TRUE (settle ([&] { return messageThreadName() == expected; }));

        EXPECT_EQ (connection.call ("sampler_CanUndo"), false);
        EXPECT_EQ (connection.call ("sampler_Undo"), false);
        // Gives an undo that had wrongly gone through the time to reach the engine, so that the
        // name checked next would show it.
        ASSERT_TRUE (settle ([&] { return true; }));
        EXPECT_EQ (currentName(), expected);

        // Edits of the new mapping are undone as ever.
        connection.call ("validateAndSetMapping", { "edited again", namedMapping ("edited again") });
        // False although the edit is undone: it was the only one since the load or reset, so
        // nothing is left behind it. A history that still held the earlier edit would answer true
        // here.
        EXPECT_EQ (connection.call ("sampler_Undo"), false);
        EXPECT_EQ (currentName(), expected);
    }
}

// Each refused call has to throw and leave three things as they were: the current mapping, the
// undo steps and the redo steps. A reader that changed the state before it had checked everything
// would fail on the name.
TEST_F (SamplerAttachmentTest, AMappingThePageSendsIsReadWholeOrNotAtAll)
{
    start();
    connection.call ("validateAndSetMapping", { "A", namedMapping ("A") });

    // Five thousand arrays inside one another, which is valid JSON. The parser accepts it, so it
    // is the reading of the layers that has to refuse it, without recursing until the stack runs
    // out.
    const auto deep = Value::parse (std::string (5000, '[') + std::string (5000, ']'));

    struct Case
    {
        const char* what;
        Value args;
    };

    // The cases go from the outside in: too few arguments, a wrong type for the mapping, a wrong
    // type for its layers, then a point deep inside that lacks its sound. The last kinds show that
    // the whole tree is checked before the edit counts.
    const std::vector<Case> cases {
        { "no arguments",           Value::array() },
        { "a name only",            Value::parse (R"(["B"])") },
        { "not an object",          Value::parse (R"(["B", 5])") },
        { "layers not an array",    Value::parse (R"(["B", {"layers": "many"}])") },
        { "a point without sound",  Value::parse (R"(["B", {"layers": [{"noteGroups": [{"soundPoints": [{"soundID": 1}]}]}]}])") },
        { "deeply nested layers",   Value::array ({ "B", Value::object ({ { "layers", deep } }) }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_ANY_THROW (connection.call ("validateAndSetMapping", c.args));
        EXPECT_EQ (currentName(), "A");
        EXPECT_EQ (connection.call ("sampler_CanRedo"), false);
        // One step back and one forward end on "A" again with nothing to redo, which is where the
        // next case has to start. Had the refused mapping entered the history, the redo could not
        // lead back to the same place.
        connection.call ("sampler_Undo");
        connection.call ("sampler_Redo");
    }
}

//==============================================================================
TEST_F (SamplerAttachmentTest, LoadsFromAPathRunTheTransformForgetTheHistoryAndReportRealLoadStates)
{
    const auto file = writeMapping ("grand", { 48, 60 });
    start();
    // An edit made first gives the history something to lose; without it the check after the load
    // would hold trivially.
    connection.call ("validateAndSetMapping", { "A", namedMapping ("A") });
    ASSERT_EQ (connection.call ("sampler_CanUndo"), true);

    connection.call ("loadMappingFromPath", { pathOf (file) });
    EXPECT_EQ (connection.call ("sampler_CanUndo"), false);
    // The record is there as soon as the call returns, before any block is rendered, whereas the
    // mapping's name below has to be waited for.
    ASSERT_TRUE (sampler.getLastSavedMapping().has_value());
    EXPECT_EQ (sampler.getLastSavedMapping()->fileBackedMapping.file, file);
    EXPECT_TRUE (sampler.getLastSavedMapping()->job.forceReload);

    ASSERT_TRUE (settle ([&] { return messageThreadName() == "grand"; }));
    const auto state = connection.call ("sampler_getActiveMappingState");
    EXPECT_EQ (state["layers"][0]["layerGainPlaybackDB"], transformedGain);
    EXPECT_EQ (state["mappingPath"], pathOf (file));

    // Once the data is in, every point says so, with its file's format.
    ASSERT_TRUE (settle ([&]
    {
        // Asked anew on every try, since the answer is a snapshot and does not change when a sound
        // finishes loading later.
        const auto points = connection.call ("sampler_getActiveMappingState")["layers"][0]["noteGroups"][0]["soundPoints"];
        return points.size() == 2 && points[0]["loaded"] == true && points[1]["loaded"] == true;
    }));

    const auto point = connection.call ("sampler_getActiveMappingState")["layers"][0]["noteGroups"][0]["soundPoints"][0];
    EXPECT_EQ (point["sourceSampleRate"], 48000.0);
    EXPECT_EQ (point["sourceChannels"], 2);

    // A file read for the page alone has no data behind it.
    const auto read = connection.call ("sampler_getMappingStateForPath", { pathOf (file) });
    EXPECT_EQ (read["layers"][0]["noteGroups"][0]["soundPoints"][0]["loaded"], false);
    // The format comes from loaded data, so it stays 0 here, while the same point of the active
    // mapping above reports 2 channels.
    EXPECT_EQ (read["layers"][0]["noteGroups"][0]["soundPoints"][0]["sourceChannels"], 0);
    EXPECT_FALSE (read.contains ("mappingPath"));
    EXPECT_TRUE (read["layers"][0]["noteGroups"][0]["soundPoints"][0]["soundInfo"].contains ("sourceFileAbsolute"));

    // The last saved state is the mapping as recorded at the load, so it is compared with the
    // sampler's record and not with the active state, which also carries the load states.
    EXPECT_EQ (connection.call ("sampler_getLastSavedState"), sampler.getLastSavedMapping()->fileBackedMapping.getJSON());
}

TEST_F (SamplerAttachmentTest, SoundsWhoseFilesCannotLoadAreToldApartFromLoadingAndLoggedOncePerLoad)
{
    const auto file = writeMapping ("grand", { 48, 60, 72 });
    const auto folder = file.getParentDirectory();
    // Points are numbered from 1 in the order of the notes, so 48, 60 and 72 are sounds 1, 2 and
    // 3. Deleting the file for 60 and spoiling the one for 72 leaves sound 1 good and makes 2 and
    // 3 fail for two different reasons.
    const auto missing = folder.getChildFile ("grand-60.wav");
    const auto notAudio = folder.getChildFile ("grand-72.wav");
    ASSERT_TRUE (missing.deleteFile());
    ASSERT_TRUE (notAudio.replaceWithText ("not a sound"));
    start();

    const auto points = [&] { return connection.call ("sampler_getActiveMappingState")["layers"][0]["noteGroups"][0]["soundPoints"]; };
    const auto loadStates = [&]
    {
        // Two flags make three states: neither set means still loading, the first means the data
        // is there, the second means it will not come. A page that saw only "loaded" could not
        // tell the first from the last.
        std::vector<std::pair<bool, bool>> states;     // loaded, loadFailed

        for (const auto& point : points())
            states.emplace_back (point["loaded"] == true, point["loadFailed"] == true);

        return states;
    };

    const auto log = [&] { return juce::StringArray::fromLines (getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString()); };
    const auto linesNaming = [&] (const juce::File& sample, const char* why)
    {
        // The list is kept in a variable because both iterators have to come from the same array;
        // calling log() once for each would read the file into two arrays.
        const auto lines = log();
        return std::count_if (lines.begin(), lines.end(), [&] (const juce::String& line)
        {
            // A line counts only when it names the sample, the reason and the mapping, so entries
            // about other files or other mappings do not disturb the number.
            return line.contains (sample.getFullPathName()) && line.contains (why) && line.contains (file.getFullPathName());
        });
    };

    const std::vector<std::pair<bool, bool>> partlyMissing { { true, false }, { false, true }, { false, true } };
    connection.call ("loadMappingFromPath", { pathOf (file) });
    ASSERT_TRUE (settle ([&] { return loadStates() == partlyMissing; })) << velmora::toJSON (points());

    // The load events name the failed sounds apart, and only those.
    std::set<int> failed;

    ASSERT_TRUE (pumpUntil ([&]
    {
        // The second argument of the event lists the sounds that failed. They may be spread over
        // several events, and the loop sees old events again on each try, so the IDs are gathered
        // in a set.
        for (const auto& event : connection.getEvents ("window.ui.dataLoaded"))
            for (const auto& id : event.args.at (1))
                failed.insert (id.get<int>());

        return failed.size() >= 2;
    }));

    EXPECT_EQ (failed, (std::set<int> { 2, 3 }));

    // Edits and reloads try the sounds again; the log names each file once for this load.
    connection.call ("validateAndSetMapping", { "", connection.call ("sampler_getActiveMappingState") });
    // A second way to have the sounds tried again, besides the edit above: the pool is told to
    // reload without any new load of the mapping, so no new log lines are due.
    sampler.getMappingManager().getPool().reloadAll();
    ASSERT_TRUE (settle ([&] { return loadStates() == partlyMissing; }));
    // Leaves time for a repeated line to be written. Counting right away could pass simply because
    // the repetition had not arrived yet.
    pumpMessages (100);
    EXPECT_EQ (linesNaming (missing, "is missing"), 1) << log().joinIntoString ("\n");
    EXPECT_EQ (linesNaming (notAudio, "cannot be read"), 1) << log().joinIntoString ("\n");

    // The file copied back loads with the next load of the piano; the one still broken is named again.
    ASSERT_TRUE (velmora::test::writeNoteSine (missing, 60, 0.1));
    connection.call ("loadMappingFromPath", { pathOf (file) });
    const std::vector<std::pair<bool, bool>> oneBroken { { true, false }, { true, false }, { false, true } };
    ASSERT_TRUE (settle ([&] { return loadStates() == oneBroken; })) << velmora::toJSON (points());
    pumpMessages (100);
    // The restored file was named by the first load only, so its count stays at 1. The broken one
    // is named once by each of the two loads, which makes 2.
    EXPECT_EQ (linesNaming (missing, "is missing"), 1);
    EXPECT_EQ (linesNaming (notAudio, "cannot be read"), 2);
}

TEST_F (SamplerAttachmentTest, APianoWithManyMissingFilesDoesNotFloodTheLog)
{
    std::vector<int> notes;

    // Notes 40 to 63 make 24 sounds, well above the 10 lines the log is allowed for one load.
    for (int note = 40; note < 64; ++note)
        notes.push_back (note);

    const auto file = writeMapping ("grand", notes);

    for (const auto note : notes)
        ASSERT_TRUE (file.getParentDirectory().getChildFile ("grand-" + juce::String (note) + ".wav").deleteFile());

    start();
    const auto log = getUserDataFolder().getChildFile ("error-log.txt");
    const auto countLines = [&] (const char* text)
    {
        const auto lines = juce::StringArray::fromLines (log.loadFileAsString());
        return std::count_if (lines.begin(), lines.end(), [&] (const juce::String& line) { return line.contains (text); });
    };

    connection.call ("loadMappingFromPath", { pathOf (file) });
    ASSERT_TRUE (settle ([&]
    {
        const auto points = connection.call ("sampler_getActiveMappingState")["layers"][0]["noteGroups"][0]["soundPoints"];
        // The size is checked first because std::all_of is true for an empty range; without it, an
        // answer without points would end the wait at once.
        return points.size() == notes.size()
               && std::all_of (points.begin(), points.end(), [] (const auto& point) { return point["loadFailed"] == true; });
    }));
    pumpMessages (100);

    // Of 24 missing files 10 are named one by one, and the other 14 share a single closing line.
    EXPECT_EQ (countLines ("is missing"), 10) << log.loadFileAsString();
    EXPECT_EQ (countLines ("more sample files cannot be read"), 1);
}

TEST_F (SamplerAttachmentTest, PathsThatNameNoMappingDoNothing)
{
    const auto loaded = writeMapping ("grand", { 60 });
    // This file exists and has the right extension, but its JSON breaks off, so it gets past the
    // checks on the path and has to be refused by its content.
    const auto notAMapping = home.getFolder().getChildFile ("notes.sm2");
    ASSERT_TRUE (notAMapping.replaceWithText ("{\"layers\": 3"));
    start();
    connection.call ("loadMappingFromPath", { pathOf (loaded) });
    // A snapshot taken after one good load. The list must be the same at the end, so a failed path
    // may neither be added nor push the good one out.
    const auto recent = connection.call ("sampler_getRecentMappings");

    for (const auto& path : { std::string ("relative/grand.sm2"), std::string ("C:\\maps\\grand.sm2"), std::string ("/no/such.sm2"),
                              pathOf (notAMapping), std::string() })
    {
        SCOPED_TRACE (path);

        for (const auto* function : { "loadMappingFromPath", "sampler_appendMapping", "sampler_getMappingStateForPath",
                                      "sampler_loadTuning", "getFileInfo" })
        {
            // An existing file that is no scale is an error there (the tuning test).
            if (juce::String (function) == "sampler_loadTuning" && path == pathOf (notAMapping))
                continue;

            // A path that leads nowhere is answered with null and not with an exception; only a
            // call without the argument throws, as the last line of the test checks.
            EXPECT_EQ (connection.call (function, { path }), Value()) << function;
        }

        EXPECT_EQ (connection.call ("getFileVisualizerData", { path, 0, 0, 100 }), Value());
        EXPECT_EQ (connection.call ("freeFileFromFileCache", { path }), Value());
    }

    EXPECT_EQ (sampler.getLastSavedMapping()->fileBackedMapping.file, loaded);
    EXPECT_EQ (connection.call ("sampler_getRecentMappings"), recent);
    EXPECT_THROW (connection.call ("loadMappingFromPath"), std::out_of_range);
}

// Both files number their sounds from 1, so joining them unchanged would give two sounds the same
// ID. The appended points continue from the state's next ID: 1 and 2 stay, the three new ones
// become 3, 4 and 5, and the next ID moves from 3 to 6.
TEST_F (SamplerAttachmentTest, AppendedPointsAreNumberedOnFromTheStatesNextSoundID)
{
    const auto base = writeMapping ("base", { 48, 60 });
    const auto extra = writeMapping ("extra", { 64, 72, 76 });
    start();
    connection.call ("loadMappingFromPath", { pathOf (base) });
    ASSERT_TRUE (settle ([&] { return messageThreadName() == "base"; }));

    // A page edit of the loaded layer's gain, which the append must keep.
    auto edited = connection.call ("sampler_getActiveMappingState");
    edited["layers"][0]["layerGainPlaybackDB"] = -2.0;
    // The answer is the mapping as it was read, including the next free ID, and that number is the
    // one the append has to continue from.
    const auto validated = connection.call ("validateAndSetMapping", { "", edited });
    const auto next = validated["nextSoundID"].get<int>();
    ASSERT_EQ (soundIDsOf (validated), (std::vector<int> { 1, 2 }));
    ASSERT_EQ (next, 3);

    connection.call ("sampler_appendMapping", { pathOf (extra) });

    // At once, not only once the engine has it.
    const auto appended = connection.call ("sampler_getActiveMappingState");
    EXPECT_EQ (soundIDsOf (appended), (std::vector<int> { 1, 2, next, next + 1, next + 2 }));
    EXPECT_EQ (appended["nextSoundID"], next + 3);
    EXPECT_EQ (appended["name"], "base");
    ASSERT_EQ (appended["layers"].size(), 2u);
    EXPECT_EQ (appended["layers"][0]["layerGainPlaybackDB"], -2.0);
    // The transform runs on the appended layer alone. Had it run on the joined state, the first
    // layer's -2 would have been overwritten with 7 as well.
    EXPECT_EQ (appended["layers"][1]["layerGainPlaybackDB"], transformedGain);
    EXPECT_EQ (connection.call ("sampler_CanUndo"), true) << "the history is not touched";

    ASSERT_TRUE (settle ([&] { return sampler.getMappingManager().getState (false).getNumLayers() == 2; }));
    // The same IDs once more, now that the engine holds the state: taking it over must not number
    // the points again.
    EXPECT_EQ (soundIDsOf (connection.call ("sampler_getActiveMappingState")), (std::vector<int> { 1, 2, 3, 4, 5 }));
}

//==============================================================================
TEST_F (SamplerAttachmentTest, RecentMappingsHoldTheNewestTenOnceEach)
{
    std::vector<juce::File> files;

    for (int i = 0; i < 11; ++i)
        files.push_back (writeMapping ("map" + juce::String (i), { 60 }));

    start();

    // Nothing is rendered between the loads, so the list has to be kept by the calls themselves
    // and not by the arrival of a mapping in the engine.
    for (const auto& file : files)
        connection.call ("loadMappingFromPath", { pathOf (file) });

    connection.call ("loadMappingFromPath", { pathOf (files[4]) });

    Value expected = Value::array();

    // Loading maps 0 to 10 leaves 10 down to 1, as map 0 drops out at the eleventh load. Loading
    // map 4 again moves it to the front instead of adding it twice, so the list still has ten
    // entries and map 1 stays.
    for (const auto index : { 4, 10, 9, 8, 7, 6, 5, 3, 2, 1 })
        expected.push_back ({ { "path", pathOf (files[static_cast<size_t> (index)]) }, { "name", "map" + std::to_string (index) } });

    EXPECT_EQ (connection.call ("sampler_getRecentMappings"), expected);
    EXPECT_EQ (config().getValue ("recentMappings").toStdString(), velmora::toJSON (expected));

    // Another instance reads them back as stored.
    start();
    EXPECT_EQ (connection.call ("sampler_getRecentMappings"), expected);

    connection.call ("sampler_clearRecentMappings");
    EXPECT_EQ (connection.call ("sampler_getRecentMappings"), Value::array());
    EXPECT_EQ (config().getValue ("recentMappings"), "[]");
}

// Every instance in a host stores its whole list under the one settings key: what one instance
// added or cleared must not be overwritten by another's older copy, nor hidden from its page.
TEST_F (SamplerAttachmentTest, RecentMappingsAreSharedByTheInstancesInAHost)
{
    /** Another instance of the piano: its own page and engine, the host's settings. */
    struct Instance
    {
        Instance()
        {
            sampler.prepareToPlay (48000.0, 256, 2);
            attachment = std::make_unique<SamplerAttachment> (&connection, sampler, cache, manager, SamplerAttachment::Transform());
            attachment->addBindings();
        }

        velmora::test::FakeConnection connection;
        sampler2::Sampler sampler { false };
        AudioFileCache cache;
        MappingFileManager manager { juce::StringArray { "piano" } };
        // Declared last and so destroyed first, before the connection, sampler, cache and manager
        // that it refers to.
        std::unique_ptr<SamplerAttachment> attachment;
    };

    // Negative, so it cannot be mistaken for an index into the files; it is tested for before the
    // number is converted to size_t.
    constexpr int clear = -1;
    struct Step { size_t instance; int file; };
    struct Case { const char* what; std::vector<Step> steps; std::vector<int> expected; };

    // Every expected list is newest first. In the last case twelve files are loaded through two
    // instances, six each, and files 1 and 0 fall off the end although the second instance never
    // loaded them itself.
    const std::vector<Case> cases {
        { "each loads its own",                 { { 0, 0 }, { 1, 1 } },                               { 1, 0 } },
        { "three instances",                    { { 0, 0 }, { 1, 1 }, { 2, 2 } },                     { 2, 1, 0 } },
        { "loaded again after another's",       { { 0, 0 }, { 1, 1 }, { 0, 0 } },                     { 0, 1 } },
        { "a cleared list stays cleared",       { { 0, 0 }, { 1, 1 }, { 0, clear }, { 1, 2 } },       { 2 } },
        { "cleared by the other, then loaded",  { { 0, 0 }, { 1, clear }, { 0, 1 } },                 { 1 } },
        { "the newest ten of both",             { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 0, 4 }, { 0, 5 },
                                                  { 1, 6 }, { 1, 7 }, { 1, 8 }, { 1, 9 }, { 1, 10 }, { 1, 11 } },
                                                { 11, 10, 9, 8, 7, 6, 5, 4, 3, 2 } },
    };

    std::vector<juce::File> files;

    for (int i = 0; i < 12; ++i)
        files.push_back (writeMapping ("map" + juce::String (i), { 60 }));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Done before the instances are made, so that none of them begins with the list the
        // previous case left in the settings.
        config().removeValue ("recentMappings");

        std::vector<std::unique_ptr<Instance>> instances;

        // Three are made even where the steps use only two: the idle ones must report the same
        // list as those that changed it.
        for (int i = 0; i < 3; ++i)
            instances.push_back (std::make_unique<Instance>());

        for (const auto& step : c.steps)
        {
            auto& page = instances[step.instance]->connection;

            if (step.file == clear)
                page.call ("sampler_clearRecentMappings");
            else
                page.call ("loadMappingFromPath", { pathOf (files[static_cast<size_t> (step.file)]) });
        }

        Value expected = Value::array();

        for (const auto index : c.expected)
            expected.push_back ({ { "path", pathOf (files[static_cast<size_t> (index)]) }, { "name", "map" + std::to_string (index) } });

        EXPECT_EQ (config().getValue ("recentMappings").toStdString(), velmora::toJSON (expected));

        for (size_t i = 0; i < instances.size(); ++i)
        {
            EXPECT_EQ (instances[i]->connection.call ("sampler_getRecentMappings"), expected) << "instance " << i;
            // The list is also read past the page function, so both ways to it have to agree on
            // what another instance has added or cleared.
            EXPECT_EQ (instances[i]->attachment->getRecentMappings().size(), c.expected.size()) << "instance " << i;
        }
    }
}

TEST_F (SamplerAttachmentTest, StoredRecentListsThatAreNotListsOfMappingsReadAsEmptyOrFiltered)
{
    // Opening brackets only, so it is not valid JSON either. What matters is the depth: a reader
    // that went one call deeper for each bracket could exhaust the stack before it noticed the
    // missing end.
    std::string deep;

    for (int i = 0; i < 100000; ++i)
        deep += "[";

    std::string many = "[";

    for (int i = 0; i < 500; ++i)
        many += (i > 0 ? "," : "") + std::string ("{\"path\":\"/maps/m") + std::to_string (i) + ".sm2\",\"name\":\"m\"}";

    many += "]";

    struct Case
    {
        const char* what;
        // Without a value the key is removed from the settings; with one, the text is stored as it
        // stands, well-formed or not.
        std::optional<std::string> stored;
        size_t entries;
    };

    // Entries are judged one by one: an absolute path is enough to be kept, anything else is
    // dropped without spoiling the rest. No file is written at the kept paths, so a mapping need
    // not exist to stay in the list. Of five hundred usable entries ten remain.
    const std::vector<Case> cases {
        { "nothing stored",         std::nullopt,                                                  0 },
        { "the read default",       std::string ("{}"),                                            0 },
        { "not JSON",               std::string ("[{\"path\": "),                                  0 },
        { "no objects",             std::string ("[1, \"x\", null, []]"),                          0 },
        { "relative and Windows",   std::string ("[{\"path\":\"a.sm2\"},{\"path\":\"C:\\\\a.sm2\"}]"), 0 },
        { "no name",                std::string ("[{\"path\":\"/maps/a.sm2\"}, 7]"),               1 },
        { "deeply nested",          deep,                                                          0 },
        { "five hundred",           many,                                                          10 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The old attachment is gone before the stored text changes, so only the one built by
        // start() meets it.
        attachment.reset();

        if (c.stored.has_value())
            config().setValue ("recentMappings", juce::String::fromUTF8 (c.stored->c_str()));
        else
            config().removeValue ("recentMappings");

        start();
        const auto list = connection.call ("sampler_getRecentMappings");
        EXPECT_EQ (list.size(), c.entries);

        if (c.entries == 1)
        {
            // The entry had no name and is given "init", while the number 7 stored beside it is
            // gone.
            EXPECT_EQ (list[0], Value ({ { "path", "/maps/a.sm2" }, { "name", "init" } }));
        }
    }
}

//==============================================================================
TEST_F (SamplerAttachmentTest, SettingsTakeTheirDefaultsForNullAndStayInBounds)
{
    start();

    struct Case
    {
        const char* setter;
        Value argument;
        const char* getter;
        Value expected;
        const char* storedAs;       // the settings key, or nullptr
    };

    // The rows run in order on one attachment, so each starts from what the rows before it set.
    // Null gives the default, and a number out of range gives the nearest bound: 500 becomes 96
    // and -3 becomes 0. The text "4096" is not taken as a number: the row before left 512, and
    // 10000 shows that the default was set and not that the call was ignored.
    const std::vector<Case> cases {
        { "sampler_setPitchBendRange",        nullptr, "sampler_getPitchBendRange",        2,       "pitchBendRange" },
        { "sampler_setPerNotePitchBendRange", nullptr, "sampler_getPerNotePitchBendRange", 48,      "perNotePitchBendRange" },
        { "sampler_setMPEMode",               nullptr, "sampler_getMPEMode",               true,    "mpeEnabled" },
        { "sampler_setPreloadSize",           nullptr, "sampler_getPreloadSize",           20000,   nullptr },
        { "sampler_setStreamJobSize",         nullptr, "sampler_getStreamJobSize",         10000,   nullptr },
        { "sampler_setAmbienceHoldTime",      nullptr, "sampler_getAmbienceHoldTime",      2.0,     "ambienceHoldTime" },
        { "sampler_setForceSync",             nullptr, "sampler_getForceSync",             false,   nullptr },
        { "sampler_setPortamentoMode",        nullptr, "sampler_getPortamentoMode",        0,       nullptr },
        { "sampler_setTuningMode",            nullptr, "sampler_getTuningMode",            0,       nullptr },
        { "sampler_setInterpolationQuality",  nullptr, "sampler_getInterpolationQuality",  0,       nullptr },

        { "sampler_setPitchBendRange",        500,     "sampler_getPitchBendRange",        96,      "pitchBendRange" },
        { "sampler_setPerNotePitchBendRange", -3,      "sampler_getPerNotePitchBendRange", 0,       "perNotePitchBendRange" },
        { "sampler_setMPEMode",               false,   "sampler_getMPEMode",               false,   "mpeEnabled" },
        { "sampler_setPreloadSize",           1,       "sampler_getPreloadSize",           512,     nullptr },
        { "sampler_setPreloadSize",           1.0e12,  "sampler_getPreloadSize",           1 << 20, nullptr },
        { "sampler_setStreamJobSize",         -5,      "sampler_getStreamJobSize",         512,     nullptr },
        { "sampler_setStreamJobSize",         "4096",  "sampler_getStreamJobSize",         10000,   nullptr },
        { "sampler_setAmbienceHoldTime",      1.0e30,  "sampler_getAmbienceHoldTime",      60.0,    "ambienceHoldTime" },
        { "sampler_setAmbienceHoldTime",      -1,      "sampler_getAmbienceHoldTime",      0.0,     "ambienceHoldTime" },
        // Read back and stored as typed, not as the nearest float (2.299999952316284).
        { "sampler_setAmbienceHoldTime",      2.3,     "sampler_getAmbienceHoldTime",      2.3,     "ambienceHoldTime" },
        { "sampler_setPortamentoMode",        9,       "sampler_getPortamentoMode",        3,       nullptr },
        { "sampler_setTuningMode",            5,       "sampler_getTuningMode",            2,       nullptr },
        { "sampler_setInterpolationQuality",  3,       "sampler_getInterpolationQuality",  3,       nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.setter) + " (" + c.argument.dump() + ")");
        // Setters answer null whether or not they changed the number they were given, so the
        // getter is the only way to see the value that took effect.
        EXPECT_EQ (connection.call (c.setter, { c.argument }), Value());
        EXPECT_EQ (connection.call (c.getter), c.expected);

        if (c.storedAs != nullptr)
        {
            // A JSON boolean is not a number, so true is expected as 1.0 and false as 0.0 when the
            // stored setting is read as a double.
            const auto number = c.expected.is_boolean() ? (c.expected.get<bool>() ? 1.0 : 0.0) : c.expected.get<double>();
            EXPECT_EQ (config().getDoubleValue (c.storedAs), number);
        }

        // A missing argument is an error, unlike a null one, which asks for the default.
        EXPECT_THROW (connection.call (c.setter), std::out_of_range);
    }
}

TEST_F (SamplerAttachmentTest, StoredSettingsAreRestoredAndBrokenOnesIgnored)
{
    // A flat curve at 0.25, which differs from the default, so a restore that did nothing would be
    // noticed.
    const auto curve = Value::parse (R"({"segments":[{"start":{"x":0,"y":0.25},"end":{"x":1,"y":0.25},"control":{"x":0.5,"y":0.25}}]})");

    config().setValue ("maxVoices", 12);
    config().setValue ("ambienceHoldTime", 4.5);
    config().setValue ("velocityCurve", juce::String (velmora::toJSON (curve)));
    config().setValue ("pitchBendRange", 7);
    config().setValue ("perNotePitchBendRange", 24);
    config().setValue ("mpeEnabled", true);
    // Has to follow the lines above, since the new attachment takes over the settings that are
    // stored when it is made.
    start();
    render();

    EXPECT_EQ (sampler.getVoiceCount(), 12);
    EXPECT_FLOAT_EQ (sampler.ambienceHoldTime.load(), 4.5f);
    // Compared after the same way through SegmentCurve and back, not with the parsed text, so that
    // a difference in how numbers or keys are written does not count.
    EXPECT_EQ (connection.call ("sampler_getVelocityCurve"), SegmentCurve::fromValue (curve)->toValue());
    EXPECT_EQ (connection.call ("sampler_getPitchBendRange"), 7);
    EXPECT_EQ (connection.call ("sampler_getPerNotePitchBendRange"), 24);
    EXPECT_EQ (connection.call ("sampler_getMPEMode"), true);

    std::string longCurve = R"({"segments":[)";

    // The loop includes the limit itself and so writes one segment more than is allowed. Each
    // segment is well-formed, which leaves their number as the only reason to refuse the curve.
    for (size_t i = 0; i <= SamplerAttachment::maxCurveSegments; ++i)
        longCurve += (i > 0 ? "," : "") + std::string (R"({"start":{"x":)") + std::to_string (i * 0.001)
                     + R"(,"y":0},"end":{"x":1,"y":1},"control":{"x":0.5,"y":0.5}})";

    longCurve += "]}";

    for (const auto& broken : { std::string ("{\"segments\": "), std::string ("{\"segments\": 3}"), std::string ("[]"), longCurve })
    {
        SCOPED_TRACE (broken.substr (0, 40));
        // The sampler outlives the attachment, so the flat curve restored above would still be
        // set. Starting each round from the default makes any trace of the broken text visible.
        sampler.setVelocityCurve (SegmentCurve::getDefault());
        config().setValue ("velocityCurve", juce::String (broken));
        // Every comparison with a NaN is false except "not equal", so one read from the settings
        // could slip through a check of the bounds.
        config().setValue ("ambienceHoldTime", "nan");
        start();
        EXPECT_EQ (connection.call ("sampler_getVelocityCurve"), SegmentCurve().toValue());
        EXPECT_TRUE (std::isfinite (sampler.ambienceHoldTime.load()));
    }
}

TEST_F (SamplerAttachmentTest, AVelocityCurveFromThePageIsStoredAndAnnouncedOnce)
{
    start();
    const auto curve = Value::parse (R"({"segments":[{"start":{"x":0,"y":0},"end":{"x":1,"y":1},"control":{"x":0.9,"y":0.1}}]})");
    const auto stored = SegmentCurve::fromValue (curve)->toValue();

    connection.call ("sampler_setVelocityCurve", { curve });
    // Sent again unchanged, to show that the page is not told twice about the same curve.
    connection.call ("sampler_setVelocityCurve", { curve });
    EXPECT_EQ (connection.call ("sampler_getVelocityCurve"), stored);
    EXPECT_EQ (config().getValue ("velocityCurve").toStdString(), velmora::toJSON (stored));

    ASSERT_TRUE (pumpUntil ([&] { return ! connection.getEvents ("window.ui.velocityCurveUpdated").empty(); }));
    // The first event has arrived by now; the extra time lets a second one show up before the
    // events are counted.
    pumpMessages (50);
    const auto events = connection.getEvents ("window.ui.velocityCurveUpdated");
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].args, std::vector<Value> { stored });

    // Wrong at three depths: the value itself, its list of segments and the content of one
    // segment. Each has to throw with the stored curve still in force.
    for (const auto& bad : { Value (5), Value::parse (R"({"segments": "none"})"), Value::parse (R"({"segments": [{"start": 1}]})") })
    {
        SCOPED_TRACE (bad.dump());
        EXPECT_ANY_THROW (connection.call ("sampler_setVelocityCurve", { bad }));
        EXPECT_EQ (connection.call ("sampler_getVelocityCurve"), stored);
    }
}

//==============================================================================
TEST_F (SamplerAttachmentTest, TuningThroughThePageFunctions)
{
    start();
    const auto scale = home.getFolder().getChildFile ("five.scl");
    ASSERT_TRUE (scale.replaceWithText (sampler2::test::equalScaleText (5, "five equal steps")));
    auto& tuning = sampler.getTuningManager();

    connection.call ("sampler_loadTuning", { pathOf (scale) });
    // Loading a scale switches the tuning mode to 2 as well, without the page asking for it.
    ASSERT_TRUE (settle ([&] { return connection.call ("sampler_getTuningMode") == 2; }));
    ASSERT_TRUE (pumpUntil ([&] { return ! connection.getEvents ("window.ui.onTuningLoaded").empty(); }));

    // The name is that of the file, "five", and the description is the one written inside it. The
    // keyboard mapping was not loaded and keeps the name "default".
    EXPECT_EQ (connection.call ("sampler_getTuning"),
               Value ({ { "scale", { { "name", "five" }, { "description", "five equal steps" } } }, { "mapping", { { "name", "default" } } } }));

    // Note 61 is the scale's first step above 60: 240 cents, 1.4 semitones above its own pitch.
    EXPECT_NEAR (tuning.getNoteOffset (61, 1), 1.4, 1.0e-9);

    // A file chosen that is no scale is answered with the reason; the tuning stays.
    const auto broken = home.getFolder().getChildFile ("broken.scl");
    ASSERT_TRUE (broken.replaceWithText ("broken\n 3\n 100.0\n bad\n"));
    EXPECT_NE (connection.errorOf ("sampler_loadTuning", { pathOf (broken) }).find ("is not a pitch"), std::string::npos);
    ASSERT_TRUE (settle ([&] { return true; }));
    // There is no event to wait for when nothing changes, so time is allowed for a wrong
    // replacement to happen before the name is checked.
    velmora::test::pumpMessages (250);
    EXPECT_EQ (connection.call ("sampler_getTuning")["scale"]["name"], "five");

    // Choosing the mode it already has still tells the page.
    connection.clearEvents();
    connection.call ("sampler_setTuningMode", { 2 });
    ASSERT_TRUE (pumpUntil ([&] { return connection.getEvents ("window.ui.onTuningLoaded").size() == 1; }));

    connection.call ("sampler_resetTuning");
    ASSERT_TRUE (settle ([&] { return connection.call ("sampler_getTuning")["scale"]["name"] == "default"; }));
    // A reset puts the default scale back but leaves the mode as it was, so note 61 is again at
    // its own pitch because of the scale and not because tuning was switched off.
    EXPECT_EQ (connection.call ("sampler_getTuningMode"), 2);
    EXPECT_NEAR (tuning.getNoteOffset (61, 1), 0.0, 1.0e-9);
}

TEST_F (SamplerAttachmentTest, ATuningObjectReadsAsTheScaleItCarries)
{
    struct Case
    {
        const char* what;
        Value object;
        // Two names that can differ: the first belongs to the state, the second to the scale table
        // inside it. Without usable text the state is called "default" while the table keeps the
        // name the object gave, as with "x".
        std::string scaleName, tableName;
        int numTones;
    };

    // No case throws; whatever cannot be read ends in twelve tones. Text one byte over the limit
    // is treated like the row without scale text, so its state is "default", whereas malformed
    // text of an allowed length keeps its name, "broken", for both.
    const std::vector<Case> cases {
        { "a scale",            { { "scalaData", sampler2::test::equalScaleText (7, "seven") }, { "scaleName", "seven" } }, "seven",   "seven", 7 },
        { "no scale text",      { { "scalaData", "" }, { "scaleName", "x" } },                                              "default", "x",     12 },
        { "nothing",            Value::object(),                                                                            "default", "default", 12 },
        { "malformed text",     { { "scalaData", "! only a comment\n" }, { "scaleName", "broken" } },                      "broken",  "broken", 12 },
        { "not an object",      Value::array ({ 1, 2 }),                                                                    "default", "default", 12 },
        { "text far too long",  { { "scalaData", std::string (TuningStateValue::maxScalaTextBytes + 1, '!') }, { "scaleName", "big" } }, "default", "big", 12 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto state = TuningStateValue::fromValue (c.object);
        EXPECT_EQ (state.scaleName, c.scaleName);
        EXPECT_EQ (state.tuning.getScale().name, c.tableName);
        EXPECT_EQ (state.tuning.getScale().getNumTones(), c.numTones);
    }

    const sampler2::TuningState seven (sampler2::test::equalScaleText (7, "seven"), "seven");
    EXPECT_EQ (TuningStateValue::toValue (seven), Value ({ { "scalaData", seven.scalaData }, { "scaleName", "seven" } }));
    // Reading back what was written has to give the same scale text, so that a tuning survives
    // being stored and loaded.
    EXPECT_EQ (TuningStateValue::fromValue (TuningStateValue::toValue (seven)).scalaData, seven.scalaData);
}

//==============================================================================
TEST_F (SamplerAttachmentTest, ALegacySetIsConvertedThenLoadedAndOpeningItAgainLoadsTheSameConversion)
{
    const auto folder = home.getFolder().getChildFile ("legacy");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    // The 0.2 seconds are 9600 samples at 48000 Hz, which is where the one sound in the set below
    // ends.
    ASSERT_TRUE (velmora::test::writeNoteSine (folder.getChildFile ("tone.wav"), 60, 0.2));
    const auto setFile = folder.getChildFile ("grand.vlmr");
    ASSERT_TRUE (setFile.replaceWithText (R"(<set name="Grand" monolithpath="tone.wav"><layer trigger="Note On"><sounds>)"
                                          R"(<sound monolithStartSample="0" monolithEndSample="9600" endSample="9600" usingMonolith="1" rootMidiNote="60">)"
                                          R"(<point noteVel="60|100"/></sound></sounds></layer></set>)"));
    // The conversion is expected beside the set, under the same name with the other extension.
    const auto converted = setFile.withFileExtension ("sm2");

    // The record as well as the name: after a reset the old name stays until the next load.
    const auto conversionIsLoaded = [&]
    {
        const auto& record = sampler.getLastSavedMapping();
        return record.has_value() && record->fileBackedMapping.file == converted && messageThreadName() == "Grand";
    };

    start();
    connection.call ("validateAndSetMapping", { "A", namedMapping ("A") });
    connection.call ("loadMappingFromPath", { pathOf (setFile) });
    // The history is gone as soon as the call returns, before the wait for the conversion, so an
    // undo in between cannot bring "A" back.
    EXPECT_EQ (connection.call ("sampler_CanUndo"), false);

    ASSERT_TRUE (settle (conversionIsLoaded));
    EXPECT_TRUE (sampler.getLastSavedMapping()->job.forceReload);
    // The gain shows that the transform runs on a converted set just as on a mapping that is
    // loaded directly.
    EXPECT_EQ (sampler.getMappingManager().getState (false).getLayer (0).layerGainPlaybackDB, transformedGain);
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto events = connection.getEvents ("window.ui.mappingUpdated");
        return ! events.empty() && events.back().args == std::vector<Value> { "", pathOf (converted) };
    }));

    // Another instance, with its own converter, opens the same set.
    const auto convertedText = converted.loadFileAsString();
    // Clears the record of the first load, so the condition is false again and the next wait can
    // be met only by the second load.
    sampler.resetMapping();
    start();
    connection.call ("loadMappingFromPath", { pathOf (setFile) });
    ASSERT_TRUE (settle (conversionIsLoaded));
    // Opening the set again has to leave the text of the conversion as it was.
    EXPECT_EQ (converted.loadFileAsString(), convertedText);
}

//==============================================================================
TEST_F (SamplerAttachmentTest, EventsComeOncePerTickWithTheNewestNews)
{
    const auto file = writeMapping ("grand", { 48, 60, 72 });
    start();

    // Three edits taken in one block: the page hears of the last.
    for (const auto* name : { "A", "B", "C" })
        connection.call ("validateAndSetMapping", { name, namedMapping (name) });

    // Makes all three requests ready before the block, so that the single render below takes them
    // together. Blocks rendered in between could take them one at a time and lead to more than one
    // event.
    sampler.getMappingManager().getLoader().prepareRequests();
    render();
    ASSERT_TRUE (settle ([&] { return messageThreadName() == "C"; }));
    // Time for the event to be sent, and for a surplus one to follow it; only then does a count of
    // one mean something.
    pumpMessages (60);
    auto updates = connection.getEvents ("window.ui.mappingUpdated");
    ASSERT_EQ (updates.size(), 1u);
    EXPECT_EQ (updates[0].args, std::vector<Value> { "C" });

    // A load names its file; every point's data is announced.
    connection.clearEvents();
    connection.call ("loadMappingFromPath", { pathOf (file) });
    ASSERT_TRUE (settle ([&] { return messageThreadName() == "grand"; }));
    std::set<int> announced;

    ASSERT_TRUE (pumpUntil ([&]
    {
        // The first argument lists the sounds whose data has arrived. They may come in several
        // events, so they are gathered in a set until all three have been named.
        for (const auto& event : connection.getEvents ("window.ui.dataLoaded"))
            for (const auto& id : event.args.at (0))
                announced.insert (id.get<int>());

        return announced.size() >= 3;
    }));

    EXPECT_EQ (announced, (std::set<int> { 1, 2, 3 }));

    // Looks at the last event only, since updates about earlier states may come before the
    // expected one.
    const auto lastUpdateIs = [&] (const std::vector<Value>& args)
    {
        return pumpUntil ([&]
        {
            const auto events = connection.getEvents ("window.ui.mappingUpdated");
            return ! events.empty() && events.back().args == args;
        });
    };

    EXPECT_TRUE (lastUpdateIs ({ "", pathOf (file) }));

    // A reset forgets the file.
    connection.call ("sampler_resetMapping");
    EXPECT_TRUE (lastUpdateIs ({ "" }));
}

//==============================================================================
TEST_F (SamplerAttachmentTest, WaveformsOfPointsAndFiles)
{
    const auto file = writeMapping ("grand", { 60, 72 });
    const auto wav = file.getSiblingFile ("grand-60.wav");
    start();
    connection.call ("loadMappingFromPath", { pathOf (file) });
    ASSERT_TRUE (settle ([&] { return messageThreadName() == "grand"; }));

    // Point 1 is note 60, so its file is "grand-60.wav". Start and end both 0 ask for the whole
    // sound: 4800 samples are drawn as 100 columns, and the first column holds one value for each
    // of the 2 channels.
    const auto region = connection.call ("getVisualizerData", { 1, 0, 0, 100 });
    EXPECT_EQ (region["bufferSize"], 4800);
    EXPECT_EQ (region["min"].size(), 100u);
    EXPECT_EQ (region["min"][0].size(), 2u);
    EXPECT_EQ (region["micro"], false);
    EXPECT_TRUE (cache.isCached (wav, 0, 4800));

    // Ten samples cannot fill 100 columns, so the answer has one column per sample and says so
    // with "micro". The reported buffer size stays that of the whole sound, not of the part shown.
    const auto part = connection.call ("getVisualizerData", { 1, 1000, 1010, 100 });
    EXPECT_EQ (part["micro"], true);
    EXPECT_EQ (part["min"].size(), 10u);
    EXPECT_EQ (part["bufferSize"], 4800);

    // An unknown point and a column count of zero or less are answered with null, while an
    // excessive count or a missing argument throws, as the next checks show.
    for (const auto& args : { Value ({ 99, 0, 0, 100 }), Value ({ 1, 0, 0, 0 }), Value ({ 1, 0, 0, -4 }) })
        EXPECT_EQ (connection.call ("getVisualizerData", args), Value()) << args.dump();

    EXPECT_THROW (connection.call ("getVisualizerData", { 1, 0, 0, 100000 }), std::invalid_argument);
    EXPECT_THROW (connection.call ("getVisualizerData", { 1, 0, 0 }), std::out_of_range);

    connection.call ("freePointFromFileCache", { 1 });
    EXPECT_FALSE (cache.isCached (wav, 0, 4800));

    const auto info = connection.call ("getFileInfo", { pathOf (wav) });
    EXPECT_EQ (info["length"], 4800);
    EXPECT_EQ (info["filename"], "grand-60");
    EXPECT_GT (info["maxSample"].get<float>(), 0.4f);

    const auto whole = connection.call ("getFileVisualizerData", { pathOf (wav), 0, 0, 50 });
    EXPECT_EQ (whole["min"].size(), 50u);
    // The last two arguments name a region, here 1000 samples long, and the part to show is given
    // in positions of the file, not of the region: 2000 to 2010 are its first ten samples.
    const auto inRegion = connection.call ("getFileVisualizerData", { pathOf (wav), 2000, 2010, 50, 2000, 3000 });
    EXPECT_EQ (inRegion["bufferSize"], 1000);
    EXPECT_EQ (inRegion["min"].size(), 10u);
    EXPECT_EQ (connection.call ("getFileVisualizerData", { pathOf (wav), 0, 0, 0 }), Value());

    // With a region the entry of that region goes; with the path alone every one of the file.
    connection.call ("freeFileFromFileCache", { pathOf (wav), 2000, 3000 });
    EXPECT_FALSE (cache.isCached (wav, 2000, 3000));
    // The entry for the whole file is kept under 0 and 0, as it was asked for above. It must
    // survive when only the region from 2000 to 3000 is freed.
    EXPECT_TRUE (cache.isCached (wav, 0, 0));
    connection.call ("freeFileFromFileCache", { pathOf (wav) });
    EXPECT_EQ (cache.getNumEntries(), 0u);
}

} // namespace

namespace
{
// As the product loads: sounds on the loading thread, while the page picks another piano or
// resets. A sound's load tells its listeners holding its own lock, and clearing the pool for a
// forced reload took the pool's lock before that one: the two threads waited on each other.
TEST (SamplerAttachmentLoading, PickingAnotherPianoOrResettingWhileSoundsLoadNeverHangs)
{
    velmora::test::ScopedTestHome home;
    velmora::test::FakeConnection connection;
    // Unlike the fixture, this passes true: the sounds have to load on their own thread for the
    // two threads to meet at all.
    sampler2::Sampler sampler { true };
    sampler.prepareToPlay (48000.0, 256, 2);
    AudioFileCache cache;
    MappingFileManager manager (juce::StringArray { "piano" });
    // Declared after everything it refers to, so it is destroyed before the sampler, cache and
    // manager.
    SamplerAttachment attachment (&connection, sampler, cache, manager, {});
    attachment.addBindings();

    std::vector<int> notes;

    // Notes 21 to 108 give 88 sounds per mapping, enough that the next pick is likely to come
    // while many are still loading. Each is only 0.05 seconds long to keep the files small.
    for (int n = 21; n <= 108; ++n)
        notes.push_back (n);

    const auto folder = home.getFolder().getChildFile ("maps");
    const auto grand = velmora::test::writeSineMapping (folder, "grand", notes, "grand", 0.05);
    const auto upright = velmora::test::writeSineMapping (folder, "upright", notes, "upright", 0.05);

    // A hang would stop the whole run: the watchdog ends it with a failure instead.
    std::atomic<int> progress { 0 };
    std::atomic<bool> done { false };
    std::thread watchdog ([&]
    {
        // Polls every 100 ms and counts how often in a row the round has not moved; above 100,
        // after about ten seconds without progress, the run is ended. Starting "last" at -1 makes
        // the first poll count as movement.
        for (int last = -1, still = 0; ! done.load(); std::this_thread::sleep_for (std::chrono::milliseconds (100)))
        {
            const auto now = progress.load();
            still = now == last ? still + 1 : 0;
            last = now;

            if (still > 100)
            {
                std::fprintf (stderr, "loading hung at round %d\n", now);
                // Ends the process without running destructors or exit handlers, which might
                // themselves wait for the threads that are stuck.
                std::_Exit (1);
            }
        }
    });

    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    // The fixed seed gives the same series of pauses in every run.
    juce::Random random (1);

    for (int i = 0; i < 120; ++i)
    {
        connection.call ("loadMappingFromPath", { pathOf (grand) });
        sampler.processBlock (block, midi);
        // From 0 to just under 3 ms, so that the switch below falls at different moments of the
        // loading from round to round.
        std::this_thread::sleep_for (std::chrono::microseconds (random.nextInt (3000)));
        // Even rounds pick the other piano and odd rounds reset, 60 of each, so both ways of
        // dropping sounds that are still loading are tried.
        connection.call (i % 2 == 0 ? "loadMappingFromPath" : "sampler_resetMapping",
                         i % 2 == 0 ? Value::array ({ pathOf (upright) }) : Value::array());
        sampler.processBlock (block, midi);
        pumpMessages (1);
        // Counted only after both calls have returned, so a round that gets stuck in either leaves
        // the number unchanged for the watchdog to see.
        progress = i + 1;
    }

    // Set before the join, as the watchdog leaves its loop only on this flag. Destroying a
    // std::thread that was not joined would terminate the program.
    done = true;
    watchdog.join();
}
} // namespace
