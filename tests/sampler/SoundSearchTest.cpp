/*
 * Checks which recorded sound is chosen for a played note and velocity, first within one group of
 * points, then across a layer's main and alternate groups. No audio is loaded: the search takes a
 * function that decides whether a point can be played, and the tests pass one that looks its
 * answer up in a table by sound ID. That table is shared by the whole file, so the test that fills
 * it must empty it again. The remaining tests cover the distance measure behind the choice and the
 * layer types that may be repitched.
 */
#include "sampler/Layer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{
using namespace sampler2;

// The loaded state of each test sound, by sound ID; a sound not listed is loaded and ready.
struct FakeData { bool ready = true; int repitchLimit = SoundPoint::defaultRepitchLimit; };
// Global because the search is given a plain function, which has no other way to reach the data of
// the current case.
std::map<int, FakeData> fakeData;

// Stands in for SoundPoint::isPlayable. The limit is inclusive, so a sound with a limit of 15 can
// be used 15 semitones away but not 16.
bool isFakePlayable (const SoundPoint& point, int semitonesAway) noexcept
{
    const auto found = fakeData.find (point.soundID);
    const auto data = found != fakeData.end() ? found->second : FakeData {};
    return data.ready && semitonesAway <= data.repitchLimit;
}

struct P { int id, note; float velocity; };

// Keeps the order of the points, which matters because the earlier one wins a tie.
LayerNoteGroup makeGroup (const std::vector<P>& points)
{
    std::vector<SoundPoint> result;

    for (const auto& p : points)
    {
        SoundPoint point (p.id, {});
        point.pointMidiNote = p.note;
        point.pointVelocity = p.velocity;
        result.push_back (point);
    }

    return LayerNoteGroup (std::move (result));
}

//==============================================================================
TEST (SoundSearch, NearestPointInAGroup)
{
    struct Case
    {
        const char* what;
        std::vector<P> points;
        std::map<int, FakeData> data;
        int note;
        float toneOffset, velocity;
        int expectedID;     // -1: nothing
    };

    // The note searched for is the played note less the tone offset: 62 with offset 2 looks for
    // 60, and with -2 for 64. Points at or above it come first even when one below is nearer, so
    // for 62 the point at 66 beats the one at 61. The repitch limit is counted from the played
    // note instead: in the limit case the search is for 50, but the point at 40 is 20 semitones
    // from the played 60 and so past its limit of 15.
    const std::vector<Case> cases {
        { "exact match",                       { { 1, 60, 0.5f }, { 2, 62, 0.5f } }, {}, 60, 0.0f, 0.5f, 1 },
        { "above preferred at equal distance", { { 1, 60, 0.5f }, { 2, 64, 0.5f } }, {}, 62, 0.0f, 0.5f, 2 },
        { "above preferred though further",    { { 1, 61, 0.5f }, { 2, 66, 0.5f } }, {}, 62, 0.0f, 0.5f, 2 },
        { "below when nothing is above",       { { 1, 50, 0.5f }, { 2, 58, 0.5f } }, {}, 62, 0.0f, 0.5f, 2 },
        { "velocity decides at one note",      { { 1, 60, 0.2f }, { 2, 60, 0.8f } }, {}, 60, 0.0f, 0.7f, 2 },
        { "tie keeps the earlier point",       { { 1, 60, 0.5f }, { 2, 60, 0.5f } }, {}, 60, 0.0f, 0.5f, 1 },
        { "tone offset shifts the choice",     { { 1, 60, 0.5f }, { 2, 62, 0.5f } }, {}, 62, 2.0f, 0.5f, 1 },
        { "negative offset picks from below",  { { 1, 60, 0.5f }, { 2, 63, 0.5f } }, {}, 62, -2.0f, 0.5f, 2 },
        { "not ready is skipped",              { { 1, 60, 0.5f }, { 2, 62, 0.5f } }, { { 1, { false } } }, 60, 0.0f, 0.5f, 2 },
        { "beyond the default limit",          { { 1, 20, 0.5f } }, {}, 60, 0.0f, 0.5f, -1 },
        { "beyond its own limit, the only one", { { 1, 70, 0.5f } }, { { 1, { true, 8 } } }, 60, 0.0f, 0.5f, -1 },
        { "limit counts from the played note", { { 1, 40, 0.5f }, { 2, 75, 0.5f } }, { { 1, { true, 15 } } }, 60, 10.0f, 0.5f, 2 },
        { "empty group",                       {}, {}, 60, 0.0f, 0.5f, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Replaces the whole table, so no state of the case before is left.
        fakeData = c.data;
        const auto result = makeGroup (c.points).findNearestSoundPoint (c.note, c.toneOffset, c.velocity, &isFakePlayable);
        // Stops here on a mismatch, so the result is not read when there is none.
        ASSERT_EQ (result.has_value(), c.expectedID >= 0);

        if (result.has_value())
        {
            EXPECT_EQ (result->first.soundID, c.expectedID);
            // The distance returned is measured from the shifted note, not the played one. Layers
            // compare these distances between groups.
            EXPECT_FLOAT_EQ (result->second, result->first.distanceTo (static_cast<float> (c.note) - c.toneOffset, c.velocity));
        }
    }

    // The layer tests below use the same IDs and expect every sound to be ready.
    fakeData.clear();
}

TEST (SoundSearch, DistanceWeighsASemitoneAgainstVelocity)
{
    SoundPoint point (1, {});
    point.pointMidiNote = 60;
    point.pointVelocity = 0.5f;
    // One semitone weighs 10 / 127, about 0.079, the same in both directions. The velocity
    // difference is added to it, so 59 at 0.25 gives about 0.329.
    EXPECT_FLOAT_EQ (point.distanceTo (61.0f, 0.5f), 10.0f / 127.0f);
    EXPECT_FLOAT_EQ (point.distanceTo (59.0f, 0.25f), 10.0f / 127.0f + 0.25f);
}

TEST (SoundSearch, PointsWithoutDataNeverSound)
{
    const auto group = makeGroup ({ { 1, 60, 0.5f } });
    // Without a function argument the search applies its own check, which these points fail
    // because they have no sound data.
    EXPECT_FALSE (group.findNearestSoundPoint (60, 0.0f, 0.5f).has_value());
}

//==============================================================================
TEST (SoundSearch, LayerWithAlternateGroups)
{
    struct Case
    {
        const char* what;
        std::vector<std::vector<P>> groups;
        int alternateGroup;
        int expectedID;     // -1: nothing
    };

    // Played: note 60 at velocity 0.5. Group 0's best is ID 1 at distance 0.1 unless empty.
    const std::vector<Case> cases {
        { "no groups",                         {}, -1, -1 },
        { "main group only",                   { { { 1, 60, 0.4f } }, { { 2, 60, 0.5f } } }, -1, 1 },
        { "alternate within the margin",       { { { 1, 60, 0.4f } }, { { 2, 60, 0.27f } } }, 0, 2 },
        { "alternate closer",                  { { { 1, 60, 0.4f } }, { { 2, 60, 0.5f } } }, 0, 2 },
        { "alternate too far",                 { { { 1, 60, 0.4f } }, { { 2, 60, 0.2f } } }, 0, 1 },
        { "alternate group without a match",   { { { 1, 60, 0.4f } }, {} }, 0, 1 },
        { "alternate group missing",           { { { 1, 60, 0.4f } }, { { 2, 60, 0.5f } } }, 5, 1 },
        { "second alternate",                  { { { 1, 60, 0.4f } }, { { 2, 60, 0.5f } }, { { 3, 60, 0.5f } } }, 1, 3 },
        { "empty main group yields nothing",   { {}, { { 2, 60, 0.5f } } }, 0, -1 },
        { "below -1 selects nothing",          { { { 1, 60, 0.4f } }, { { 2, 60, 0.5f } } }, -2, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<LayerNoteGroup> groups;

        for (const auto& g : c.groups)
            groups.push_back (makeGroup (g));

        // The groups are moved into the layer, so the local list must not be used afterwards.
        const auto layer = Layer ("l", "#000000").withNoteGroups (std::move (groups));
        const auto result = layer.findSoundPoint (60, 0.0f, 0.5f, c.alternateGroup, &isFakePlayable);
        ASSERT_EQ (result.has_value(), c.expectedID >= 0);

        if (result.has_value())
        {
            EXPECT_EQ (result->soundID, c.expectedID);
        }
    }
}

TEST (SoundSearch, AmbienceLayersAreNeverRepitched)
{
    Layer layer ("l", "#000000");

    for (const auto type : { LayerType::noteOn, LayerType::noteOff, LayerType::ambience })
    {
        layer.type = static_cast<int> (type);
        layer.repitch = true;
        // The stored flag may be true on an ambience layer, so code that picks a pitch has to ask
        // effectiveRepitch instead of reading the flag.
        EXPECT_EQ (layer.effectiveRepitch(), type != LayerType::ambience);
        layer.repitch = false;
        EXPECT_FALSE (layer.effectiveRepitch());
    }
}

} // namespace
