/*
 * Tests how a sampler mapping is written to JSON and read back: member names and their order,
 * values that survive the trip, and errors that say where a bad file went wrong. The fixture
 * builds one detailed state, which several tests turn into text and read again. The mapping file's
 * path goes in on both sides, because sound files are also stored relative to its folder. Failures
 * go through FileBackedMapping::load, which returns no value and fills in an error text. The last
 * test leaves JSON aside and checks the order in which sound points are visited and transformed.
 */
#include "sampler/FileBackedMapping.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace sampler2;
using velmora::Value;

// Lists the member names in the order the object yields them, so a comparison with a fixed list
// checks order as well as presence: a missing, extra or moved member fails.
std::vector<std::string> keysOf (const Value& object)
{
    std::vector<std::string> keys;

    for (const auto& item : object.items())
        keys.push_back (item.key());

    return keys;
}

//==============================================================================
class MappingJSON : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = home.getFolder();
        mappingFile = folder.getChildFile ("grand.sm2");
        soundFile = folder.getChildFile ("sounds/C4.wav");
        // Both files are created empty. create() also makes the missing "sounds" folder, and the
        // tests here need only the path of C4.wav, not any audio in it.
        ASSERT_TRUE (mappingFile.create().wasOk());
        ASSERT_TRUE (soundFile.create().wasOk());
    }

    // Builds the state the tests compare against. Its numbers are values a float holds exactly,
    // such as 0.625 = 5 / 8, so they can be compared with EXPECT_EQ after a trip through text. The
    // exception is the curve's control point, 0.2 and 0.8, and the curve is compared as JSON.
    MappingState makeState() const
    {
        SoundInfo info;
        info.file = soundFile;
        info.sourceStartSample = 10;
        info.sourceEndSample = 90000;
        info.playbackStartSample = 20;
        info.playbackEndSample = 80000;
        info.playbackOffset = 30;
        info.loopStartSample = 40000;
        info.loopEndSample = 70000;
        info.loopCrossfadeSamples = 1000;
        info.maxSample = 0.75f;
        info.rms = 0.25f;
        info.detectedPitchHz = 261.5f;
        info.detuneSemitones = -0.5f;
        info.startOffsetTimeSeconds = 0.125f;
        info.reverse = true;
        info.isMorph = true;
        info.loopMode = 1;

        SoundPoint point (17, info);
        point.pointMidiNote = 61;
        point.pointVelocity = 0.625f;
        point.playbackLevelDb = -3.5f;
        point.shouldRepitch = false;
        point.detuneCents = 12.5f;
        point.velocityThreshold = 0.25f;

        Layer layer ("Hammers", "#102030");
        layer.visible = false;
        layer.type = static_cast<int> (LayerType::noteOff);
        layer.maxNoteOnTime = 2.5f;
        layer.adsr = { 0.5f, 0.25f, 0.75f, 1.5f };
        layer.groupMode = 1;
        layer.repitch = false;
        layer.useNoteOnVelocity = false;
        layer.layerGainDB = -6.0f;
        layer.layerGainPlaybackDB = 3.0f;
        layer.minVelocityThreshold = 0.125f;
        layer.ignoreSustain = false;
        layer.retriggerMode = 2;
        // withNoteGroups returns the changed layer, so its result has to be assigned. One group is
        // hidden and has a point, the other is empty and visible, so that a swapped or dropped
        // group shows.
        layer = layer.withNoteGroups ({ LayerNoteGroup ({ point }, false), LayerNoteGroup() });

        MappingState state ({ layer, Layer ("Body", "#ffffff") }, "Grand");
        state.nextSoundID = 18;
        state.gainDB = -1.5f;
        state.velocityCurve = SegmentCurve::fromValue (Value::parse (R"({"segments": [
            {"start": {"x": 0, "y": 0}, "end": {"x": 1, "y": 1}, "control": {"x": 0.2, "y": 0.8}}]})"));
        return state;
    }

    velmora::test::ScopedTestHome home;
    juce::File folder, mappingFile, soundFile;
};

TEST_F (MappingJSON, WritesEveryMemberInOrder)
{
    const auto json = makeState().toJSON ({ true, mappingFile, true });

    EXPECT_EQ (keysOf (json), (std::vector<std::string> { "layers", "name", "nextSoundID", "velocityCurve", "gainDB", "mappingPath" }));
    EXPECT_EQ (json["mappingPath"], mappingFile.getFullPathName().toStdString());

    const auto& layer = json["layers"][0];
    EXPECT_EQ (keysOf (layer), (std::vector<std::string> { "name", "type", "color", "visible", "maxNoteOnTime", "adsr", "groupMode",
                                                          "retriggerMode", "repitch", "layerGainDB", "layerGainPlaybackDB",
                                                          "useNoteOnVelocity", "minVelocityThreshold", "ignoreSustain", "noteGroups" }));
    EXPECT_EQ (keysOf (layer["adsr"]), (std::vector<std::string> { "attack", "decay", "sustain", "release" }));
    EXPECT_EQ (keysOf (layer["noteGroups"][0]), (std::vector<std::string> { "soundPoints", "visible" }));

    const auto& point = layer["noteGroups"][0]["soundPoints"][0];
    EXPECT_EQ (keysOf (point), (std::vector<std::string> { "playbackLevelDb", "pointVelocity", "shouldRepitch", "detuneCents",
                                                          "pointMidiNote", "velocityThreshold", "soundInfo", "soundID",
                                                          "loaded", "sourceSampleRate", "sourceChannels", "loadFailed" }));
    EXPECT_EQ (keysOf (point["soundInfo"]), (std::vector<std::string> {
                   "detectedPitchHz", "sourceStartSample", "sourceEndSample", "playbackOffset", "playbackStartSample",
                   "playbackEndSample", "loopStartSample", "loopEndSample", "loopCrossfadeSamples", "loopMode", "maxSample",
                   "rms", "startOffsetTimeSeconds", "reverse", "detuneSemitones", "isMorph", "sourceFileAbsolute",
                   "sourceFileRelative" }));
    EXPECT_EQ (point["soundInfo"]["sourceFileRelative"], "sounds/C4.wav");

    // With default options the mapping's path and the load state of the points are left out.
    const auto plain = makeState().toJSON ({});
    EXPECT_FALSE (plain.contains ("mappingPath"));
    EXPECT_FALSE (plain["layers"][0]["noteGroups"][0]["soundPoints"][0].contains ("loaded"));
}

TEST_F (MappingJSON, RoundTripKeepsEveryMember)
{
    const auto original = makeState();
    // Goes through real text, not just the JSON object, so number formatting and parsing are part
    // of the test. Writing and reading get the same mappingFile, the one the relative sound path
    // refers to.
    const auto text = velmora::toJSON (original.toJSON ({ false, mappingFile, false }));
    const auto read = MappingState::fromJSON (velmora::parseJSON (text), mappingFile);

    EXPECT_EQ (read.getName(), "Grand");
    EXPECT_EQ (read.nextSoundID, 18);
    EXPECT_EQ (read.gainDB, -1.5f);
    EXPECT_EQ (read.velocityCurve->toValue(), original.velocityCurve->toValue());
    ASSERT_EQ (read.getNumLayers(), 2);
    EXPECT_EQ (read.getLayer (1).getName(), "Body");

    // From here a is the layer that was written and b the one read back; p and q, then i and j,
    // follow the same order. Comparing member by member tells which one was lost.
    const auto& a = original.getLayer (0);
    const auto& b = read.getLayer (0);
    EXPECT_EQ (b.getName(), a.getName());
    EXPECT_EQ (b.getColor(), a.getColor());
    EXPECT_EQ (b.visible, a.visible);
    EXPECT_EQ (b.type, a.type);
    EXPECT_EQ (b.maxNoteOnTime, a.maxNoteOnTime);
    EXPECT_EQ (b.adsr.attack, a.adsr.attack);
    EXPECT_EQ (b.adsr.decay, a.adsr.decay);
    EXPECT_EQ (b.adsr.sustain, a.adsr.sustain);
    EXPECT_EQ (b.adsr.release, a.adsr.release);
    EXPECT_EQ (b.groupMode, a.groupMode);
    EXPECT_EQ (b.repitch, a.repitch);
    EXPECT_EQ (b.useNoteOnVelocity, a.useNoteOnVelocity);
    EXPECT_EQ (b.layerGainDB, a.layerGainDB);
    EXPECT_EQ (b.layerGainPlaybackDB, a.layerGainPlaybackDB);
    EXPECT_EQ (b.minVelocityThreshold, a.minVelocityThreshold);
    EXPECT_EQ (b.ignoreSustain, a.ignoreSustain);
    EXPECT_EQ (b.retriggerMode, a.retriggerMode);
    ASSERT_EQ (b.getNumNoteGroups(), 2);
    // The hidden group must stay first and the empty one must not be dropped, or the point below
    // would be looked up in the wrong group.
    EXPECT_FALSE (b.getNoteGroup (0).visible);
    EXPECT_TRUE (b.getNoteGroup (1).visible);
    ASSERT_EQ (b.getNoteGroup (0).getNumSoundPoints(), 1);

    const auto& p = a.getNoteGroup (0).getSoundPoint (0);
    const auto& q = b.getNoteGroup (0).getSoundPoint (0);
    EXPECT_EQ (q.soundID, p.soundID);
    EXPECT_EQ (q.pointMidiNote, p.pointMidiNote);
    EXPECT_EQ (q.pointVelocity, p.pointVelocity);
    EXPECT_EQ (q.playbackLevelDb, p.playbackLevelDb);
    EXPECT_EQ (q.shouldRepitch, p.shouldRepitch);
    EXPECT_EQ (q.detuneCents, p.detuneCents);
    EXPECT_EQ (q.velocityThreshold, p.velocityThreshold);

    const auto& i = p.getSoundInfo();
    const auto& j = q.getSoundInfo();
    EXPECT_EQ (j, i);
    EXPECT_EQ (j.file, soundFile);
    EXPECT_EQ (j.loopCrossfadeSamples, i.loopCrossfadeSamples);
    EXPECT_EQ (j.detectedPitchHz, i.detectedPitchHz);
    EXPECT_EQ (j.detuneSemitones, i.detuneSemitones);
    EXPECT_EQ (j.startOffsetTimeSeconds, i.startOffsetTimeSeconds);
    EXPECT_EQ (j.reverse, i.reverse);
    EXPECT_EQ (j.isMorph, i.isMorph);
}

TEST_F (MappingJSON, LoadFailuresNameWhatWasWrong)
{
    struct Case { const char* what; const char* text; const char* messagePart; };

    // Places in the messages count from 0: in the bad layer case the valid object is layer 0 and
    // the number 3 is layer 1. Nested errors put the outer place first, from layer to note group
    // to sound point.
    const std::vector<Case> cases {
        { "empty file",              "",                                                    "empty" },
        { "whitespace only",         " \r\n\t ",                                             "not valid JSON" },
        { "not JSON",                "layers = 3",                                           "not valid JSON" },
        { "array at the top",        "[]",                                                   "not a JSON object" },
        { "layers not an array",     R"({"layers": {}})",                                    "\"layers\" is not an array" },
        { "bad layer",               R"({"layers": [{"name": "ok"}, 3]})",                   "layer 1: not an object" },
        { "bad note groups",         R"({"layers": [{"noteGroups": 1}]})",                   "layer 0: \"noteGroups\" is not an array" },
        { "bad adsr",                R"({"layers": [{"adsr": []}]})",                        "layer 0: \"adsr\" is not an object" },
        { "point without soundInfo", R"({"layers": [{"noteGroups": [{"soundPoints": [{}]}]}]})",
                                     "layer 0: note group 0: sound point 0: \"soundInfo\" is missing" },
        { "bad velocity curve",      R"({"velocityCurve": 5})",                              "\"velocityCurve\"" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (mappingFile.replaceWithText (c.text));
        std::string error;
        EXPECT_FALSE (FileBackedMapping::load (mappingFile, &error).has_value());
        EXPECT_NE (error.find (c.messagePart), std::string::npos) << error;
        EXPECT_NE (error.find ("grand.sm2"), std::string::npos) << error;
    }

    std::string error;
    EXPECT_FALSE (FileBackedMapping::load (folder.getChildFile ("missing.sm2"), &error).has_value());
    EXPECT_NE (error.find ("does not exist"), std::string::npos) << error;
    // A folder is refused as well, and the error argument may be left out.
    EXPECT_FALSE (FileBackedMapping::load (folder).has_value());
}

TEST_F (MappingJSON, HostileFilesAreRefusedWithTheirReason)
{
    // Made once, before the loop deletes the file; the truncated case writes the first half of
    // this text.
    const auto complete = velmora::toJSON (makeState().toJSON ({ false, mappingFile, false }));

    struct Case { const char* what; std::function<void()> write; const char* messagePart; };

    // The writers run later, one in each pass of the loop, and capture by reference, so complete
    // has to outlive them.
    const std::vector<Case> cases {
        { "a name 200,000 levels deep", [&] { mappingFile.replaceWithText (R"({"name": )" + std::string (200000, '[') + std::string (200000, ']') + "}"); },
                                        "not valid JSON: arrays and objects nest deeper than 64 levels" },
        { "truncated",                  [&] { mappingFile.replaceWithText (complete.substr (0, complete.size() / 2)); },
                                        "not valid JSON" },
        { "larger than the limit",      [&]
                                        {
                                            // resize_file needs an existing file. The limit,
                                            // 67108864, is 64 * 1024 * 1024, and one byte more is
                                            // the smallest size beyond it. Growing the file this
                                            // way spares the test from building that much data.
                                            ASSERT_TRUE (mappingFile.create().wasOk());
                                            std::filesystem::resize_file (mappingFile.getFullPathName().toStdString(), FileBackedMapping::maximumFileSize + 1);
                                        },
                                        "larger than 67108864 bytes" },
        { "endless",                    [&] { ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (mappingFile, false)); },
                                        "larger than 67108864 bytes" },
    };

    // In the endless case the link leads to a device that reports a size of 0 but yields bytes
    // without end, so the limit has to hold while reading and not only for the size asked
    // beforehand.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Frees the path first: the link is created without overwriting, so it would fail if the
        // file were still there.
        mappingFile.deleteFile();
        c.write();

        std::string error;
        EXPECT_FALSE (FileBackedMapping::load (mappingFile, &error).has_value());
        EXPECT_NE (error.find (c.messagePart), std::string::npos) << error;
        EXPECT_NE (error.find ("grand.sm2"), std::string::npos) << error;
    }
}

TEST_F (MappingJSON, LoadReadsAFileWrittenWithWindowsLineEnds)
{
    const auto text = velmora::toJSON (makeState().toJSON ({ false, mappingFile, false }));
    // The last argument turns line ends into "\r\n", and the added one makes sure that there is at
    // least one, even if the JSON is a single line.
    ASSERT_TRUE (mappingFile.replaceWithText (juce::String (text) + "\r\n", false, false, "\r\n"));

    const auto mapping = FileBackedMapping::load (mappingFile);
    ASSERT_TRUE (mapping.has_value());
    EXPECT_EQ (mapping->getState().getName(), "Grand");
    EXPECT_EQ (mapping->getState().getLayer (0).getNoteGroup (0).getSoundPoint (0).getSoundInfo().file, soundFile);
    EXPECT_EQ (mapping->getJSON()["nextSoundID"], 18);
}

//==============================================================================
TEST_F (MappingJSON, TraversalAndTransformKeepTheOrder)
{
    const auto makePoints = [] (std::vector<int> ids)
    {
        std::vector<SoundPoint> points;

        for (auto id : ids)
            points.emplace_back (id, SoundInfo());

        return LayerNoteGroup (std::move (points));
    };

    const auto first = Layer ("a", "#000000").withNoteGroups ({ makePoints ({ 1, 2 }), makePoints ({ 3 }) });
    // Starts with an empty group, which must neither stop the traversal nor vanish from the
    // transformed state.
    const auto second = Layer ("b", "#000000").withNoteGroups ({ LayerNoteGroup(), makePoints ({ 4, 5 }) });
    auto state = MappingState ({ first, second }, "m");
    state.gainDB = 2.0f;

    std::vector<int> visited;
    // The expected order is layer by layer, then group by group, then point by point.
    visitSoundPoints (state, [&] (const SoundPoint& p) { visited.push_back (p.soundID); });
    EXPECT_EQ (visited, (std::vector<int> { 1, 2, 3, 4, 5 }));

    std::vector<int> transformed;
    // The callback gets each point by value and returns its replacement, so multiplying the ID
    // shows only in the result: 4 and 5 become 40 and 50 there, while the given state keeps its
    // own IDs.
    const auto result = transformSoundPoints (state, [&] (SoundPoint p)
    {
        transformed.push_back (p.soundID);
        p.soundID *= 10;
        return p;
    });

    EXPECT_EQ (transformed, visited);
    // Cleared after the comparison above, because the same list now collects the IDs of the second
    // layer alone.
    visited.clear();
    result.getLayer (1).visitSoundPoints ([&] (const SoundPoint& p) { visited.push_back (p.soundID); });
    EXPECT_EQ (visited, (std::vector<int> { 40, 50 }));
    // The callback does not touch the names, the gain or the number of groups, so the transform
    // has to carry them over.
    EXPECT_EQ (result.getName(), "m");
    EXPECT_EQ (result.gainDB, 2.0f);
    EXPECT_EQ (result.getLayer (1).getName(), "b");
    EXPECT_EQ (result.getLayer (1).getNumNoteGroups(), 2);
    EXPECT_NE (result.getLayer (0).noteGroups, state.getLayer (0).noteGroups);
    EXPECT_EQ (state.getLayer (0).getNoteGroup (0).getSoundPoint (0).soundID, 1);
}

} // namespace
