#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <semaphore.h>
#include <mutex>
#include <vector>

namespace sampler2
{
class StreamJob;

//==============================================================================
/** Plans and reads the ranges of every registered stream job on the "Stream Job Worker
    Thread". In real time it polls every job every 10 ms. With streaming off (offline rendering)
    it reads ahead for the jobs that ask, woken as they ask, so that the audio thread rarely
    plans itself. The thread is never stopped or started from the audio thread, since stopping
    waits for disk reads and starting creates a thread. */
class StreamJobWorker : private juce::Thread
{
public:
    /** Starts the thread at high priority. UI. */
    StreamJobWorker();

    /** Stops the thread, waiting for the job it is planning; jobs must be gone first. UI. */
    ~StreamJobWorker() override;

    //==============================================================================
    /** What the thread's passes read of a job before the job itself: whether it may need work
        (set by the job whenever what it needs may have changed, cleared by the pass that found
        it needing none) and whether it asked to read ahead. The slots lie together, so a pass
        over thousands of idle jobs reads a line per four jobs instead of several lines of each. */
    struct Slot
    {
        std::atomic<bool> mayNeedWork { true };
        std::atomic<bool> readAheadAsked { false };
        StreamJob* job = nullptr;
    };

    /** Registers a job; called by its constructor. The slot stays the job's until removeJob. UI. */
    Slot& addJob (StreamJob* job);

    /** Unregisters a job, waiting for a pass in progress; called by its destructor. UI. */
    void removeJob (Slot& slot);

    /** Plans every streaming job that needs work. The thread runs it; tests may run it on their
        own thread while the worker idles. CT. */
    void processJobs();

    /** Plans every job that asked to read ahead. The thread runs it with streaming off. CT. */
    void processReadAheadRequests();

    /** Wakes the thread at once: a job asked to read ahead. Takes no lock; a system call at
        most, and none while an earlier wake waits for the thread's next pass. Inside a
        WakeBatch the wake waits for the batch's end, or a later batch's. Offline only. */
    void wake() noexcept;

    /** Holds the wakes of the rendering thread for its lifetime, a block of numSamples, and
        at its end wakes once if any job asked: a block's requests then cost one system call,
        not one each. Small blocks share a wake: it waits until samplesPerWake samples were
        rendered since the last one (a request is made far ahead of the data it asks for, and
        a block that finds its data missing reads it itself). RT. */
    class WakeBatch
    {
    public:
        WakeBatch (StreamJobWorker& w, int numSamples) noexcept : worker (w), samples (numSamples)
        {
            worker.holdingWakes = true;
        }

        ~WakeBatch()
        {
            worker.holdingWakes = false;
            worker.samplesSinceWake = std::min (worker.samplesSinceWake + samples, samplesPerWake);

            // In real time the thread polls every job itself: a wake held over from offline
            // blocks is dropped, not sent from the audio thread.
            if (worker.isStreamingEnabled())
            {
                worker.wakeHeld = false;
                return;
            }

            if (worker.wakeHeld && worker.samplesSinceWake >= samplesPerWake)
            {
                worker.wakeHeld = false;
                worker.samplesSinceWake = 0;
                worker.wake();
            }
        }

    private:
        StreamJobWorker& worker;
        const int samples;
        JUCE_DECLARE_NON_COPYABLE (WakeBatch)
    };

    //==============================================================================
    /** Lets the thread poll every job (on) or read ahead for the jobs that ask (off). Call at
        the start of a block, together with each job's StreamJob::setStreamingEnabled. RT. */
    void setStreamingEnabled (bool shouldStream) noexcept  { streaming = shouldStream; }
    bool isStreamingEnabled() const noexcept                { return streaming.load(); }

    /** Whether the thread reads ahead with streaming off (on by default); off, it idles and the
        jobs plan on the audio thread when they must. For tests that run passes themselves. */
    void setReadAheadEnabled (bool shouldReadAhead) noexcept    { readAhead = shouldReadAhead; }

    /** Wakes the thread and waits for it to exit; the pass in progress ends after its current
        job. Jobs stay registered and are no longer planned. UI. */
    void stop();

    /** Whether the thread is running. Any thread. */
    bool isRunning() const                                  { return isThreadRunning(); }

    /** Wakes that no batch held: each one posts (a system call) unless the thread has not
        started a pass since the last. For tests. Any thread. */
    int getNumWakesSent() const noexcept                    { return wakesSent.load(); }

    static constexpr const char* threadName = "Stream Job Worker Thread";

    /** Milliseconds between passes. */
    static constexpr int pollIntervalMs = 10;

    /** Rendered samples a held wake waits for at most: the wake, a system call on the
        rendering thread, comes every sixteenth block at 64 samples and every fourth at 256,
        and each pass of the worker then serves more requests. At the playing speed a request
        comes 2,048 source samples after the last, about 6,000 before its data is needed. */
    static constexpr int samplesPerWake = 1024;

private:
    void run() override;
    void waitForWork() noexcept;

    std::atomic<bool> streaming { true }, readAhead { true };
    std::atomic<int> wakesSent { 0 };
    std::atomic<bool> wakePending { false };   // posted, and the thread has not started its pass since
    bool holdingWakes = false, wakeHeld = false;   // the rendering thread's only
    int samplesSinceWake = samplesPerWake;          // the rendering thread's only
    sem_t wakeUp;
    std::mutex jobsLock;
    std::deque<Slot> slots;             // a deque: slots never move while jobs hold them
    std::vector<Slot*> freeSlots;

    JUCE_DECLARE_NON_COPYABLE (StreamJobWorker)
};

} // namespace sampler2
