#include "sampler/StreamJobWorker.h"

#include "sampler/StreamJob.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace sampler2
{
StreamJobWorker::StreamJobWorker()
    : juce::Thread (threadName)
{
    sem_init (&wakeUp, 0, 0);
    startThread (juce::Thread::Priority::high);
}

StreamJobWorker::~StreamJobWorker()
{
    stop();
    sem_destroy (&wakeUp);
}

void StreamJobWorker::stop()
{
    // A time-out would kill the thread mid-read: wake it and wait for it instead.
    signalThreadShouldExit();
    sem_post (&wakeUp);
    stopThread (-1);
}

void StreamJobWorker::wake() noexcept
{
    // One post until the thread runs serves every job that asks before it: its pass reads
    // every request. A post that wakes a sleeping thread is a system call, and a block can
    // bring hundreds of requests.
    if (holdingWakes)
    {
        wakeHeld = true;
        return;
    }

    wakesSent.fetch_add (1, std::memory_order_relaxed);

    if (! wakePending.exchange (true))
        sem_post (&wakeUp);
}

void StreamJobWorker::waitForWork() noexcept
{
    timespec until {};
    clock_gettime (CLOCK_MONOTONIC, &until);
    until.tv_nsec += pollIntervalMs * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;

    while (sem_clockwait (&wakeUp, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR)
    {
    }

    // One pass serves every request made so far; a request from here on posts again.
    while (sem_trywait (&wakeUp) == 0)
    {
    }

    wakePending.store (false);
}

//==============================================================================
StreamJobWorker::Slot& StreamJobWorker::addJob (StreamJob* job)
{
    const std::lock_guard<std::mutex> guard (jobsLock);
    Slot* slot = nullptr;

    if (freeSlots.empty())
    {
        slot = &slots.emplace_back();
    }
    else
    {
        slot = freeSlots.back();
        freeSlots.pop_back();
    }

    slot->job = job;
    slot->mayNeedWork = true;
    slot->readAheadAsked = false;
    return *slot;
}

void StreamJobWorker::removeJob (Slot& slot)
{
    const std::lock_guard<std::mutex> guard (jobsLock);

    if (slot.job != nullptr)
    {
        slot.job = nullptr;
        freeSlots.push_back (&slot);
    }
}

void StreamJobWorker::processJobs()
{
    // The pass holds the list for its whole length, so a removed job is never planned again.
    const std::lock_guard<std::mutex> guard (jobsLock);

    for (auto& slot : slots)
    {
        // Cleared before the job is read: a change the job marks from here on is seen by the
        // next pass, and one marked before by this one.
        if (slot.job == nullptr || ! slot.mayNeedWork.load (std::memory_order_relaxed)
            || ! slot.mayNeedWork.exchange (false, std::memory_order_acq_rel))
            continue;

        if (threadShouldExit())
            return;

        auto* job = slot.job;

        if (! job->isStreamingEnabled())
        {
            slot.mayNeedWork.store (true, std::memory_order_relaxed);
            continue;
        }

        // A job that needed work may need more: only a pass that finds it needing none lets it rest.
        if (job->needsWork())
        {
            job->plan();
            slot.mayNeedWork.store (true, std::memory_order_relaxed);
        }
    }
}

void StreamJobWorker::processReadAheadRequests()
{
    const std::lock_guard<std::mutex> guard (jobsLock);

    for (auto& slot : slots)
    {
        if (slot.job == nullptr || ! slot.readAheadAsked.load (std::memory_order_relaxed)
            || ! slot.readAheadAsked.exchange (false, std::memory_order_acq_rel))
            continue;

        if (threadShouldExit())
            return;

        auto* job = slot.job;

        if (job->isStreamingEnabled())
            slot.readAheadAsked.store (job->hasReadAheadRequest(), std::memory_order_relaxed);
        else if (job->takeReadAheadRequest())
            job->plan (true);
    }
}

void StreamJobWorker::run()
{
    while (! threadShouldExit())
    {
        if (streaming)
            processJobs();
        else if (readAhead)
            processReadAheadRequests();

        waitForWork();
    }
}

} // namespace sampler2
