/*
 * Checks an envelope that moves towards its input exponentially, with one time for rising and
 * another for falling. Expected values come from the closed formula: after the configured time 1 %
 * of the distance is left. The tests compare single updates with long ones, signed input with
 * magnitudes, and changed times with those given at construction. They read the public envelope
 * and lastInput fields after processing.
 */
#include "framework/EnvelopeFollower.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace
{
//==============================================================================
TEST (EnvelopeFollower, FollowsSignedInputWithItsOwnRiseAndFallTimes)
{
    // Factor by which the distance to the input shrinks per sample. 10 ms at 48 kHz are 480
    // samples, and the 480th power of this factor is 0.01.
    const auto attack10ms = std::pow (0.01f, 1.0f / 480.0f);        // 48 kHz, 10 ms
    const auto release100ms = std::pow (0.01f, 1.0f / 4800.0f);     // 48 kHz, 100 ms

    struct Case
    {
        const char* name;
        float attackMs, releaseMs;
        double sampleRate;
        // Each pair holds one input constant for that many samples; the pairs run in order on the
        // same follower.
        std::vector<std::pair<float, int>> updates;   // input, number of samples
        float expected;
    };

    // Direction, not sign, selects the time: from 0 towards -1 the envelope falls, so the release
    // applies and 480 samples give -1 + 0.01^0.1, about -0.369. In the row that falls back, 480
    // samples at 1 reach 0.99, and 4800 at 0 leave 1 % of that, 0.0099.
    const Case cases[] = {
        { "no sample rate jumps to the input",        10.0f, 10.0f,  0.0,     { { 0.7f, 1 } },              0.7f },
        { "no sample rate keeps the sign",            10.0f, 10.0f,  0.0,     { { 0.7f, 1 }, { -0.3f, 1 } }, -0.3f },
        { "one sample rises by 1 - coefficient",      10.0f, 100.0f, 48000.0, { { 1.0f, 1 } },              1.0f - attack10ms },
        { "a negative input falls with the release",  10.0f, 100.0f, 48000.0, { { -1.0f, 480 } },           -1.0f + std::pow (release100ms, 480.0f) },
        { "falling back uses the release",            10.0f, 100.0f, 48000.0, { { 1.0f, 480 }, { 0.0f, 4800 } }, 0.0099f },
        { "zero samples change nothing",              10.0f, 10.0f,  48000.0, { { 1.0f, 0 } },              0.0f },
        { "negative times jump instead of running away", -5.0f, -5.0f, 48000.0, { { 1.0f, 1 }, { 1.0f, 1000 } }, 1.0f },
        { "negative sample counts change nothing",    10.0f, 10.0f,  48000.0, { { 1.0f, -480 } },           0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EnvelopeFollower follower (c.attackMs, c.releaseMs, c.sampleRate);

        for (const auto& [input, numSamples] : c.updates)
            follower.process (input, numSamples);

        EXPECT_NEAR (follower.envelope, c.expected, 1e-4f);
        // lastInput is updated even when the sample count is zero or negative and the envelope
        // stays put.
        EXPECT_EQ (follower.lastInput, c.updates.back().first);
    }
}

TEST (EnvelopeFollower, OneLongUpdateMatchesSingleSampleUpdates)
{
    EnvelopeFollower perSample (10.0f, 10.0f);
    EnvelopeFollower perBlock (10.0f, 10.0f);
    perSample.setSampleRate (48000.0);
    perBlock.setSampleRate (48000.0);

    for (int i = 0; i < 480; ++i)
        perSample.process (1.0f, 1);

    perBlock.process (1.0f, 480);

    // 10 ms covers 99 % of a step.
    EXPECT_NEAR (perSample.envelope, 0.99f, 1e-4f);
    // The tolerance is tighter than for the follower above, which rounds 480 times on the way.
    EXPECT_NEAR (perBlock.envelope, 0.99f, 1e-5f);
}

TEST (EnvelopeFollower, AMeterFollowsTheMagnitudeOfEverySample)
{
    EnvelopeFollower meter (50.0f, 1000.0f, 48000.0);
    EnvelopeFollower reference (50.0f, 1000.0f, 48000.0);
    std::vector<float> block (4800);

    // From sample 2401 on the wave is shifted down by 0.5 and swings between about -1.3 and 0.3,
    // so a meter that ignored negative samples would read too low.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.8f * std::sin (static_cast<float> (i) * 0.05f) - (i > 2400 ? 0.5f : 0.0f);

    meter.processMagnitudes (block.data(), static_cast<int> (block.size()));

    for (const auto sample : block)
    {
        reference.process (std::abs (sample), 1);
        ASSERT_GE (reference.envelope, 0.0f);
    }

    EXPECT_NEAR (meter.envelope, reference.envelope, 1.0e-5f);
    EXPECT_EQ (meter.lastInput, std::abs (block.back()));
    // Rules out that both followers agree merely because neither moved.
    EXPECT_GT (meter.envelope, 0.3f);
}

TEST (EnvelopeFollower, NewTimesApplyAtTheStoredSampleRate)
{
    EnvelopeFollower follower (10.0f, 10.0f, 48000.0);
    // The sample rate is not set again: 4800 samples reach 0.99 only if the new 100 ms are
    // converted at the 48 kHz given before. The negative release makes the next fall a jump to the
    // input.
    follower.setTimes (100.0f, -1.0f);

    follower.process (1.0f, 4800);
    EXPECT_NEAR (follower.envelope, 0.99f, 1e-5f);

    follower.process (0.0f, 1);
    EXPECT_EQ (follower.envelope, 0.0f);
}

TEST (EnvelopeFollower, ProcessDoesNotAllocate)
{
    EnvelopeFollower follower (50.0f, 1000.0f, 44100.0);
    // Created after the follower, so what its construction allocates stays out of the count.
    velmora::test::ScopedAllocationCounter allocations;

    for (int i = 0; i < 1000; ++i)
        follower.process (std::sin (static_cast<float> (i) * 0.1f), 1 + i % 64);

    EXPECT_EQ (allocations.getCount(), 0);
}

} // namespace
