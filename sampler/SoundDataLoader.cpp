#include "sampler/SoundDataLoader.h"

#include "sampler/SoundData.h"

namespace sampler2
{
SoundDataLoader::SoundDataLoader()
    : juce::Thread (threadName)
{
}

SoundDataLoader::~SoundDataLoader()
{
    stopLoading();
}

void SoundDataLoader::startLoading()
{
    startThread();
}

void SoundDataLoader::stopLoading()
{
    // A time-out would kill the thread mid-read: wake it and wait for it instead.
    signalThreadShouldExit();
    notify();
    stopThread (-1);
}

void SoundDataLoader::push (std::weak_ptr<SoundData> data)
{
    {
        const std::lock_guard<std::mutex> guard (queueLock);
        queue.push_back (std::move (data));
        ++unfinished;
    }

    if (asynchronous)
        notify();
    else
        processQueue();
}

size_t SoundDataLoader::getNumQueued()
{
    const std::lock_guard<std::mutex> guard (queueLock);
    return queue.size();
}

void SoundDataLoader::processQueue()
{
    for (;;)
    {
        std::shared_ptr<SoundData> data;

        {
            const std::lock_guard<std::mutex> guard (queueLock);

            if (queue.empty())
                return;

            data = queue.front().lock();
            queue.pop_front();
        }

        // Counted down once the entry is done with, so a waiter never sees a load half way.
        const struct Done { std::atomic<int>& count; ~Done() { --count; } } done { unfinished };

        if (data == nullptr || (data->isLoaded() && data->isReady()))
            continue;

        data->load();

        if (threadShouldExit())
            return;
    }
}

void SoundDataLoader::run()
{
    while (! threadShouldExit())
    {
        processQueue();
        wait (500);
    }
}

} // namespace sampler2
