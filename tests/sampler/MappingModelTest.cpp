/*
 * Checks the plain data types behind a mapping: the values they start with, the cost of copying
 * them and how a file becomes a load job. Constructing an object and reading it from empty JSON
 * give different defaults in several places, and the tables keep both sets next to each other.
 * Copies of a state must share their contents instead of duplicating them, because snapshots are
 * passed between threads. The last test follows one small file through loading into a record.
 */
#include "sampler/FileBackedMapping.h"
#include "sampler/MappingLoadRecord.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace sampler2;
using velmora::Value;

//==============================================================================
TEST (MappingModel, ConstructedAndReadDefaults)
{
    // The three ways to get an empty state differ in name alone: "init" by default, the given text
    // even if empty, and "mapping" when the JSON has no name.
    const MappingState defaultState;
    const MappingState namedEmpty ({}, "");
    const auto readState = MappingState::fromJSON (Value::object(), {});

    EXPECT_EQ (defaultState.getName(), "init");
    EXPECT_EQ (namedEmpty.getName(), "");
    EXPECT_EQ (readState.getName(), "mapping");

    for (const auto* state : { &defaultState, &namedEmpty, &readState })
    {
        EXPECT_EQ (state->getNumLayers(), 0);
        // Zero until the loader prepares the state; preparing an empty one raises it to 1.
        EXPECT_EQ (state->nextSoundID, 0);
        EXPECT_EQ (state->gainDB, 0.0f);
        EXPECT_EQ (state->velocityCurve, SegmentCurve::getDefault());
    }

    // Holds the fields that depend on how a layer was made. An absent "adsr" key and an empty
    // "adsr" object are different cases: the first gives a release of 0.1, the second fills in
    // field by field and gives 0.4, while a constructed layer has 0.04.
    struct LayerCase
    {
        const char* what;
        Layer layer;
        const char* name;
        const char* color;
        bool ignoreSustain;
        ADSRParams adsr;
    };

    const std::vector<LayerCase> layers {
        { "constructed", Layer ("Piano", "#123456"),       "Piano",     "#123456", false, { 0.01f, 0.4f, 1.0f, 0.04f } },
        { "read, no adsr", Layer::fromJSON (Value::object(), {}), "new layer", "#83af80", true, { 0.1f, 0.1f, 1.0f, 0.1f } },
        { "read, empty adsr", Layer::fromJSON (Value { { "adsr", Value::object() } }, {}),
          "new layer", "#83af80", true, { 0.01f, 0.4f, 1.0f, 0.4f } },
    };

    for (const auto& c : layers)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (c.layer.getName(), c.name);
        EXPECT_EQ (c.layer.getColor(), c.color);
        EXPECT_EQ (c.layer.ignoreSustain, c.ignoreSustain);
        EXPECT_EQ (c.layer.adsr.attack, c.adsr.attack);
        EXPECT_EQ (c.layer.adsr.decay, c.adsr.decay);
        EXPECT_EQ (c.layer.adsr.sustain, c.adsr.sustain);
        EXPECT_EQ (c.layer.adsr.release, c.adsr.release);
        // From here on the values are the same for the three layers, so they are not in the table.
        EXPECT_EQ (c.layer.getNumNoteGroups(), 0);
        EXPECT_TRUE (c.layer.visible);
        EXPECT_EQ (c.layer.type, 0);
        EXPECT_EQ (c.layer.maxNoteOnTime, 0.0f);
        EXPECT_EQ (c.layer.groupMode, 0);
        EXPECT_EQ (c.layer.retriggerMode, 0);
        EXPECT_TRUE (c.layer.repitch);
        EXPECT_TRUE (c.layer.useNoteOnVelocity);
        EXPECT_EQ (c.layer.layerGainDB, 0.0f);
        EXPECT_EQ (c.layer.layerGainPlaybackDB, 0.0f);
        EXPECT_EQ (c.layer.minVelocityThreshold, 0.0f);
    }

    const SoundPoint constructed (7, {});
    const auto read = SoundPoint::fromJSON (Value { { "soundInfo", Value::object() } }, {});

    // Holds a reference to the point, so both points must outlive the loop. They differ in level
    // too: 1 dB when constructed, 0 dB when read.
    struct PointCase { const char* what; const SoundPoint& point; int id, note; float velocity, levelDb; };

    for (const auto& c : { PointCase { "constructed", constructed, 7, 0, 0.0f, 1.0f },
                           PointCase { "read", read, 0, 60, 0.5f, 0.0f } })
    {
        SCOPED_TRACE (c.what);
        EXPECT_EQ (c.point.soundID, c.id);
        EXPECT_EQ (c.point.pointMidiNote, c.note);
        EXPECT_EQ (c.point.pointVelocity, c.velocity);
        EXPECT_EQ (c.point.playbackLevelDb, c.levelDb);
        EXPECT_TRUE (c.point.shouldRepitch);
        EXPECT_EQ (c.point.detuneCents, 0.0f);
        EXPECT_EQ (c.point.velocityThreshold, 0.0f);
        EXPECT_EQ (c.point.soundData, nullptr);
    }

    const SoundInfo info;
    EXPECT_EQ (info.loopCrossfadeSamples, 2048);
    // A constructed info starts at -1 but one read without the key gets 0, so code that tests for
    // an undetected pitch has to allow for both.
    EXPECT_EQ (info.detectedPitchHz, -1.0f);
    EXPECT_EQ (read.getSoundInfo().detectedPitchHz, 0.0f);
    EXPECT_EQ (read.getSoundInfo().loopCrossfadeSamples, 2048);
    EXPECT_FALSE (read.getSoundInfo().file.exists());

    const LayerNoteGroup group;
    EXPECT_TRUE (group.visible);
    EXPECT_EQ (group.getNumSoundPoints(), 0);
}

TEST (MappingModel, ConstructedColoursAreRandomRgbTexts)
{
    // An empty colour asks the constructor to choose one. Since the choice is random, the test can
    // check just the form and the ranges.
    const Layer layer ("a", "");
    const auto& colour = layer.getColor();
    ASSERT_TRUE (colour.rfind ("rgb(", 0) == 0 && colour.back() == ')') << colour;

    const auto parts = juce::StringArray::fromTokens (juce::String (colour).fromFirstOccurrenceOf ("(", false, false)
                                                                           .upToLastOccurrenceOf (")", false, false), ",", "");
    ASSERT_EQ (parts.size(), 3);

    for (const auto& part : parts)
    {
        // Needed besides the range check, because getIntValue ignores text after a number: "12x"
        // would pass as 12.
        EXPECT_TRUE (part.containsOnly ("0123456789")) << colour;
        EXPECT_TRUE (juce::isPositiveAndBelow (part.getIntValue(), 256)) << colour;
    }
}

TEST (MappingModel, CopyingASnapshotNeverAllocates)
{
    // The path and the names are too long to fit inside a string object, so a copy that duplicated
    // one would allocate and be counted.
    SoundInfo info;
    info.file = juce::File ("/tmp/some/long/path/to/a/sound/file/that/is/not/short.wav");
    Layer layer ("a layer name long enough to defeat small string storage", "#000000");
    layer = layer.withNoteGroups ({ LayerNoteGroup ({ SoundPoint (1, info), SoundPoint (2, info) }) });
    const MappingState state ({ layer, layer }, "a mapping name long enough to defeat small strings");
    const MappingLoadJob job ("x", state, false, false);

    // Starts after the state and the job are built, so it counts the copies below and not their
    // construction.
    velmora::test::ScopedAllocationCounter counter;
    {
        const auto copy = state;
        const auto layerCopy = copy.getLayer (1);
        // Index 1 is the second point, whose ID is 2; reading it shows that the copied chain still
        // leads to real contents.
        const auto point = layerCopy.getNoteGroup (0).getSoundPoint (1);
        const auto stateInJob = job.state;
        EXPECT_EQ (point.soundID, 2);
    }
    EXPECT_EQ (counter.getCount(), 0);
}

TEST (MappingModel, LoadRecordCopiesTheFileState)
{
    velmora::test::ScopedTestHome home;
    const auto file = home.getFolder().getChildFile ("m.sm2");
    // The name in the file is lower case and the record below is called "Grand", so a mix-up of
    // the job's name with the state's name would show.
    ASSERT_TRUE (file.replaceWithText (R"({"name": "grand", "layers": [{"name": "a"}]})"));

    const auto mapping = FileBackedMapping::load (file);
    ASSERT_TRUE (mapping.has_value());
    EXPECT_EQ (mapping->lastModified, file.getLastModificationTime());
    // The parsed JSON is kept next to the state built from it, and saving without audio writes
    // that JSON out.
    EXPECT_EQ ((*mapping->json)["name"], "grand");

    // Read before the record is made, so the request time cannot be earlier. It may be equal, as
    // both can fall in the same millisecond.
    const auto before = juce::Time::getMillisecondCounter();
    const MappingLoadRecord record ("Grand", *mapping, true, false);
    EXPECT_EQ (record.job.name, "Grand");
    EXPECT_EQ (record.job.state.getName(), "grand");
    EXPECT_EQ (record.job.state.getLayer (0).getName(), "a");
    EXPECT_TRUE (record.job.forceReload);
    EXPECT_FALSE (record.job.loadSynchronously);
    EXPECT_GE (record.job.requestTime, before);
    EXPECT_EQ (record.fileBackedMapping.state, mapping->state);
    EXPECT_EQ (record.fileBackedMapping.file, file);
}

} // namespace
