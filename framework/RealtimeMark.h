#pragma once

namespace velmora
{
/**
    Marks the calling thread as running the real-time process step while an instance lives. In
    builds with CORVANTIDE_AUDIO_THREAD_GUARD (test builds) the tests' hooks fail any allocation,
    release, lock or file call made on a marked thread; elsewhere this is one thread-local
    counter. Marks nest. RT.
*/
class ScopedRealtimeMark
{
public:
    /** Marks the thread only when isRealtime is true: an offline render may wait and load. */
    explicit ScopedRealtimeMark (bool isRealtime) noexcept;
    ~ScopedRealtimeMark() noexcept;

    ScopedRealtimeMark (const ScopedRealtimeMark&) = delete;
    ScopedRealtimeMark& operator= (const ScopedRealtimeMark&) = delete;

    /** True while a mark lives on the calling thread. Any thread. */
    static bool isCurrentThreadMarked() noexcept;

private:
    const bool marked;
};

} // namespace velmora
