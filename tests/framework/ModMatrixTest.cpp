/*
 * Exercises ModMatrix, which routes named sources to named targets through connections with a
 * depth and separate attack and release times. A typical test registers ids through the fixture,
 * sets or loads connections, feeds global and per-voice source values, runs calculateTargetValues
 * and then reads a target, in that order. Other tests cover what is rejected or kept when ids are
 * unknown, listener calls, serialisation, active voice sets and allocation. The last one edits the
 * matrix on one thread while another calculates and reads.
 */
#include "framework/ModMatrix.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

using velmora::ModMatrix;

namespace
{
constexpr float smoothMS = 10.0f;

/** Two sources and two targets, as a product that drives the matrix would register them. */
struct MatrixFixture
{
    MatrixFixture()
    {
        matrix.registerSource ("lfo", "LFO", 1, true);
        matrix.registerSource ("env", "", 2, false);
        matrix.registerTarget ("param-a", "A");
        matrix.registerTarget ("param-b", "B");
    }

    /** Enough 512-sample blocks at 48 kHz for 10 ms smoothing to settle far below 1e-6. */
    void settle (int blocks = 40)
    {
        // 40 blocks are 20480 samples, about 427 ms. Each 10 ms leaves 1 % of the remaining
        // distance, so practically nothing is left; connections with times of 0 need just one
        // block.
        for (int i = 0; i < blocks; ++i)
            matrix.calculateTargetValues (512);
    }

    // The fixture does not call prepareToPlay, so tests without that call rely on the matrix
    // starting out at 48 kHz.
    ModMatrix matrix;
};

struct CountingListener final : ModMatrix::Listener
{
    void connectionsChanged() override { ++changes; }
    int changes = 0;
};

ModMatrixEntry makeEntry (std::string source, std::string target, float depth, float attack = smoothMS,
                          float release = smoothMS, bool bipolar = false)
{
    ModMatrixEntry e;
    e.sourceID = std::move (source);
    e.targetID = std::move (target);
    e.depth = depth;
    e.attackMS = attack;
    e.releaseMS = release;
    e.bipolar = bipolar;
    return e;
}

void expectSameEntries (const std::vector<ModMatrixEntry>& actual, const std::vector<ModMatrixEntry>& expected)
{
    // ASSERT leaves only this helper, before a shorter vector could be indexed out of range; the
    // calling test carries on.
    ASSERT_EQ (actual.size(), expected.size());

    for (size_t i = 0; i < actual.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (actual[i].sourceID, expected[i].sourceID);
        EXPECT_EQ (actual[i].targetID, expected[i].targetID);
        EXPECT_FLOAT_EQ (actual[i].depth, expected[i].depth);
        EXPECT_FLOAT_EQ (actual[i].attackMS, expected[i].attackMS);
        EXPECT_FLOAT_EQ (actual[i].releaseMS, expected[i].releaseMS);
        EXPECT_EQ (actual[i].bipolar, expected[i].bipolar);
    }
}
} // namespace

//==============================================================================
TEST (ModMatrix, SettlesAtTheSourceScaledByDepth)
{
    // The target reads its global value plus the voice's value; a bipolar connection halves the depth.
    struct Case { float global; int voice; float voiceValue; float depth; bool bipolar; float atVoice; float atOtherVoice; } const cases[] = {
        { 1.0f,  -1, 0.0f,  1.0f,  false, 1.0f,   1.0f },
        { 1.0f,  -1, 0.0f,  1.0f,  true,  0.5f,   0.5f },
        { 0.0f,  3,  0.8f,  0.5f,  false, 0.4f,   0.0f },
        { 0.5f,  3,  1.0f,  -1.0f, true,  -0.75f, -0.25f },
        { 0.25f, 127, -1.0f, 2.0f, false, -1.5f,  0.5f },
    };

    // The expected value is (global + voice) * depth, with the depth halved when bipolar. In the
    // fourth case that is (0.5 + 1.0) * -0.5 = -0.75 at voice 3, and 0.5 * -0.5 = -0.25 at a voice
    // without a value of its own. Results are not limited to -1..1: the fifth case gives (0.25 -
    // 1.0) * 2 = -1.5.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "global " << c.global << " voice " << c.voice << " depth " << c.depth
                                         << (c.bipolar ? " bipolar" : ""));
        MatrixFixture f;
        f.matrix.setConnection ("env", "param-a", { c.depth, smoothMS, smoothMS, c.bipolar });
        f.matrix.setGlobalSourceValue ("env", c.global);
        // A voice of -1 in the table means that no per-voice value is set; voice 0 is then read
        // and must match its neighbour.
        const auto voice = c.voice >= 0 ? c.voice : 0;

        if (c.voice >= 0)
            f.matrix.setSourceValue ("env", voice, c.voiceValue);

        f.settle();

        EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", voice), c.atVoice, 1.0e-5f);
        EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", voice == 0 ? 1 : voice - 1), c.atOtherVoice, 1.0e-5f);
        EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-b", voice), 0.0f) << "other targets stay at 0";
        EXPECT_EQ (f.matrix.getNumConnections ("param-a"), 1);
    }
}

TEST (ModMatrix, ConnectionsToOneTargetAddUpAndRemovalReturnsToZero)
{
    MatrixFixture f;
    // Times of 0 make the target follow within one block, which is why settle (1) is enough in
    // this test.
    f.matrix.setConnection ("env", "param-a", { 0.5f, 0.0f, 0.0f, false });
    f.matrix.setConnection ("lfo", "param-a", { 1.0f, 0.0f, 0.0f, true });
    f.matrix.setGlobalSourceValue ("env", 1.0f);
    f.matrix.setGlobalSourceValue ("lfo", 1.0f);
    f.matrix.setSourceValue ("lfo", 5, 0.4f);
    f.settle (1);

    // env adds 1.0 * 0.5. The bipolar lfo has an effective depth of 0.5 and adds 0.5 from its
    // global value and 0.4 * 0.5 = 0.2 from voice 5, which makes 1.2 in all.
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", 5), 0.5f + 0.5f + 0.2f, 1.0e-6f);
    EXPECT_EQ (f.matrix.getNumConnections ("param-a"), 2);

    f.matrix.removeConnection ("lfo", "param-a");
    f.settle (1);
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", 5), 0.5f, 1.0e-6f) << "the removed connection's voice value is gone";

    f.matrix.removeConnection ("env", "param-a");
    f.settle (1);
    EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-a", 5), 0.0f);
    EXPECT_EQ (f.matrix.getNumConnections ("param-a"), 0);
}

TEST (ModMatrix, SmoothingUsesTheConnectionTimesAndKeepsItsStateAcrossEdits)
{
    MatrixFixture f;
    f.matrix.setConnection ("env", "param-a", { 1.0f, smoothMS, smoothMS, false });
    f.matrix.setGlobalSourceValue ("env", 1.0f);

    // 10 ms at 48 kHz covers 99 % of a step in 480 samples.
    f.matrix.calculateTargetValues (480);
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", 0), 0.99f, 1.0e-4f);

    // A new attack time applies from where the envelope is: 1 - 0.01 * 0.01^(480 / 960).
    f.matrix.setConnection ("env", "param-a", { 1.0f, 2.0f * smoothMS, smoothMS, false });
    f.matrix.calculateTargetValues (480);
    // An envelope restarted from 0 by the edit would only reach 1 - 0.01^0.5 = 0.9, well outside
    // the tolerance.
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", 0), 0.999f, 1.0e-4f);

    // A release of 0 drops to the source at once.
    f.matrix.setConnection ("env", "param-a", { 1.0f, smoothMS, 0.0f, false });
    f.matrix.setGlobalSourceValue ("env", 0.0f);
    f.matrix.calculateTargetValues (64);
    EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-a", 0), 0.0f);

    // The sample rate reaches existing connections: at 96 kHz, 480 samples are half of 10 ms.
    f.matrix.prepareToPlay (96000.0);
    f.matrix.setGlobalSourceValue ("env", 1.0f);
    f.matrix.calculateTargetValues (480);
    // The remaining part is 0.01^(480 / 960) = 0.1. If the connection still ran at 48 kHz, the
    // value would be 0.99.
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-a", 0), 0.9f, 1.0e-4f);
}

TEST (ModMatrix, NegativeTimesCountAsZero)
{
    struct Case { float attack, release; } const cases[] = { { -5.0f, smoothMS }, { smoothMS, -1.0f }, { -1.0f, -1.0e9f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.attack << " / " << c.release);

        for (const bool viaLoad : { false, true })
        {
            MatrixFixture f;

            if (viaLoad)
                f.matrix.loadSerializedMatrix ({ makeEntry ("env", "param-a", 1.0f, c.attack, c.release) });
            else
                f.matrix.setConnection ("env", "param-a", { 1.0f, c.attack, c.release, false });

            expectSameEntries (f.matrix.getSerializedMatrix(),
                               { makeEntry ("env", "param-a", 1.0f, std::max (0.0f, c.attack), std::max (0.0f, c.release)) });

            // A step up then down: a clamped time follows within one block, a 10 ms time does not.
            for (const auto& [input, time] : { std::pair { 1.0f, c.attack }, std::pair { 0.0f, c.release } })
            {
                // The first pass rises from 0 and uses the attack, the second falls from wherever
                // the first ended and uses the release. For a 10 ms time, 64 samples leave
                // 0.01^(64 / 480), about 0.54, of the distance, so a value within 0.1 of the input
                // would mean that the smoothing was lost.
                f.matrix.setGlobalSourceValue ("env", input);
                f.matrix.calculateTargetValues (64);
                const auto value = f.matrix.getModulatedValue ("param-a", 0);

                EXPECT_TRUE (std::isfinite (value));

                if (time < 0.0f)
                {
                    EXPECT_FLOAT_EQ (value, input);
                }
                else
                {
                    EXPECT_GT (std::abs (value - input), 0.1f);
                }
            }
        }
    }
}

TEST (ModMatrix, UnknownTargetsAndVoicesReadZeroWithoutChangingState)
{
    MatrixFixture f;
    f.matrix.setConnection ("env", "param-a", { 1.0f, 0.0f, 0.0f, false });
    f.matrix.setGlobalSourceValue ("env", 0.25f);
    f.matrix.setSourceValue ("env", 0, 0.5f);
    f.matrix.setSourceValue ("env", 127, 0.125f);

    // Ignored: an unknown source and voices outside the range.
    f.matrix.setSourceValue ("nope", 1, 1.0f);
    f.matrix.setGlobalSourceValue ("nope", 1.0f);
    f.matrix.setSourceValue ("env", 128, 1.0f);
    f.matrix.setSourceValue ("env", -1, 1.0f);
    f.settle (1);

    // Negative voices expect the 0.75 of voice 0 although voice 127 was the last valid one
    // written: the recent voice starts at 0 and is moved by setRecentVoice, not by source values.
    struct Case { std::string target; int voice; float expected; } const cases[] = {
        { "param-a", 0, 0.75f },   { "param-a", 127, 0.375f }, { "param-a", 64, 0.25f },
        { "param-a", -1, 0.75f },  { "param-a", -7, 0.75f },   { "param-a", 128, 0.0f },
        { "param-a", 1000, 0.0f }, { "param-x", 0, 0.0f },     { "", -1, 0.0f },
    };

    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (f.matrix.getModulatedValue (c.target, c.voice), c.expected) << c.target << " voice " << c.voice;

    f.matrix.setRecentVoice (127);
    EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-a", -1), 0.375f) << "a negative voice reads the recent voice";
    // A recent voice outside the range makes negative reads give 0, just as a direct read of voice
    // 128 does; it does not fall back to the earlier 127.
    f.matrix.setRecentVoice (200);
    EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-a", -1), 0.0f);

    EXPECT_EQ (f.matrix.getNumConnections ("param-x"), 0);
    EXPECT_TRUE (f.matrix.getActiveVoices ("param-x").empty());
    EXPECT_FALSE (f.matrix.hasTarget ("param-x")) << "getters register nothing";
    EXPECT_FALSE (f.matrix.hasSource ("nope"));
    EXPECT_EQ (f.matrix.getSources().at ("env").getActiveVoices(), (std::set<int> { 0, 127 }));
}

TEST (ModMatrix, ListenersHearSetAndRemoveButNotRejectedEditsOrLoads)
{
    MatrixFixture f;
    CountingListener listener;
    f.matrix.addListener (&listener);
    f.matrix.addListener (&listener);
    f.matrix.addListener (nullptr);

    // setConnection needs both ids to be registered. This call and the next each lack one and must
    // leave neither an entry nor a notification.
    f.matrix.setConnection ("nope", "param-a", { 1.0f, 0.0f, 0.0f, false });
    f.matrix.setConnection ("env", "param-x", { 1.0f, 0.0f, 0.0f, false });
    EXPECT_EQ (listener.changes, 0);
    EXPECT_TRUE (f.matrix.getSerializedMatrix().empty());

    f.matrix.setConnection ("env", "param-a", { 1.0f, 1.0f, 2.0f, false });
    f.matrix.setConnection ("env", "param-a", { 0.5f, 3.0f, 4.0f, true });
    EXPECT_EQ (listener.changes, 2) << "once per edit, a duplicate add is ignored";
    expectSameEntries (f.matrix.getSerializedMatrix(), { makeEntry ("env", "param-a", 0.5f, 3.0f, 4.0f, true) });

    f.matrix.removeConnection ("lfo", "param-b");
    EXPECT_EQ (listener.changes, 3) << "removing a missing pair still notifies";

    // Loading replaces the whole matrix without a notification, so code that must react to a load
    // cannot rely on this listener.
    f.matrix.loadSerializedMatrix ({ makeEntry ("lfo", "param-b", 1.0f) });
    EXPECT_EQ (listener.changes, 3);

    f.matrix.removeListener (&listener);
    f.matrix.removeConnection ("lfo", "param-b");
    EXPECT_EQ (listener.changes, 3);
    EXPECT_TRUE (f.matrix.getSerializedMatrix().empty());
}

TEST (ModMatrix, SerialisedMatrixRoundTripsAndKeepsTheFirstOfADuplicatePair)
{
    // The third entry repeats the first pair with other settings, so the result shows which one
    // was kept. The fourth uses ids the fixture does not register.
    const std::vector<ModMatrixEntry> loaded {
        makeEntry ("env", "param-a", 0.5f, 1.0f, 2.0f, false),
        makeEntry ("lfo", "param-b", -1.0f, 3.0f, 4.0f, true),
        makeEntry ("env", "param-a", 9.0f, 9.0f, 9.0f, true),
        makeEntry ("later", "param-later", 1.0f, 0.0f, 0.0f, false),
    };
    const std::vector<ModMatrixEntry> expected { loaded[0], loaded[1], loaded[3] };

    MatrixFixture f;
    // Must be gone after the load, which replaces existing connections instead of merging with
    // them.
    f.matrix.setConnection ("lfo", "param-a", { 1.0f, 0.0f, 0.0f, false });
    f.matrix.loadSerializedMatrix (loaded);
    expectSameEntries (f.matrix.getSerializedMatrix(), expected);

    MatrixFixture copy;
    // The serialised form must also carry the waiting connection, otherwise ids registered after a
    // save and reload would never get it back.
    copy.matrix.loadSerializedMatrix (f.matrix.getSerializedMatrix());
    expectSameEntries (copy.matrix.getSerializedMatrix(), expected);

    // A connection to ids that are not registered waits until both exist.
    copy.matrix.setGlobalSourceValue ("later", 1.0f);
    copy.settle (1);
    EXPECT_FLOAT_EQ (copy.matrix.getModulatedValue ("param-later", 0), 0.0f);

    copy.matrix.registerSource ("later", "Later", 0, false);
    copy.matrix.registerTarget ("param-later", "Later");
    // Set again because the first value was dropped: a value for an unregistered source is
    // ignored, not kept until the source appears.
    copy.matrix.setGlobalSourceValue ("later", 1.0f);
    copy.settle (1);
    EXPECT_FLOAT_EQ (copy.matrix.getModulatedValue ("param-later", 0), 1.0f);
    EXPECT_EQ (copy.matrix.getNumConnections ("param-a"), 1);

    copy.matrix.loadSerializedMatrix ({});
    EXPECT_TRUE (copy.matrix.getSerializedMatrix().empty());
}

// A preset may list tens of thousands of entries for ids this build does not have: they are
// kept, first of a pair wins, and each costs its names, not a voice's worth of followers.
TEST (ModMatrix, AHugeListOfUnknownIdsLoadsKeepingTheFirstOfEachPairAtTheCostOfItsNames)
{
    constexpr int count = 40000;
    std::vector<ModMatrixEntry> loaded;

    // Source names are unique while each target name comes up twice (entries 0 and 20000 share
    // t0), so the pairs all differ although targets repeat.
    for (int i = 0; i < count; ++i)
        loaded.push_back (makeEntry ("s" + std::to_string (i), "t" + std::to_string (i % (count / 2)), static_cast<float> (i) / count));

    MatrixFixture f;
    // uordblks is glibc's count of bytes in allocated blocks. The list itself is built before the
    // first reading, so the growth is what the matrix keeps.
    const auto before = ::mallinfo2().uordblks;
    f.matrix.loadSerializedMatrix (loaded);
    const auto grown = static_cast<double> (::mallinfo2().uordblks) - static_cast<double> (before);

    const auto serialised = f.matrix.getSerializedMatrix();
    ASSERT_EQ (serialised.size(), loaded.size());
    EXPECT_EQ (serialised.back().sourceID, loaded.back().sourceID);
    // 128 voices with 8 bytes each would already reach this limit, before any names are stored.
    EXPECT_LT (grown / count, 1024.0) << "bytes per entry";

    // A late copy of the very first pair, with a depth of 0.75 instead of 0. The unchanged size
    // and the front depth of 0 show that the copy was dropped.
    loaded.push_back (loaded.front());
    loaded.back().depth = 0.75f;
    f.matrix.loadSerializedMatrix (loaded);
    EXPECT_EQ (f.matrix.getSerializedMatrix().size(), static_cast<size_t> (count));
    EXPECT_FLOAT_EQ (f.matrix.getSerializedMatrix().front().depth, 0.0f);
}

TEST (ModMatrix, SilentVoicesLeaveTheActiveSetsOnlyWhileAnotherVoiceIsLive)
{
    MatrixFixture f;
    f.matrix.setConnection ("env", "param-a", { 1.0f, 0.0f, 0.0f, false });
    f.matrix.setSourceValue ("env", 1, 1.0f);
    f.matrix.setSourceValue ("env", 2, 1.0f);
    f.matrix.setSourceValue ("env", 3, 1.0e-6f);  // too small to become active
    f.settle (1);

    const auto& source = f.matrix.getSources().at ("env");
    EXPECT_EQ (source.getActiveVoices(), (std::set<int> { 1, 2 }));
    EXPECT_EQ (f.matrix.getActiveVoices ("param-a"), (std::set<int> { 1, 2 }));

    f.matrix.setSourceValue ("env", 1, 0.0f);
    f.settle (1);
    EXPECT_EQ (source.getActiveVoices(), (std::set<int> { 2 }));
    EXPECT_EQ (f.matrix.getActiveVoices ("param-a"), (std::set<int> { 2 }));

    // No live voice left: both sets stay as they were.
    f.matrix.setSourceValue ("env", 2, 0.0f);
    f.settle (2);
    EXPECT_EQ (source.getActiveVoices(), (std::set<int> { 2 }));
    EXPECT_EQ (f.matrix.getActiveVoices ("param-a"), (std::set<int> { 2 }));
    EXPECT_FLOAT_EQ (f.matrix.getModulatedValue ("param-a", 2), 0.0f);
}

TEST (ModMatrix, AudioThreadCallsAllocateNothing)
{
    MatrixFixture f;
    f.matrix.setConnection ("env", "param-a", { 1.0f, smoothMS, smoothMS, false });
    f.matrix.setConnection ("lfo", "param-a", { 0.5f, smoothMS, smoothMS, true });
    f.matrix.setConnection ("lfo", "param-b", { 0.5f, smoothMS, smoothMS, false });
    // ghost is never registered, so its connection has to wait. The second load replaces the
    // matrix again and puts two working routes next to the waiting one.
    f.matrix.loadSerializedMatrix ({ makeEntry ("ghost", "param-a", 1.0f) });
    f.matrix.loadSerializedMatrix ({ makeEntry ("env", "param-a", 1.0f), makeEntry ("lfo", "param-b", 0.5f),
                                     makeEntry ("ghost", "param-a", 1.0f) });

    // New times and a new rate make the first calculation reconfigure every follower.
    f.matrix.setConnection ("env", "param-a", { 1.0f, 2.0f, 3.0f, false });
    f.matrix.prepareToPlay (44100.0);

    // Summing the reads gives the test something to check: a matrix that calculated nothing would
    // also allocate nothing, and the final check on the sum rules that out.
    float sum = 0.0f;
    long allocations = 0;

    {
        const velmora::test::ScopedAllocationCounter counter;

        for (int block = 0; block < 8; ++block)
        {
            f.matrix.setGlobalSourceValue ("env", 0.5f);

            for (int v = 0; v < ModMatrix::numVoices; ++v)
            {
                // The env voices are up in the first four blocks and silent in the rest, so both
                // directions run under the counter.
                f.matrix.setSourceValue ("env", v, block < 4 ? 1.0f : 0.0f);
                f.matrix.setSourceValue ("lfo", v, 0.25f);
            }

            f.matrix.calculateTargetValues (256);

            for (int v = -1; v < ModMatrix::numVoices; ++v)
                sum += f.matrix.getModulatedValue ("param-a", v) + f.matrix.getModulatedValue ("param-b", v);

            sum += static_cast<float> (f.matrix.getNumConnections ("param-a"));
        }

        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_GT (sum, 0.0f);
}

TEST (ModMatrix, EditsOnTheMessageThreadRaceNothingOnTheAudioThread)
{
    MatrixFixture f;
    f.matrix.prepareToPlay (48000.0);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, outOfRange { 0 };

    // Depths stay in 0..1 and source values in 0..1, and a target has at most two connections,
    // so any value read lies in 0..4 (global and voice).
    std::thread audio ([&]
    {
        for (int block = 0; ! stop.load(); ++block)
        {
            f.matrix.setGlobalSourceValue ("env", 1.0f);
            f.matrix.setGlobalSourceValue ("lfo", (block % 2) == 0 ? 1.0f : 0.0f);
            f.matrix.setSourceValue ("lfo", block % ModMatrix::numVoices, 1.0f);
            // Half the voice range away from the lfo's voice, and silent every third block, so
            // voices keep changing between live and quiet while connections are edited.
            f.matrix.setSourceValue ("env", (block + 64) % ModMatrix::numVoices, (block % 3) == 0 ? 0.0f : 0.5f);
            f.matrix.calculateTargetValues (64);

            for (const auto* target : { "param-a", "param-b" })
            {
                const auto value = f.matrix.getModulatedValue (target, block % ModMatrix::numVoices);

                // Written as a negated range so that NaN, which fails both comparisons, counts as
                // out of range too.
                if (! (value >= 0.0f && value <= 4.0f))
                    ++outOfRange;
            }

            // Raised after the reads, so the editing thread can tell that a whole block has
            // finished.
            ++blocks;
        }
    });

    // The fixed seed repeats the same edits in each run; how they fall between the audio blocks
    // still varies.
    std::mt19937 rng (1234);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    const char* const sourceIDs[] { "env", "lfo" };
    const char* const targetIDs[] { "param-a", "param-b" };

    for (int i = 0; i < 3000; ++i)
    {
        const auto* source = sourceIDs[rng() % 2];
        const auto* target = targetIDs[rng() % 2];

        switch (rng() % 4)
        {
            case 0:
            case 1:  f.matrix.setConnection (source, target, { unit (rng), 20.0f * unit (rng), 20.0f * unit (rng), (rng() % 2) == 0 }); break;
            case 2:  f.matrix.removeConnection (source, target); break;
            // When the random pair is env and param-b, the list holds that pair twice and the
            // first entry counts.
            default: f.matrix.loadSerializedMatrix ({ makeEntry (source, target, unit (rng)), makeEntry ("env", "param-b", 1.0f) }); break;
        }

        // Let the audio thread catch up now and then, so edits land both inside and between blocks.
        if (i % 64 == 0)
            for (const auto seen = blocks.load(); blocks.load() == seen;)
                std::this_thread::yield();
    }

    // Ends on a known matrix with times of 0, so the checks below do not depend on the random
    // edits.
    f.matrix.loadSerializedMatrix ({ makeEntry ("env", "param-a", 1.0f, 0.0f, 0.0f) });

    // The block running during the load may have started with the old matrix. Waiting for two
    // finished blocks means that the second one began after the load.
    for (const auto seen = blocks.load(); blocks.load() < seen + 2;)
        std::this_thread::yield();

    stop = true;
    audio.join();

    EXPECT_EQ (outOfRange.load(), 0);
    EXPECT_EQ (f.matrix.getSerializedMatrix().size(), 1u);
    EXPECT_EQ (f.matrix.getNumConnections ("param-a"), 1);
    EXPECT_EQ (f.matrix.getNumConnections ("param-b"), 0);
    // No connection leads to param-b any more, so whatever the edits had built up there must be
    // gone.
    EXPECT_NEAR (f.matrix.getModulatedValue ("param-b", 0), 0.0f, 1.0e-6f);
}
