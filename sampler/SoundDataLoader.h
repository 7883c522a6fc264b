#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

namespace sampler2
{
class SoundData;

//==============================================================================
/** Loads queued sound data on the "Sound Data Load Thread", or on the pushing thread when
    asynchronous mode is off (offline rendering). Holds weak references, so data dropped
    while queued is skipped. */
class SoundDataLoader : private juce::Thread
{
public:
    /** Asynchronous; the thread is started by startLoading. */
    SoundDataLoader();

    /** Wakes the thread and waits for it; a load in progress finishes first. */
    ~SoundDataLoader() override;

    /** Starts the load thread. CT. */
    void startLoading();

    /** Asks the load thread to finish and waits for it. CT (not the load thread). */
    void stopLoading();

    /** Queues the data; in asynchronous mode wakes the thread, else loads at once. CT. */
    void push (std::weak_ptr<SoundData> data);

    /** Loads queued data that is not both loaded and ready, until the queue is empty or the
        thread is asked to exit. CT. */
    void processQueue();

    /** Loads run on the load thread when set (the default), else on the pushing thread. Any thread. */
    void setAsynchronous (bool shouldBeAsynchronous) noexcept  { asynchronous = shouldBeAsynchronous; }
    bool isAsynchronous() const noexcept                        { return asynchronous.load(); }

    /** The entries waiting to be taken. Any thread. */
    size_t getNumQueued();

    /** True when nothing is queued and no load is under way. Any thread, RT included. */
    bool isIdle() const noexcept                                { return unfinished.load() == 0; }

    static constexpr const char* threadName = "Sound Data Load Thread";

private:
    void run() override;

    std::atomic<bool> asynchronous { true };
    std::atomic<int> unfinished { 0 };              // pushed and not yet loaded or skipped
    std::mutex queueLock;
    std::deque<std::weak_ptr<SoundData>> queue;

    JUCE_DECLARE_NON_COPYABLE (SoundDataLoader)
};

} // namespace sampler2
