#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace sampler2
{
class StreamJob;

//==============================================================================
/** Plans and reads the ranges of every registered stream job on the "Stream Job Worker
    Thread", polling every 10 ms. With streaming off the thread idles and the jobs plan on the
    audio thread; it is never stopped or started from there, since stopping waits for disk reads
    and starting creates a thread. */
class StreamJobWorker : private juce::Thread
{
public:
    /** Starts the thread at high priority. UI. */
    StreamJobWorker();

    /** Stops the thread, waiting for the job it is planning; jobs must be gone first. UI. */
    ~StreamJobWorker() override;

    //==============================================================================
    /** Registers a job; called by its constructor. UI. */
    void addJob (StreamJob* job);

    /** Unregisters a job, waiting for a pass in progress; called by its destructor. UI. */
    void removeJob (StreamJob* job);

    /** Plans every streaming job that needs work. The thread runs it; tests may run it on their
        own thread while the worker idles. CT. */
    void processJobs();

    //==============================================================================
    /** Lets the thread plan (on) or idle (off). Call at the start of a block, together with
        each job's StreamJob::setStreamingEnabled. RT. */
    void setStreamingEnabled (bool shouldStream) noexcept  { streaming = shouldStream; }
    bool isStreamingEnabled() const noexcept                { return streaming.load(); }

    /** Wakes the thread and waits for it to exit; the pass in progress ends after its current
        job. Jobs stay registered and are no longer planned. UI. */
    void stop();

    /** Whether the thread is running. Any thread. */
    bool isRunning() const                                  { return isThreadRunning(); }

    static constexpr const char* threadName = "Stream Job Worker Thread";

    /** Milliseconds between passes. */
    static constexpr int pollIntervalMs = 10;

private:
    void run() override;

    std::atomic<bool> streaming { true };
    std::mutex jobsLock;
    std::vector<StreamJob*> jobs;

    JUCE_DECLARE_NON_COPYABLE (StreamJobWorker)
};

} // namespace sampler2
