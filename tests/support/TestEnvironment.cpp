/*
 * Replaces the global operator new and delete for the whole executable so that heap use can be
 * counted per thread, and implements the scoped helpers that change process-wide state and put it
 * back. The operators funnel into three functions that count only while countingDepth on the
 * calling thread is above zero; ScopedAllocationCounter raises that depth and reports the growth
 * since its start. The home and file-size helpers save the old settings when built and restore
 * them when destroyed, so nested instances must end in reverse order.
 */
#include "support/TestEnvironment.h"

#include <csignal>
#include <cstdlib>
#include <new>

#include <sys/resource.h>

namespace
{
// The totals only grow and are never reset, so nested counters on one thread can each subtract
// their own starting value.
thread_local long allocationsOnThisThread = 0;
thread_local long releasesOnThisThread = 0;
// A depth rather than a flag: when an inner counter ends, an outer one goes on counting.
thread_local int countingDepth = 0;

void countedRelease (void* p) noexcept
{
    // Deleting null is legal and releases nothing, so it is not counted.
    if (p != nullptr && countingDepth > 0)
        ++releasesOnThisThread;

    // One release function serves every form of delete because both allocating functions take
    // their blocks from malloc or aligned_alloc, which free accepts alike.
    std::free (p);
}

void* countedAllocate (std::size_t size)
{
    // Counted before the attempt, so a request that fails counts as well.
    if (countingDepth > 0)
        ++allocationsOnThisThread;

    // malloc may answer a size of 0 with null, which would look like exhausted memory here;
    // operator new has to return a real pointer even then.
    if (auto* p = std::malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* countedAllocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (countingDepth > 0)
        ++allocationsOnThisThread;

    const auto align = static_cast<std::size_t> (alignment);
    // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
    // alignment 64 give 163 / 64 * 64 = 128. Size 0 stays 0 and is replaced by one alignment unit
    // below.
    const auto rounded = (size + align - 1) / align * align;

    if (auto* p = std::aligned_alloc (align, rounded == 0 ? align : rounded))
        return p;

    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAllocate (size); }
void* operator new[] (std::size_t size) { return countedAllocate (size); }
void* operator new (std::size_t size, std::align_val_t a) { return countedAllocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAllocateAligned (size, a); }
// The nothrow forms too: std::stable_sort's buffer comes from one, and a form left to the
// runtime allocates with its own heap while our delete frees with std::free.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAllocateAligned (size, a); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try { return countedAllocateAligned (size, a); } catch (...) { return nullptr; }
}
void operator delete (void* p) noexcept { countedRelease (p); }
void operator delete[] (void* p) noexcept { countedRelease (p); }
void operator delete (void* p, std::size_t) noexcept { countedRelease (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedRelease (p); }
void operator delete (void* p, std::align_val_t) noexcept { countedRelease (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedRelease (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedRelease (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedRelease (p); }
void operator delete (void* p, const std::nothrow_t&) noexcept { countedRelease (p); }
void operator delete[] (void* p, const std::nothrow_t&) noexcept { countedRelease (p); }
void operator delete (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedRelease (p); }
void operator delete[] (void* p, std::align_val_t, const std::nothrow_t&) noexcept { countedRelease (p); }

namespace velmora::test
{
void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMilliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMilliseconds);

    // A condition that already holds returns at once, without delivering a single message.
    while (! condition())
    {
        // At the deadline the condition gets one last look, so a change since the loop's own check
        // still counts as success.
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();

        pumpMessages (5);
    }

    return true;
}

//==============================================================================
ScopedTestHome::ScopedTestHome()
    : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("corvantide-test-home-" + juce::Uuid().toString()))
{
    folder.createDirectory();
    // Read before the variables are overwritten below; one that is not set is remembered as an
    // empty text.
    previousHome = juce::SystemStats::getEnvironmentVariable ("HOME", {});
    previousConfig = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    previousData = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});

    setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    // The two XDG folders are only named here; just the home folder itself has been created.
    setenv ("XDG_CONFIG_HOME", folder.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_DATA_HOME", folder.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
}

ScopedTestHome::~ScopedTestHome()
{
    const auto restore = [] (const char* name, const juce::String& value)
    {
        if (value.isEmpty())
            unsetenv (name);
        else
            setenv (name, value.toRawUTF8(), 1);
    };

    restore ("HOME", previousHome);
    restore ("XDG_CONFIG_HOME", previousConfig);
    restore ("XDG_DATA_HOME", previousData);
    // Deleted last, when the variables no longer point into it.
    folder.deleteRecursively();
}

//==============================================================================
ScopedFileSizeLimit::ScopedFileSizeLimit (long long bytes)
{
    rlimit limit {};
    ::getrlimit (RLIMIT_FSIZE, &limit);
    previousLimit = limit.rlim_cur;
    previousHandler = std::signal (SIGXFSZ, SIG_IGN);

    // Only the soft limit changes, so the old one can be restored without privileges.
    limit.rlim_cur = static_cast<rlim_t> (bytes);
    ::setrlimit (RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
    // Read afresh so that the hard limit is handed back as it stands and only the soft one
    // changes.
    rlimit limit {};
    ::getrlimit (RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t> (previousLimit);
    ::setrlimit (RLIMIT_FSIZE, &limit);
    // The handler returns after the limit: with the small limit still in force, a write in between
    // could end the process.
    std::signal (SIGXFSZ, previousHandler);
}

//==============================================================================
ScopedAllocationCounter::ScopedAllocationCounter()
    : startCount (allocationsOnThisThread), startReleases (releasesOnThisThread)
{
    ++countingDepth;
}

ScopedAllocationCounter::~ScopedAllocationCounter()
{
    --countingDepth;
}

long ScopedAllocationCounter::getCount() const noexcept
{
    // Meaningful only on the thread that built the counter, since another thread would subtract
    // startCount from its own total.
    return allocationsOnThisThread - startCount;
}

long ScopedAllocationCounter::getReleaseCount() const noexcept
{
    return releasesOnThisThread - startReleases;
}

} // namespace velmora::test
