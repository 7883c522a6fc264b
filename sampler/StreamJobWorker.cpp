#include "sampler/StreamJobWorker.h"

#include "sampler/StreamJob.h"

#include <algorithm>

namespace sampler2
{
StreamJobWorker::StreamJobWorker()
    : juce::Thread (threadName)
{
    startThread (juce::Thread::Priority::high);
}

StreamJobWorker::~StreamJobWorker()
{
    stop();
}

void StreamJobWorker::stop()
{
    // A time-out would kill the thread mid-read: wake it and wait for it instead.
    signalThreadShouldExit();
    notify();
    stopThread (-1);
}

//==============================================================================
void StreamJobWorker::addJob (StreamJob* job)
{
    const std::lock_guard<std::mutex> guard (jobsLock);
    jobs.push_back (job);
}

void StreamJobWorker::removeJob (StreamJob* job)
{
    const std::lock_guard<std::mutex> guard (jobsLock);
    jobs.erase (std::remove (jobs.begin(), jobs.end(), job), jobs.end());
}

void StreamJobWorker::processJobs()
{
    // The pass holds the list for its whole length, so a removed job is never planned again.
    const std::lock_guard<std::mutex> guard (jobsLock);

    for (auto* job : jobs)
    {
        if (threadShouldExit())
            return;

        if (job->isStreamingEnabled() && job->needsWork())
            job->plan();
    }
}

void StreamJobWorker::run()
{
    while (! threadShouldExit())
    {
        if (streaming)
            processJobs();

        wait (pollIntervalMs);
    }
}

} // namespace sampler2
