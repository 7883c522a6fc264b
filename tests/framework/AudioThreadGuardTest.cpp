#include "framework/RealtimeMark.h"
#include "support/AudioThreadGuard.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <utility>
#include <unistd.h>

namespace
{
using velmora::ScopedRealtimeMark;
using velmora::test::AudioThreadGuard;

// Kept out of line, and never ending in the call they make, so that each shows by name in the
// fault's stack.
volatile long sink = 0;

__attribute__ ((noinline)) void allocateWithNew()
{
    auto* volatile p = new int[64];
    delete[] p;
}

__attribute__ ((noinline)) void allocateWithMalloc()
{
    void* volatile p = std::malloc (100);
    std::free (p);
}

std::mutex& getMutex()
{
    static std::mutex mutex;
    return mutex;
}

__attribute__ ((noinline)) void lockAMutex()
{
    const std::lock_guard<std::mutex> lock (getMutex());
}

__attribute__ ((noinline)) void openAFile()
{
    if (const auto fd = ::open ("/proc/self/stat", O_RDONLY); fd >= 0)
        ::close (fd);
}

__attribute__ ((noinline)) void openAFileByStream()
{
    if (auto* f = std::fopen ("/proc/self/stat", "r"))
        std::fclose (f);
}

__attribute__ ((noinline)) void readADescriptor (int fd)
{
    char byte = 0;
    sink = ::read (fd, &byte, 1);
}

__attribute__ ((noinline)) void releaseMemory (void* memory)
{
    std::free (memory);
    sink = 0;
}

/** What a call may use: a descriptor with a byte to read, memory made elsewhere to release. */
struct Material
{
    int fd;
    void* memory;
};

struct ForbiddenCall
{
    const char* caught;      // how the fault names the call
    const char* caller;      // the function the stack must show
    void (*call) (Material&);
};

const ForbiddenCall forbiddenCalls[] = {
    { "malloc",             "allocateWithNew",    [] (Material&) { allocateWithNew(); } },
    { "malloc",             "allocateWithMalloc", [] (Material&) { allocateWithMalloc(); } },
    { "free",               "releaseMemory",      [] (Material& m) { releaseMemory (std::exchange (m.memory, nullptr)); } },
    { "pthread_mutex_lock", "lockAMutex",         [] (Material&) { lockAMutex(); } },
    { "open",               "openAFile",          [] (Material&) { openAFile(); } },
    { "fopen",              "openAFileByStream",  [] (Material&) { openAFileByStream(); } },
    { "read",               "readADescriptor",    [] (Material& m) { readADescriptor (m.fd); } },
};

class AudioThreadGuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! AudioThreadGuard::isAvailable())
            GTEST_SKIP() << "the guard cannot see the calls in this build";

        ASSERT_EQ (::pipe (pipe), 0);
    }

    void TearDown() override
    {
        for (const auto fd : pipe)
            if (fd >= 0)
                ::close (fd);
    }

    /** Runs the call on a thread of its own, marked or not. */
    void runOnThread (const ForbiddenCall& forbidden, bool marked)
    {
        auto material = makeMaterial();
        std::thread thread ([&]
        {
            const ScopedRealtimeMark mark (marked);
            forbidden.call (material);
        });
        thread.join();
        std::free (material.memory);
    }

    /** A byte waiting in the pipe, memory to release. */
    Material makeMaterial()
    {
        EXPECT_EQ (::write (pipe[1], "x", 1), 1);
        return { pipe[0], std::malloc (32) };
    }

    int pipe[2] { -1, -1 };
};

TEST_F (AudioThreadGuardTest, CatchesEachForbiddenCallOnAMarkedThreadWithItsCaller)
{
    AudioThreadGuard guard;

    for (const auto& forbidden : forbiddenCalls)
    {
        SCOPED_TRACE (forbidden.caller);
        runOnThread (forbidden, true);

        const auto fault = guard.takeFault();
        EXPECT_EQ (fault.rfind (forbidden.caught + std::string (" on the audio thread"), 0), 0u) << fault;
        EXPECT_NE (fault.find (forbidden.caller), std::string::npos) << "the stack misses the caller:\n" << fault;
        EXPECT_EQ (guard.takeFault(), "") << "a fault is reported once";
    }
}

TEST_F (AudioThreadGuardTest, LetsTheSameCallsPassOffTheAudioThreadAndInOfflineRenders)
{
    AudioThreadGuard guard;

    for (const auto& forbidden : forbiddenCalls)
    {
        SCOPED_TRACE (forbidden.caller);
        runOnThread (forbidden, false);    // an unmarked thread, or an offline render's mark
        auto material = makeMaterial();
        forbidden.call (material);         // this thread, never marked
        std::free (material.memory);
        EXPECT_EQ (guard.takeFault(), "");
    }
}

TEST_F (AudioThreadGuardTest, SeesNothingOnceItIsGone)
{
    {
        AudioThreadGuard guard;
    }

    runOnThread (forbiddenCalls[0], true);

    AudioThreadGuard later;
    EXPECT_EQ (later.takeFault(), "") << "a call made while no guard lived";
}
} // namespace
