#include "StreamFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace
{
using namespace sampler2;
using sampler2::test::indexFileFrames;

class StreamJobTest : public sampler2::test::StreamFixture
{
protected:
    /** Plans on the fixture's idle worker and adopts, as a worker pass followed by a block does. */
    void pass (StreamJob& job)
    {
        worker.processJobs();
        job.takeUpdates();
    }

    /** Starts the job like a player does and runs the first pass. */
    void start (StreamJob& job, const SoundPoint& point, double position)
    {
        job.setPoint (point, position);
        job.update (position, 0, false);
        pass (job);
    }

    /** Plays forward at speed 1 in blocks of 256 to the position, checking every block. */
    void playForwardTo (StreamJob& job, double& x, double to, int offset)
    {
        for (; x < to; x += 256.0)
        {
            ASSERT_TRUE (readsIndices (job, static_cast<int> (x) - 2, static_cast<int> (x) + 263, offset));
            job.update (x + 256.0, 256, false);
            pass (job);
        }
    }

    static std::vector<std::weak_ptr<const PreparedRange>> streamedRangesOf (const RangeMap* map)
    {
        std::vector<std::weak_ptr<const PreparedRange>> result;

        for (int i = 0; map != nullptr && i < map->getNumRanges(); ++i)
            if (! map->getRange (i).isPlaceholder())
                result.push_back (map->getRangePointer (i));

        return result;
    }
};

//==============================================================================
TEST_F (StreamJobTest, PlaysThroughWithoutGapsAtRangeEdges)
{
    struct Case
    {
        const char* what;
        bool reverse;
        double speed;
        int block;
        int switchStreamingEvery;   // blocks; 0 never
        int halveSizeAt;            // source position; 0 never
    };

    const std::vector<Case> cases {
        { "half speed",                         false, 0.5,  64, 0, 0 },
        { "own speed",                          false, 1.0, 128, 0, 0 },
        { "odd speed, odd block",               false, 1.7, 100, 0, 0 },
        { "three octaves up",                   false, 8.0,  64, 0, 0 },
        { "reverse",                            true,  1.3, 128, 0, 0 },
        { "streaming switched every 5 blocks",  false, 2.0, 128, 5, 0 },
        { "range size halved while playing",    false, 1.0, 128, 0, 8000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto point = makePoint (fileA, 1, [&c] (SoundInfo& info)
        {
            info.reverse = c.reverse;
            info.playbackStartSample = c.reverse ? 19500 : 0;
        });

        StreamJob job (worker);
        job.setSize (1024);

        // Where a player starts: just inside the preload, in the playing direction.
        const auto& data = *point.soundData;
        auto x = c.reverse ? data.getPreloadEnd() - 12.0 : data.getPreloadStart() + 12.0;
        start (job, point, x);

        const auto span = static_cast<int> (c.block * c.speed);

        for (int block = 0;; ++block)
        {
            if (c.switchStreamingEvery > 0 && block > 0 && block % c.switchStreamingEvery == 0)
                job.setStreamingEnabled (! job.isStreamingEnabled());

            if (c.halveSizeAt > 0 && x >= c.halveSizeAt)
                job.setSize (512);

            // The source window an interpolating player reads for this block.
            const auto first = c.reverse ? static_cast<int> (x - (span + 1)) - 2 : static_cast<int> (x) - 2;
            const auto last = first + span + 9;

            if (c.reverse ? first <= 0 : last >= indexFileFrames)
            {
                // The last block reads up to the source's edge: the outermost range ends there.
                ASSERT_TRUE (readsIndices (job, first, last, offsetA)) << "last block " << block;
                break;
            }

            ASSERT_TRUE (readsIndices (job, first, last, offsetA)) << "block " << block;

            x += (c.reverse ? -1.0 : 1.0) * c.block * c.speed;
            job.update (x, c.block, false);
            pass (job);
        }
    }
}

TEST_F (StreamJobTest, InRealTimeEachBlockReadsWhatTheWorkerPlannedBeforeIt)
{
    // Blocks that cover a range or more of source (large host buffers, high-rate files, notes
    // far up), the worker passing once between blocks, as it does in real time.
    struct Case { const char* what; double speed; int block; };
    const Case cases[] = {
        { "a block covers a range",          2.0,  512 },
        { "a block covers four ranges",      8.0,  512 },
        { "a long block at an odd speed",    1.5, 1024 },
        { "small blocks, fast",              3.0,  256 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto point = makePoint (fileA, 1);
        StreamJob job (worker, true);
        job.setSize (1024);
        job.setMaxBlockSize (c.block);

        // The note's first block tells the job its speed; the worker passes before the next.
        auto x = point.soundData->getPreloadStart() + 12.0;
        job.setPoint (point, x);
        job.update (x, 0, false, c.speed);
        job.prepareBlock (c.block, c.speed);
        worker.processJobs();
        const auto span = static_cast<int> (std::ceil (c.block * c.speed));

        for (int block = 0; x + span + 9 < indexFileFrames; ++block)
        {
            job.prepareBlock (c.block, c.speed);
            ASSERT_TRUE (readsIndices (job, static_cast<int> (x) - 2, static_cast<int> (x) + span + 9, offsetA)) << "block " << block;

            x += c.block * c.speed;
            job.update (x, c.block, false, c.speed);
            job.takeUpdates();
            worker.processJobs();
        }
    }
}

TEST_F (StreamJobTest, LoopKeepsItsBodyAndCrossfadeAndDropsWhatFollows)
{
    constexpr int loopStart = 8000, loopEnd = 14000, crossfade = 1000;
    constexpr int fadeStart = loopEnd - crossfade, loopLength = loopEnd - loopStart - crossfade;

    const auto point = makePoint (fileA, 1, [] (SoundInfo& info)
    {
        info.loopMode = 1;
        info.loopStartSample = loopStart;
        info.loopEndSample = loopEnd;
        info.loopCrossfadeSamples = crossfade;
    });

    for (const auto streaming : { true, false })
    {
        SCOPED_TRACE (streaming ? "streaming" : "offline");
        StreamJob job (worker);
        job.setSize (1024);
        job.setStreamingEnabled (streaming);

        constexpr double speed = 1.5;
        constexpr int block = 128;
        double x = 12.0;
        auto inLoop = false, keptOnlyTheLoop = true;
        int blocksInLoop = 0;
        start (job, point, x);

        // Three times round the loop, following the player's path sample by sample.
        for (int b = 0; b < 150; ++b)
        {
            std::set<int> touched;

            for (int k = 0; k < block; ++k)
            {
                const auto p = static_cast<int> (x);

                for (int d = -2; d <= 3; ++d)
                    touched.insert (inLoop && p + d >= loopEnd ? p + d - loopLength : p + d);

                if (inLoop && p >= fadeStart)
                    for (int d = -2; d <= 3; ++d)
                        touched.insert (p + d - fadeStart + loopStart);

                x += speed;

                if (inLoop && x >= loopEnd)
                    x -= loopLength;

                inLoop = inLoop || (x > loopStart + crossfade && x < loopEnd);
            }

            for (const auto position : touched)
                ASSERT_TRUE (readsIndices (job, position, position + 1, offsetA)) << "block " << b;

            job.update (x, block, inLoop);
            pass (job);

            if (inLoop && ++blocksInLoop > 10)
                for (int i = 0; i < job.getAudioMap()->getNumRanges(); ++i)
                    keptOnlyTheLoop = keptOnlyTheLoop && job.getAudioMap()->getRange (i).getStart() < loopEnd;
        }

        EXPECT_GT (blocksInLoop, 100);
        EXPECT_TRUE (keptOnlyTheLoop);
    }
}

TEST_F (StreamJobTest, NewPointNeverPlaysTheOldPointsData)
{
    struct Case
    {
        const char* what;
        bool stopFirst;
        bool streaming;
        bool floodPoints;   // restarts outrun the planner: the new point never reaches it
    };

    const std::vector<Case> cases {
        { "restarted while a map for the old sound is on its way", false, true,  false },
        { "stopped, then restarted",                               true,  true,  false },
        { "restarted more often than the planner runs",            false, true,  true },
        { "offline",                                               false, false, false },
    };

    const auto pointA = makePoint (fileA, 1);
    const auto pointB = makePoint (fileB, 2);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StreamJob job (worker);
        job.setSize (1024);
        job.setStreamingEnabled (c.streaming);

        double x = 12.0;
        start (job, pointA, x);
        playForwardTo (job, x, 5000.0, offsetA);

        // The planner plans the old sound further; the audio thread has not taken that map yet.
        job.update (5300.0, 300, false);
        worker.processJobs();

        if (c.stopFirst)
            job.reset();

        if (c.floodPoints)
            for (size_t i = 0; i < StreamJob::pointQueueCapacity; ++i)
                job.setPoint (pointA, 5300.0);

        job.setPoint (pointB, 5300.0);
        job.takeUpdates();
        EXPECT_TRUE (readsIndices (job, 0, 500, offsetB)) << "the new sound's preload";

        if (c.streaming)
        {
            juce::AudioBuffer<float> buffer (1, 300);
            EXPECT_EQ (job.getAudioMap(), nullptr);
            EXPECT_FALSE (job.read (buffer, 0, 5298, 300));

            job.update (5300.0, 0, false);
            pass (job);

            if (c.floodPoints)
            {
                // The planner only knows the old sound and keeps planning it: none of it is taken.
                EXPECT_EQ (job.getAudioMap(), nullptr);
                EXPECT_FALSE (job.read (buffer, 0, 5298, 300));
                continue;
            }
        }

        EXPECT_TRUE (readsIndices (job, 5298, 5600, offsetB));

        const auto* map = job.getAudioMap();
        ASSERT_NE (map, nullptr);

        for (int i = 0; i < map->getNumRanges(); ++i)
            EXPECT_EQ (map->getRange (i).getSoundData(), pointB.soundData.get());
    }
}

TEST_F (StreamJobTest, OfflineBlocksNeverRunOutOfData)
{
    struct Case
    {
        int block;
        double ratio;
    };

    // The largest ratio runs a block of 8192 past the whole fixture: it must all be there at once.
    const std::vector<Case> cases {
        { 8192, 1.0 },
        { 8192, PlaybackLimits::maxPlaybackRatio },
        { 512,  PlaybackLimits::maxPlaybackRatio },
        { 64,   PlaybackLimits::maxPlaybackRatio },
        { 1,    PlaybackLimits::maxPlaybackRatio },
        { 100,  5.3 },
    };

    const auto point = makePoint (fileA, 1);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "block " << c.block << ", ratio " << c.ratio);
        StreamJob job (worker);
        job.setSize (1024);
        job.setMaxBlockSize (c.block);
        job.setStreamingEnabled (false);

        // No worker pass anywhere: the job plans on the calling thread, from the first block on.
        double x = 12.0;
        job.setPoint (point, x);
        job.update (x, 0, false);

        for (int b = 0; x < indexFileFrames; ++b)
        {
            // Hosts and MIDI split blocks: sizes vary up to the prepared one.
            const auto n = b % 2 == 0 ? c.block : c.block / 3 + 1;
            const auto span = static_cast<int> (n * c.ratio);
            ASSERT_TRUE (readsIndices (job, static_cast<int> (x) - 2, static_cast<int> (x) + span + 7, offsetA))
                << "block " << b;

            x += n * c.ratio;
            job.update (x, n, false);
            job.takeUpdates();
        }
    }
}

TEST_F (StreamJobTest, OfflineAPlanForASlowerSpeedNeverKeepsTheFasterPlansReach)
{
    // Plans reach as far as the speed the player prepares its blocks at asks. One made after
    // the player slowed down holds less ahead than the one before it: the job must plan again
    // when that runs out, not when the earlier plan's would have.
    const auto point = makePoint (fileA, 1);
    StreamJob job (worker);
    job.setSize (1024);
    job.setMaxBlockSize (256);
    job.setStreamingEnabled (false);

    auto x = point.soundData->getPreloadStart() + 12.0;
    job.setPoint (point, x);

    const auto play = [&] (double speed, bool workerReadsAhead)
    {
        constexpr int block = 32;
        job.prepareBlock (block, speed);
        const auto ok = readsIndices (job, static_cast<int> (x) - 2, static_cast<int> (x + block * speed) + 7, offsetA);
        x += block * speed;
        job.update (x, block, false, speed);

        if (workerReadsAhead)
            worker.processReadAheadRequests();

        job.takeUpdates();
        return ok;
    };

    // Fast blocks until this thread has just planned, then one slow block the worker plans for.
    for (const RangeMap* map = job.getAudioMap(); map == job.getAudioMap() || x < 2000.0;)
    {
        map = job.getAudioMap();
        ASSERT_TRUE (play (8.0, false)) << "fast, at " << x;
    }

    const auto* fastPlan = job.getAudioMap();
    ASSERT_TRUE (play (1.0, true));
    ASSERT_NE (job.getAudioMap(), fastPlan) << "the worker planned for the slower speed";

    while (x + 100.0 < indexFileFrames)
        ASSERT_TRUE (play (1.0, false)) << "slow, at " << x;
}

TEST_F (StreamJobTest, OfflineANoteStartsOnItsPreloadWhenItsPlayerPreparesEveryBlock)
{
    // A job whose player prepares every block leaves the reading to the worker while the preload
    // holds the block; one that does not say so plans here at once, for the largest block at the
    // largest speed (at 1024-sample blocks, ranges read on the rendering thread at note starts).
    const auto point = makePoint (fileA, 1);

    for (const auto prepares : { true, false })
    {
        SCOPED_TRACE (prepares ? "prepares every block" : "does not say");
        StreamJob job (worker, prepares);
        job.setSize (1024);
        job.setMaxBlockSize (256);
        job.setStreamingEnabled (false);

        auto x = point.soundData->getPreloadStart() + 12.0;
        job.setPoint (point, x);
        EXPECT_EQ (job.getAudioMap() == nullptr, prepares) << "planned at the start";
        EXPECT_EQ (job.hasReadAheadRequest(), prepares) << "asked the worker instead";

        // Either way every block has its data, with the worker reading ahead only now and then.
        for (int b = 0; x + 100.0 < indexFileFrames; ++b)
        {
            if (prepares)
                job.prepareBlock (64, 1.0);

            ASSERT_TRUE (readsIndices (job, static_cast<int> (x) - 2, static_cast<int> (x) + 64 + 7, offsetA)) << "block " << b;
            x += 64.0;
            job.update (x, 64, false, 1.0);

            if (b % 8 == 0)
                worker.processReadAheadRequests();

            job.takeUpdates();
        }
    }
}

TEST_F (StreamJobTest, RetiredMapsLiveUntilTheAudioThreadMovesOn)
{
    const auto point = makePoint (fileA, 1);
    StreamJob job (worker);
    job.setSize (1024);
    job.setMaxBlockSize (256);

    double x = 12.0;
    start (job, point, x);
    playForwardTo (job, x, 3000.0, offsetA);
    const auto held = streamedRangesOf (job.getAudioMap());
    ASSERT_FALSE (held.empty());

    // The planner moves on twice while this thread still reads its map.
    job.update (6000.0, 0, false);
    worker.processJobs();
    job.update (9000.0, 0, false);
    worker.processJobs();

    for (const auto& range : held)
        EXPECT_FALSE (range.expired());

    EXPECT_TRUE (readsIndices (job, 2998, 3200, offsetA));

    // Once the newest map is adopted, the next pass releases the old ranges.
    job.takeUpdates();
    worker.processJobs();

    for (const auto& range : held)
        EXPECT_TRUE (range.expired());

    // A stopped job keeps nothing.
    const auto current = streamedRangesOf (job.getAudioMap());
    ASSERT_FALSE (current.empty());
    job.reset();
    EXPECT_TRUE (job.needsWork());
    worker.processJobs();
    EXPECT_FALSE (job.needsWork());

    for (const auto& range : current)
        EXPECT_TRUE (range.expired());
}

TEST_F (StreamJobTest, NotesOfOneSoundShareTheRangesTheyBothHold)
{
    for (const auto streaming : { true, false })
    {
        SCOPED_TRACE (streaming ? "streaming" : "offline");
        const auto point = makePoint (fileA, 1);
        StreamJob first (worker), second (worker);

        for (auto* job : { &first, &second })
        {
            job->setSize (1024);
            job->setStreamingEnabled (streaming);
            double x = 12.0;
            start (*job, point, x);
            playForwardTo (*job, x, 3000.0, offsetA);
        }

        // The second note read nothing of its own: it plays the first one's samples.
        ASSERT_NE (first.findRange (3100), nullptr);
        EXPECT_EQ (first.findRange (3100), second.findRange (3100));

        // Moved to another file, the sound's next note reads that file, not a range of the old
        // one that the first two still hold.
        auto info = *point.soundData->getSoundInfo();
        info.file = fileB;
        point.soundData->setSoundInfo (info, true);
        pool.getLoader().push (point.soundData);
        ASSERT_TRUE (point.soundData->isLoaded());

        StreamJob third (worker);
        third.setSize (1024);
        third.setStreamingEnabled (streaming);
        double x = 12.0;
        start (third, point, x);
        playForwardTo (third, x, 3000.0, offsetB);
        EXPECT_TRUE (readsIndices (first, 3000, 3200, offsetA));

        // The sound itself keeps no range alive.
        const auto held = streamedRangesOf (first.getAudioMap());
        ASSERT_FALSE (held.empty());

        for (auto* job : { &first, &second, &third })
            job->reset();

        worker.processJobs();
        worker.processReadAheadRequests();

        for (const auto& range : held)
            EXPECT_TRUE (range.expired());
    }
}

TEST_F (StreamJobTest, ARangeSizedForTheSoundsEarlierFileIsNotShared)
{
    const auto stereo = home.getFolder().getChildFile ("stereo.wav");
    ASSERT_TRUE (sampler2::test::writeIndexFile (stereo, indexFileFrames, offsetB, 2));
    const auto point = makePoint (fileA, 1);

    // The range takes the mono file's channel count; the sound moves to the stereo file
    // before the range is read.
    const auto range = std::make_shared<PreparedRange> (point.soundData, 1024, 1024, false);
    auto info = *point.soundData->getSoundInfo();
    info.file = stereo;
    point.soundData->setSoundInfo (info, true);
    pool.getLoader().push (point.soundData);
    ASSERT_TRUE (point.soundData->isLoaded());
    ASSERT_EQ (point.soundData->getNumChannels(), 2);

    ASSERT_TRUE (range->load());
    point.soundData->shareRange (range);
    EXPECT_EQ (point.soundData->findSharedRange (1024, 2048), nullptr);
}

// A wake is a system call on the rendering thread. Offline, the requests of blocks shorter
// than samplesPerWake share one; in real time, where the thread polls every job by itself, a
// wake held over from offline blocks is never sent.
TEST (StreamJobWorkerTest, BlocksShareAWakeOfflineAndSendNoneInRealTime)
{
    struct Block
    {
        int samples;
        bool streaming, requests;
    };

    struct Case
    {
        const char* name;
        std::vector<Block> blocks;
        int wakes;
    };

    const auto repeat = [] (int times, Block block) { return std::vector<Block> (static_cast<size_t> (times), block); };
    const auto join = [] (std::vector<Block> a, const std::vector<Block>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    };

    constexpr auto per = StreamJobWorker::samplesPerWake;

    for (const auto& c : std::vector<Case> {
             { "the first request wakes at once", repeat (1, { 64, false, true }), 1 },
             { "later ones wait for samplesPerWake samples", repeat (per / 64, { 64, false, true }), 1 },
             { "and then wake", repeat (per / 64 + 1, { 64, false, true }), 2 },
             { "a long block wakes at its end", repeat (2, { 4 * per, false, true }), 2 },
             { "a block without requests sends nothing", join (repeat (1, { 64, false, true }), repeat (40, { 64, false, false })), 1 },
             { "a held wake is dropped in real time",
               join (repeat (2, { 64, false, true }), repeat (40, { 64, true, false })), 1 },
             { "and the next offline request wakes at once",
               join (join (repeat (2, { 64, false, true }), repeat (40, { 64, true, false })), repeat (1, { 64, false, true })), 2 } })
    {
        SCOPED_TRACE (c.name);
        StreamJobWorker worker;
        worker.setReadAheadEnabled (false);

        for (const auto& block : c.blocks)
        {
            worker.setStreamingEnabled (block.streaming);
            const StreamJobWorker::WakeBatch batch (worker, block.samples);

            if (block.requests)
                worker.wake();
        }

        EXPECT_EQ (worker.getNumWakesSent(), c.wakes);
    }
}

TEST_F (StreamJobTest, ReadFillsTheChannelsBothSidesHave)
{
    const auto file = home.getFolder().getChildFile ("stereo.wav");
    ASSERT_TRUE (sampler2::test::writeIndexFile (file, 3000, 0, 2));
    const auto point = makePoint (file, 3, [] (SoundInfo& info) { info.sourceEndSample = info.playbackEndSample = info.loopEndSample = 3000; });

    StreamJob job (worker);
    job.setSize (1024);
    double x = 12.0;
    start (job, point, x);
    job.update (1000.0, 0, false);
    pass (job);

    for (const auto channels : { 1, 2, 3 })
    {
        SCOPED_TRACE (testing::Message() << channels << " channels");
        juce::AudioBuffer<float> buffer (channels, 600);
        buffer.clear();

        // [500, 1100) spans the preload's end and a streamed range.
        ASSERT_TRUE (job.read (buffer, 0, 500, 600));

        for (int i = 0; i < 600; ++i)
        {
            ASSERT_EQ (buffer.getSample (0, i), sampler2::test::indexValue (500 + i, 0, 0));

            if (channels > 1)
            {
                ASSERT_EQ (buffer.getSample (1, i), sampler2::test::indexValue (500 + i, 0, 1));
            }

            if (channels > 2)
            {
                ASSERT_EQ (buffer.getSample (2, i), 0.0f);
            }
        }
    }
}

} // namespace
