#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>

namespace velmora::test
{
/** Runs the JUCE message loop for the given time, so timers and async calls are delivered. */
void pumpMessages (int milliseconds);

/** Runs the message loop until the condition holds or the time-out passes; returns the condition. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMilliseconds = 2000);

/** A fresh folder under the system temp folder, deleted again with the object. HOME,
    XDG_CONFIG_HOME and XDG_DATA_HOME point into it while it exists. */
class ScopedTestHome
{
public:
    ScopedTestHome();
    ~ScopedTestHome();

    juce::File getFolder() const { return folder; }

private:
    juce::File folder;
    juce::String previousHome, previousConfig, previousData;
};

//==============================================================================
/** A full disk that needs no root: while an instance exists, no file this process writes grows
    past the limit. A write across it comes back short, the next fails with EFBIG, and SIGXFSZ
    is ignored rather than ending the process. */
class ScopedFileSizeLimit
{
public:
    explicit ScopedFileSizeLimit (long long bytes);
    ~ScopedFileSizeLimit();

private:
    unsigned long long previousLimit;
    void (*previousHandler) (int);
};

//==============================================================================
/** Counts heap allocations and releases made with operator new and delete on the calling
    thread while an instance is alive. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    /** Allocations counted so far on this thread. */
    long getCount() const noexcept;

    /** Blocks released so far on this thread. */
    long getReleaseCount() const noexcept;

private:
    long startCount, startReleases;
};

} // namespace velmora::test
