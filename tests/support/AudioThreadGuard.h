#pragma once

#include <string>

namespace velmora::test
{
/**
    While an instance lives, every allocation, release, mutex lock and file open or read made on
    a thread the product marks as running its real-time step (velmora::ScopedRealtimeMark) is a
    fault; the first one is kept with its stack. Works in executables that link
    corvantide_malloc_counter, whose replaced functions report here; not under ThreadSanitizer,
    which owns those functions itself.

    JUCE's MPE classes lock their own note state on every block and note; only the audio thread
    takes those locks, so the guard lets them pass.
*/
class AudioThreadGuard
{
public:
    AudioThreadGuard();
    ~AudioThreadGuard();

    AudioThreadGuard (const AudioThreadGuard&) = delete;
    AudioThreadGuard& operator= (const AudioThreadGuard&) = delete;

    /** The first fault since the guard was made or last asked, with its stack; empty when none. */
    std::string takeFault();

    /** False where the guard cannot see the calls (ThreadSanitizer, or a build without the
        product's real-time mark). */
    static bool isAvailable() noexcept;
};

namespace detail
{
/** Called by the replaced functions: records a fault when the calling thread is marked. */
void checkRealtimeCall (const char* what) noexcept;
} // namespace detail

} // namespace velmora::test
