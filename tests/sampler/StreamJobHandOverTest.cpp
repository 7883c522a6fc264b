// The streaming hand-over between the worker thread and the audio thread: these tests run the
// real "Stream Job Worker Thread" against this thread playing the audio thread's part, and also
// run under ThreadSanitizer (filter StreamJobHandOver.*).

#include "StreamFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace
{
using namespace sampler2;
using sampler2::test::indexFileFrames;
using sampler2::test::indexValue;

class StreamJobHandOver : public sampler2::test::StreamFixture
{
};

/** Whether the worker soon releases what every one of the jobs held. */
bool workerReleasesAll (const std::vector<std::unique_ptr<StreamJob>>& jobs)
{
    return velmora::test::pumpUntil ([&jobs]
    {
        for (auto& job : jobs)
            if (job->needsWork())
                return false;

        return true;
    }, 5000);
}

//==============================================================================
TEST_F (StreamJobHandOver, WorkerDeliversWhileTheAudioThreadAllocatesNothing)
{
    constexpr int numJobs = 8, block = 128;
    const std::array<SoundPoint, 2> points { makePoint (fileA, 1), makePoint (fileB, 2) };
    const std::array<int, 2> offsets { offsetA, offsetB };

    std::vector<std::unique_ptr<StreamJob>> jobs;

    for (int i = 0; i < numJobs; ++i)
    {
        jobs.push_back (std::make_unique<StreamJob> (worker));
        jobs.back()->setSize (1024);
    }

    std::array<double, numJobs> x {};
    std::array<bool, numJobs> finished {};
    juce::AudioBuffer<float> buffer (1, 2 * block + 16);
    auto allFinished = false, wrongValue = false;
    long allocations = 0;

    worker.setStreamingEnabled (true);

    {
        const velmora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < numJobs; ++i)
        {
            x[static_cast<size_t> (i)] = 12.0;
            jobs[static_cast<size_t> (i)]->setPoint (points[static_cast<size_t> (i % 2)], 12.0);
            jobs[static_cast<size_t> (i)]->update (12.0, 0, false);
        }

        // Each player moves on only when its next block is there; the deadline only ends a hang.
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;

        while (! allFinished && juce::Time::getMillisecondCounter() < deadline)
        {
            allFinished = true;

            for (size_t i = 0; i < numJobs; ++i)
            {
                if (finished[i])
                    continue;

                auto& job = *jobs[i];
                job.takeUpdates();
                const auto first = static_cast<int> (x[i]) - 2;
                const auto length = std::min (static_cast<int> (block * 1.5) + 9, indexFileFrames - first);

                if (job.read (buffer, 0, first, length))
                {
                    for (int k = 0; k < length; ++k)
                        wrongValue = wrongValue || buffer.getSample (0, k) != indexValue (first + k, offsets[i % 2]);

                    x[i] += block * 1.5;
                    job.update (x[i], block, false);
                    finished[i] = x[i] + 2 * block >= indexFileFrames;
                }

                allFinished = allFinished && finished[i];
            }

            juce::Thread::sleep (1);
        }

        for (auto& job : jobs)
            job->reset();

        allocations = counter.getCount();
    }

    EXPECT_TRUE (allFinished);
    EXPECT_FALSE (wrongValue);
    EXPECT_EQ (allocations, 0);

    // The worker releases what the stopped jobs held.
    EXPECT_TRUE (workerReleasesAll (jobs));
}

TEST_F (StreamJobHandOver, RestartsStopsAndSwitchesNeverMixSounds)
{
    constexpr int numJobs = 4, block = 64;
    const std::array<SoundPoint, 2> points { makePoint (fileA, 1), makePoint (fileB, 2) };
    const std::array<int, 2> offsets { offsetA, offsetB };

    std::vector<std::unique_ptr<StreamJob>> jobs;

    for (int i = 0; i < numJobs; ++i)
    {
        jobs.push_back (std::make_unique<StreamJob> (worker));
        jobs.back()->setSize (512);
    }

    struct Player
    {
        double x = 0.0;
        int sound = -1;     // -1 stopped
    };

    std::array<Player, numJobs> players;
    std::mt19937 random (42);
    juce::AudioBuffer<float> buffer (1, block * 2 + 16);
    auto streaming = true;
    int goodReads = 0, wrongReads = 0;

    worker.setStreamingEnabled (true);

    for (int step = 0; step < 4000; ++step)
    {
        // Block start: sometimes the host switches between real-time and offline rendering.
        if (step % 500 == 499)
        {
            streaming = ! streaming;
            worker.setStreamingEnabled (streaming);

            for (auto& job : jobs)
                job->setStreamingEnabled (streaming);
        }

        for (size_t i = 0; i < numJobs; ++i)
        {
            auto& job = *jobs[i];
            auto& player = players[i];
            const auto action = random() % 100;

            if (player.sound < 0 || action < 3)
            {
                player.sound = static_cast<int> (random() % 2);
                player.x = 12.0 + static_cast<double> (random() % 15000);
                job.setPoint (points[static_cast<size_t> (player.sound)], player.x);
                job.update (player.x, 0, false);
            }
            else if (action < 5)
            {
                job.reset();
                player.sound = -1;
                continue;
            }
            else if (action < 6)
            {
                job.setSize (256 + static_cast<int> (random() % 2048));
            }

            job.takeUpdates();
            const auto first = static_cast<int> (player.x) - 2;
            const auto length = std::min (block * 2 + 9, indexFileFrames - first);

            if (length > 0 && job.read (buffer, 0, first, length))
            {
                auto right = true;

                for (int k = 0; k < length; ++k)
                    right = right && buffer.getSample (0, k) == indexValue (first + k, offsets[static_cast<size_t> (player.sound)]);

                ++(right ? goodReads : wrongReads);
                player.x += block * 2.0;
            }

            if (player.x + 4 * block >= indexFileFrames)
                player.x = 12.0 + static_cast<double> (random() % 15000);

            job.update (player.x, block, false);
        }

        if (step % 8 == 0)
            juce::Thread::sleep (1);
    }

    EXPECT_EQ (wrongReads, 0);
    EXPECT_GT (goodReads, 0);
}

TEST_F (StreamJobHandOver, OfflineTheWorkerReadsAheadAndNoBlockGoesWithout)
{
    constexpr int numJobs = 6, block = 8;
    const std::array<SoundPoint, 2> points { makePoint (fileA, 1), makePoint (fileB, 2) };
    const std::array<int, 2> offsets { offsetA, offsetB };

    worker.setStreamingEnabled (false);
    worker.setReadAheadEnabled (true);

    std::vector<std::unique_ptr<StreamJob>> jobs;
    std::array<double, numJobs> x {};
    const auto speed = [] (size_t i) { return 0.75 + 0.5 * static_cast<double> (i); };

    // Small blocks: the preload alone carries the first of them, so the players start without
    // planning and the worker reads what follows.
    for (size_t i = 0; i < numJobs; ++i)
    {
        jobs.push_back (std::make_unique<StreamJob> (worker));
        auto& job = *jobs.back();
        job.setSize (1024);
        job.setMaxBlockSize (block);
        job.setStreamingEnabled (false);
        x[i] = points[i % 2].soundData->getPreloadStart() + 12.0;
        job.setPoint (points[i % 2], x[i]);
    }

    EXPECT_TRUE (velmora::test::pumpUntil ([&jobs]
    {
        auto all = true;

        for (auto& job : jobs)
        {
            job->takeUpdates();
            all = all && job->getAudioMap() != nullptr;
        }

        return all;
    }, 5000)) << "the worker planned every new point on its own";

    juce::AudioBuffer<float> buffer (1, 64);
    int wrongReads = 0, missingReads = 0;

    for (auto playing = true; playing;)
    {
        playing = false;

        for (size_t i = 0; i < numJobs; ++i)
        {
            auto& job = *jobs[i];
            const auto span = static_cast<int> (block * speed (i));
            const auto first = static_cast<int> (x[i]) - 2;

            if (first + span + 9 >= indexFileFrames)
                continue;

            playing = true;
            job.takeUpdates();

            if (! job.read (buffer, 0, first, span + 9))
                ++missingReads;
            else
                for (int k = 0; k < span + 9; ++k)
                    wrongReads += buffer.getSample (0, k) != indexValue (first + k, offsets[i % 2]) ? 1 : 0;

            x[i] += block * speed (i);
            job.update (x[i], block, false, speed (i));
        }
    }

    EXPECT_EQ (missingReads, 0);
    EXPECT_EQ (wrongReads, 0);

    // Offline the worker releases what stopped jobs held, too.
    for (auto& job : jobs)
        job->reset();

    EXPECT_TRUE (workerReleasesAll (jobs));
}

TEST_F (StreamJobHandOver, WorkerStopsPromptlyWhetherBusyOrIdle)
{
    for (const auto streaming : { true, false })
    {
        SCOPED_TRACE (streaming ? "streaming" : "idle");
        const auto point = makePoint (fileA, 1);

        StreamJobWorker ownWorker;
        ownWorker.setStreamingEnabled (streaming);
        std::vector<std::unique_ptr<StreamJob>> jobs;

        // Enough work that the stop request can arrive in the middle of a pass.
        for (int i = 0; i < 64; ++i)
        {
            jobs.push_back (std::make_unique<StreamJob> (ownWorker));
            jobs.back()->setSize (256);
            jobs.back()->setPoint (point, 600.0 + 200.0 * i);
        }

        ASSERT_TRUE (ownWorker.isRunning());
        ownWorker.stop();
        EXPECT_FALSE (ownWorker.isRunning());

        // A stopped worker plans nothing more, and its jobs can still be removed.
        auto& job = *jobs.back();
        job.update (15000.0, 0, false);
        ownWorker.processJobs();
        job.takeUpdates();
        juce::AudioBuffer<float> buffer (1, 16);
        EXPECT_FALSE (job.read (buffer, 0, 15000, 16));
        jobs.clear();
    }
}

} // namespace
