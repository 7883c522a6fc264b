/*
 * Checks the plain description of a sound: how its sample ranges are repaired, when two
 * descriptions count as equal, and how its file is stored in and found again from JSON. The range
 * tests build an info from eight numbers and compare it with the repaired copy. The path tests
 * create a small folder tree with a mapping and two sounds, then resolve stored paths against it
 * or write them and read them back. The sound files there are empty, as only their existence and
 * location matter.
 */
#include "sampler/SoundInfo.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using namespace sampler2;
using velmora::Value;

// Field order matters, because the tables below fill this by position for both input and expected
// output.
struct Ranges
{
    int sourceStart, sourceEnd, playbackStart, playbackEnd, offset, loopStart, loopEnd, crossfade;
};

SoundInfo makeInfo (const Ranges& r)
{
    SoundInfo info;
    info.sourceStartSample = r.sourceStart;
    info.sourceEndSample = r.sourceEnd;
    info.playbackStartSample = r.playbackStart;
    info.playbackEndSample = r.playbackEnd;
    info.playbackOffset = r.offset;
    info.loopStartSample = r.loopStart;
    info.loopEndSample = r.loopEnd;
    info.loopCrossfadeSamples = r.crossfade;
    return info;
}

//==============================================================================
TEST (SoundInfo, WithValidRanges)
{
    struct Case { const char* what; Ranges in, out; };

    // Without a usable source range nothing is touched. Otherwise the source is widened to hold
    // the cross-fade, playback is clipped into the source and the loop into playback. The offset
    // is held between zero and the playback length: 99999 becomes 5000 - 1000 = 4000. The
    // cross-fade may be at most half the loop less one, never below zero: a loop of 100 gives 49,
    // one of 647 gives 322 and one of a single sample gives 0. In the last case 2147483000 + 2048
    // would exceed an int, so the sum must not be formed in one.
    const std::vector<Case> cases {
        { "unknown source range is left alone",     { 0, 0, 100, 900, 5, 100, 900, 2048 },       { 0, 0, 100, 900, 5, 100, 900, 2048 } },
        { "negative source start is left alone",    { -5, 100, 0, 50, 0, 0, 50, 2048 },          { -5, 100, 0, 50, 0, 0, 50, 2048 } },
        { "valid ranges stay",                      { 0, 10000, 100, 9000, 50, 2000, 8000, 1000 }, { 0, 10000, 100, 9000, 50, 2000, 8000, 1000 } },
        { "short source widened to the cross-fade", { 0, 1000, 0, 1000, 0, 900, 100, 2048 },     { 0, 2048, 0, 2048, 0, 99, 100, 0 } },
        { "playback clipped into the source",       { 1000, 5000, 0, 20000, 99999, 0, 0, 100 },  { 1000, 5000, 1000, 5000, 4000, 1000, 5000, 100 } },
        { "loop after playback restarts",           { 0, 10000, 0, 5000, 0, 7000, 9000, 100 },   { 0, 10000, 0, 5000, 0, 0, 5000, 100 } },
        { "negative offset",                        { 0, 10000, 0, 5000, -10, 0, 5000, 100 },    { 0, 10000, 0, 5000, 0, 0, 5000, 100 } },
        { "cross-fade fits half the loop",          { 0, 10000, 0, 10000, 0, 1000, 1100, 2048 }, { 0, 10000, 0, 10000, 0, 1000, 1100, 49 } },
        { "empty loop never starts below zero",     { 0, 10, 0, 0, 5, 0, 0, 0 },                 { 0, 10, 0, 0, 0, 0, 0, 0 } },
        { "huge ranges do not overflow",            { 0, 2147483647, 2147483000, 0, 0, 0, 0, 2048 },
                                                    { 0, 2147483647, 2147483000, 2147483647, 0, 2147483000, 2147483647, 322 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The repaired ranges come back as a new object, so the result has to be used.
        const auto out = makeInfo (c.in).withValidRanges();
        EXPECT_EQ (out.sourceStartSample, c.out.sourceStart);
        EXPECT_EQ (out.sourceEndSample, c.out.sourceEnd);
        EXPECT_EQ (out.playbackStartSample, c.out.playbackStart);
        EXPECT_EQ (out.playbackEndSample, c.out.playbackEnd);
        EXPECT_EQ (out.playbackOffset, c.out.offset);
        EXPECT_EQ (out.loopStartSample, c.out.loopStart);
        EXPECT_EQ (out.loopEndSample, c.out.loopEnd);
        EXPECT_EQ (out.loopCrossfadeSamples, c.out.crossfade);
    }
}

TEST (SoundInfo, LoopDefaultsToThePlaybackRangeWhenRead)
{
    // Loop members that are absent take the playback range. The source end stays 0, which marks
    // the length as unknown and makes withValidRanges leave the info alone.
    const auto info = SoundInfo::fromJSON (Value { { "playbackStartSample", 100 }, { "playbackEndSample", 900 } }, {});
    EXPECT_EQ (info.sourceEndSample, 0);
    EXPECT_EQ (info.loopStartSample, 100);
    EXPECT_EQ (info.loopEndSample, 900);
    // A value that is not an object is refused with an exception instead of giving an empty info.
    EXPECT_THROW (SoundInfo::fromJSON (Value::array(), {}), std::runtime_error);
}

// Code that uses this comparison to detect changes will not notice a new pitch, direction or
// cross-fade length.
TEST (SoundInfo, EqualityIgnoresTuningAndFlags)
{
    const auto a = makeInfo ({ 0, 100, 0, 100, 0, 0, 100, 10 });
    auto b = a;
    b.detectedPitchHz = 440.0f;
    b.reverse = true;
    b.loopCrossfadeSamples = 3;
    // A tiny difference in level still counts as equal, while the 1.0e-4 below does not.
    b.maxSample = 5.0e-6f;
    EXPECT_EQ (a, b);

    b.maxSample = 1.0e-4f;
    EXPECT_NE (a, b);

    // Undoes the level change, so that the loop mode alone has to make the two differ.
    b = a;
    b.loopMode = 1;
    EXPECT_NE (a, b);
}

//==============================================================================
class SoundFilePaths : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = home.getFolder();
        mapping = root.getChildFile ("maps/piano.sm2");
        soundA = root.getChildFile ("maps/sounds/A.wav");
        soundB = root.getChildFile ("elsewhere/B.wav");

        // Creating a file also creates its parent folders, so the tree needs no separate setup.
        for (const auto& f : { mapping, soundA, soundB })
            ASSERT_TRUE (f.create().wasOk());
    }

    velmora::test::ScopedTestHome home;
    juce::File root, mapping, soundA, soundB;
};

TEST_F (SoundFilePaths, ResolvesStoredPaths)
{
    struct Case
    {
        const char* what;
        Value members;
        bool withBase;
        juce::File expected;
    };

    const auto b = soundB.getFullPathName().toStdString();
    const auto missing = root.getChildFile ("gone/X.wav");

    // With a base file, a relative path that exists wins, then the absolute one; if neither exists
    // the absolute path is kept, so the missing file can still be named. The older sourceFile
    // member comes before both and may hold either kind. Backslashes and differences in case are
    // accepted. A path with a drive letter is searched for by its last parts beside the mapping:
    // "C:\Users\me\Library\sounds\A.wav" ends in sounds/A.wav and is found there. If the search
    // fails, the bare file name beside the mapping is returned, or no file when there is no base.
    const std::vector<Case> cases {
        { "relative next to the mapping",      { { "sourceFileRelative", "sounds/A.wav" }, { "sourceFileAbsolute", b } }, true, soundA },
        { "relative with backslashes",         { { "sourceFileRelative", "sounds\\A.wav" } }, true, soundA },
        { "relative leaving the folder",       { { "sourceFileRelative", "..\\elsewhere\\B.wav" } }, true, soundB },
        { "relative in another case",          { { "sourceFileRelative", "SOUNDS/a.wav" } }, true, soundA },
        { "missing relative, absolute exists", { { "sourceFileRelative", "sounds/nope.wav" }, { "sourceFileAbsolute", b } }, true, soundB },
        { "no base file takes the absolute",   { { "sourceFileRelative", "sounds/A.wav" }, { "sourceFileAbsolute", b } }, false, soundB },
        { "neither exists: the absolute",      { { "sourceFileRelative", "sounds/nope.wav" },
                                                 { "sourceFileAbsolute", missing.getFullPathName().toStdString() } }, true, missing },
        { "neither given",                     Value::object(), true, juce::File() },
        { "legacy path as relative",           { { "sourceFile", "sounds\\A.wav" }, { "sourceFileAbsolute", b } }, true, soundA },
        { "legacy path as absolute",           { { "sourceFile", b }, { "sourceFileRelative", "sounds/A.wav" } }, true, soundB },
        { "drive letter, library copied here", { { "sourceFileAbsolute", "C:\\Users\\me\\Library\\sounds\\A.wav" } }, true, soundA },
        { "drive letter in the relative",      { { "sourceFileRelative", "D:/Library/Sounds/a.WAV" } }, true, soundA },
        { "drive letter, nothing found",       { { "sourceFileAbsolute", "C:\\Library\\Gone.wav" } }, true, mapping.getSiblingFile ("Gone.wav") },
        { "drive letter without a base",       { { "sourceFileAbsolute", "C:\\Library\\sounds\\A.wav" } }, false, juce::File() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // An empty base file stands for a mapping without a location.
        EXPECT_EQ (SoundInfo::fromJSON (c.members, c.withBase ? mapping : juce::File()).file.getFullPathName(),
                   c.expected.getFullPathName());
    }
}

TEST_F (SoundFilePaths, WritesThePathsAskedFor)
{
    SoundInfo info;
    info.file = soundA;

    struct Case { const char* what; JSONWriteOptions options; const char* absolute; const char* relative; };

    // Has to outlive the table, which keeps pointers into this string.
    const auto a = soundA.getFullPathName().toStdString();
    // A null pointer means that the member must be absent. A relative path is written only against
    // a mapping that exists, so new.sm2, which was never created, yields none even though its
    // folder is there.
    const std::vector<Case> cases {
        { "none",                   { false, {}, false },                                       nullptr,   nullptr },
        { "absolute",               { false, {}, true },                                        a.c_str(), nullptr },
        { "relative",               { false, mapping, false },                                  nullptr,   "sounds/A.wav" },
        { "both",                   { false, mapping, true },                                   a.c_str(), "sounds/A.wav" },
        { "mapping not yet saved",  { false, mapping.getSiblingFile ("new.sm2"), false },       nullptr,   nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto json = info.toJSON (c.options);
        EXPECT_EQ (json.contains ("sourceFileAbsolute"), c.absolute != nullptr);
        EXPECT_EQ (json.contains ("sourceFileRelative"), c.relative != nullptr);

        // Comparing is skipped for null, as there is no text to compare with.
        if (c.absolute != nullptr)
        {
            EXPECT_EQ (json["sourceFileAbsolute"], c.absolute);
        }

        if (c.relative != nullptr)
        {
            EXPECT_EQ (json["sourceFileRelative"], c.relative);
        }

        // The older member is read but not written.
        EXPECT_FALSE (json.contains ("sourceFile"));
        // Whichever path was written has to lead back to the same sound, and with neither the file
        // is empty.
        EXPECT_EQ (SoundInfo::fromJSON (json, mapping).file, c.absolute != nullptr || c.relative != nullptr ? soundA : juce::File());
    }
}

} // namespace
