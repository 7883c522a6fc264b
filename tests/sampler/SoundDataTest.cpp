/*
 * Checks how sample files become playable data: which part of a file is preloaded, what the loader
 * leaves behind on success and on failure, and when a change makes it load again. Each test writes
 * a file into a temporary home, wraps it in a SoundPoint, gets the data object from the pool and,
 * where samples are needed, pushes it to the loader. The loader is switched to synchronous work,
 * so the result can be checked on the line after the push. Samples are compared with the ramp
 * written to the file, which shows a wrong position or channel as a wrong value.
 */
#include "sampler/SoundDataPool.h"

#include "AudioFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace sampler2;

class SoundDataTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Twelve semitones are a factor of two in speed, which sets how far a start offset can
        // reach into the file. The expected ranges below depend on this and on the preload size of
        // 1000.
        settings.maxRepitch = 12.0f;
        settings.preloadSize = 1000;
        // Without this a push could return before the load is done, and the checks that follow it
        // would race with the loader.
        pool.getLoader().setAsynchronous (false);
    }

    // A failed write is recorded as a test failure but the file is returned anyway, so the test
    // goes on. An existing file of that name is replaced, which the late-file test relies on.
    juce::File write (const char* name, int numSamples, int numChannels = 1) const
    {
        const auto f = home.getFolder().getChildFile (name);
        EXPECT_TRUE (sampler2::test::writeRamp (f, numSamples, numChannels));
        return f;
    }

    // Sets the loop to the playback range and leaves the cross-fade at its default. Because
    // withValidRanges runs last, the point can hold other ranges than those passed in, for example
    // when the region is shorter than the cross-fade.
    static SoundPoint makePoint (const juce::File& f, int sourceEnd, int playbackStart, int playbackEnd,
                                 float offsetSeconds = 0.0f, bool reverse = false)
    {
        SoundInfo info;
        info.file = f;
        info.sourceEndSample = sourceEnd;
        info.playbackStartSample = playbackStart;
        info.playbackEndSample = playbackEnd;
        info.loopStartSample = playbackStart;
        info.loopEndSample = playbackEnd;
        info.startOffsetTimeSeconds = offsetSeconds;
        info.reverse = reverse;
        return SoundPoint (1, info.withValidRanges());
    }

    velmora::test::ScopedTestHome home;
    // Declared before the pool, which is constructed from it. Tests change these values afterwards
    // and expect the pool to use the new ones.
    PreloadSettings settings;
    SoundDataPool pool { settings };
};

//==============================================================================
TEST_F (SoundDataTest, PreloadRange)
{
    const auto f = write ("long.wav", 40000);

    struct Case
    {
        const char* what;
        float maxRepitch;
        int sourceEnd, playbackStart, playbackEnd;
        float offset;
        bool reverse;
        // Expected range in file samples, with the end exclusive.
        int start, end;
    };

    // At 48 kHz an offset of 0.1 s is 4800 samples, played at half to double speed for 12
    // semitones. The first case so starts at 1000 + 4800 / 2 - 6 = 3394 and ends at 1000 + 4800 *
    // 2 + 1000 + 4 = 11604. With 36 semitones the factor is 8, giving 600 - 6 and 38400 + 1004. A
    // range that leaves the file is moved, not cut: -6 to 1004 becomes 0 to 1010, and 39494 to
    // 40504 becomes 38990 to 40000.
    const std::vector<Case> cases {
        { "forward with a start offset",     12.0f, 40000, 1000, 39000, 0.1f, false, 3394, 11604 },
        { "36 semitones, 0.1 s at 48 kHz",   36.0f, 40000, 0, 40000, 0.1f, false, 594, 38404 + 1000 },
        { "shifted to start at zero",        12.0f, 40000, 0, 40000, 0.0f, false, 0, 1010 },
        { "shifted back from the end",       12.0f, 40000, 39500, 40000, 0.0f, false, 38990, 40000 },
        { "reverse",                         12.0f, 40000, 5000, 39000, 0.1f, true, 6392, 14606 },
        { "source end beyond the file",      12.0f, 90000, 39500, 90000, 0.0f, false, 38990, 40000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Has to be set before the data is requested, since the range is computed from the limit
        // the data took from the settings.
        settings.maxRepitch = c.maxRepitch;
        const auto data = pool.getSoundData (makePoint (f, c.sourceEnd, c.playbackStart, c.playbackEnd, c.offset, c.reverse),
                                             true, true);
        const auto [start, end] = data->computePreloadRange();
        EXPECT_EQ (start, c.start);
        EXPECT_EQ (end, c.end);
        EXPECT_FLOAT_EQ (data->getMaxRepitch(), c.maxRepitch);
    }
}

TEST_F (SoundDataTest, LoadsThePreloadFromEachFormat)
{
    for (const auto* name : { "p.wav", "p.flac", "p.aiff" })
    {
        SCOPED_TRACE (name);
        // Same start, offset and repitch as the first preload case, so the same range is expected.
        // The playback end of 19000 lies beyond it and does not matter.
        const auto data = pool.getSoundData (makePoint (write (name, 20000, 2), 20000, 1000, 19000, 0.1f), false, true);
        pool.getLoader().push (data);

        ASSERT_TRUE (data->isLoaded());
        EXPECT_TRUE (data->isReady());
        EXPECT_EQ (data->getNumChannels(), 2);
        EXPECT_DOUBLE_EQ (data->getSampleRate(), 48000.0);
        EXPECT_EQ (data->getPreloadStart(), 3394);
        EXPECT_EQ (data->getPreloadEnd(), 11604);

        const auto& buffer = data->getPreloadBuffer();
        ASSERT_EQ (buffer.getNumSamples(), 11604 - 3394);

        // Index 0 of the buffer is file sample 3394. Both ends are checked along with positions
        // inside, so a shift or a short read shows up, and the second channel shows a mix-up of
        // channels.
        for (const int i : { 0, 1, 4095, buffer.getNumSamples() - 1 })
        {
            EXPECT_FLOAT_EQ (buffer.getSample (0, i), sampler2::test::rampValue (3394 + i, 0));
            EXPECT_FLOAT_EQ (buffer.getSample (1, i), sampler2::test::rampValue (3394 + i, 1));
        }
    }
}

TEST_F (SoundDataTest, RegionShorterThanTheCrossfadeIsFittedToTheFile)
{
    // withValidRanges widens the 300-sample region to the 2048-sample cross-fade, beyond the file.
    const auto point = makePoint (write ("short.wav", 300), 300, 0, 300);
    // Confirms that the point really reaches past the file; otherwise the checks below would pass
    // without any fitting.
    ASSERT_GT (point.getSoundInfo().sourceEndSample, 300);

    const auto data = pool.getSoundData (point, false, true);
    pool.getLoader().push (data);

    ASSERT_TRUE (data->isLoaded());
    EXPECT_EQ (data->getPreloadStart(), 0);
    EXPECT_EQ (data->getPreloadEnd(), 300);

    // The ranges are read back from the data, not from the point, because loading corrects them
    // once the real length is known.
    const auto info = *data->getSoundInfo();
    EXPECT_EQ (info.sourceEndSample, 300);
    EXPECT_LE (info.playbackEndSample, 300);
    EXPECT_GE (info.loopStartSample, 0);
    EXPECT_LE (info.loopEndSample, 300);
    EXPECT_LE (info.loopStartSample, info.loopEndSample);
    EXPECT_LE (info.loopCrossfadeSamples * 2, info.loopEndSample - info.loopStartSample);
}

TEST_F (SoundDataTest, FilesThatCannotLoad)
{
    const auto folder = home.getFolder();
    folder.getChildFile ("broken.wav").replaceWithText ("RIFF");
    folder.getChildFile ("sound.txt").replaceWithText ("text");

    // A file that does not exist, one that ends inside its header and one that is no audio format.
    // The pool still hands out a data object for each, so callers have to ask for its state.
    for (const auto* name : { "missing.wav", "broken.wav", "sound.txt" })
    {
        SCOPED_TRACE (name);
        const auto data = pool.getSoundData (makePoint (folder.getChildFile (name), 5000, 0, 5000), false, true);
        pool.getLoader().push (data);
        EXPECT_FALSE (data->isLoaded());
        EXPECT_FALSE (data->isReady());
        EXPECT_EQ (data->getNumChannels(), 0);
    }
}

TEST_F (SoundDataTest, FileCompletedLaterLoadsOnTheNextUpdate)
{
    const auto f = home.getFolder().getChildFile ("late.wav");
    f.replaceWithText ("RIFF");
    const auto point = makePoint (f, 5000, 0, 5000);

    const auto data = pool.getSoundData (point, false, true);
    pool.getLoader().push (data);
    ASSERT_FALSE (data->isLoaded());

    write ("late.wav", 5000);
    // The same point yields the same object even after a failed load. Asking again is the update
    // that lets the next push try the file once more.
    EXPECT_EQ (pool.getSoundData (point, false, true), data);
    pool.getLoader().push (data);
    EXPECT_TRUE (data->isLoaded());
}

TEST_F (SoundDataTest, ChangeWithoutQueuedLoadWaitsForTheNextQueuedUpdate)
{
    const auto f = write ("change.wav", 20000);
    const auto point = makePoint (f, 20000, 0, 20000);
    const auto data = pool.getSoundData (point, false, true);
    pool.getLoader().push (data);
    ASSERT_TRUE (data->isLoaded());

    auto moved = point.getSoundInfo();
    moved.playbackOffset = 500;
    // With false the new offset is stored but the old samples stay in use, and the need to reload
    // is only noted.
    data->setSoundInfo (moved, false);
    EXPECT_TRUE (data->isLoaded());
    EXPECT_TRUE (data->isReloadPending());

    // The info is the same as in the call before, yet the noted reload makes this call drop the
    // loaded state. The data stays ready meanwhile, so isReady and isLoaded must not be treated as
    // the same.
    data->setSoundInfo (moved, true);
    EXPECT_FALSE (data->isLoaded());
    EXPECT_TRUE (data->isReady());
    EXPECT_FALSE (data->isReloadPending());

    // A queued update that changes nothing keeps the data loaded.
    pool.getLoader().push (data);
    data->setSoundInfo (moved, true);
    EXPECT_TRUE (data->isLoaded());
}

TEST_F (SoundDataTest, ReadRange)
{
    const auto data = pool.getSoundData (makePoint (write ("range.wav", 6000, 2), 6000, 0, 6000), false, true);

    // The end is exclusive, so 100 to 200 gives 100 samples, and index 5 is file sample 105.
    // Nothing was pushed to the loader, so this read does not depend on the preload.
    const auto left = data->readRange (100, 200, 1);
    ASSERT_EQ (left.getNumChannels(), 1);
    ASSERT_EQ (left.getNumSamples(), 100);
    EXPECT_FLOAT_EQ (left.getSample (0, 5), sampler2::test::rampValue (105, 0));

    // An end of zero reads to the end of the file, and a channel count of zero reads every
    // channel.
    const auto whole = data->readRange (0, 0, 0);
    EXPECT_EQ (whole.getNumChannels(), 2);
    EXPECT_EQ (whole.getNumSamples(), 6000);
    EXPECT_FLOAT_EQ (whole.getSample (1, 4500), sampler2::test::rampValue (4500, 1));
}

TEST_F (SoundDataTest, PointIsPlayableOnlyWithLoadedDataWithinItsRepitch)
{
    auto point = makePoint (write ("play.wav", 20000), 20000, 0, 20000);
    EXPECT_FALSE (SoundPoint::isPlayable (point, 0)) << "no data";

    point.soundData = pool.getSoundData (point, false, true);
    EXPECT_FALSE (SoundPoint::isPlayable (point, 0)) << "not loaded";

    pool.getLoader().push (point.soundData);
    ASSERT_TRUE (point.soundData->isLoaded());
    // The limit itself is still playable: 12 semitones match the maximum set in SetUp, and 13
    // exceed it.
    EXPECT_TRUE (SoundPoint::isPlayable (point, 12));
    EXPECT_FALSE (SoundPoint::isPlayable (point, 13)) << "beyond the repitch the preload covers";
}

} // namespace
