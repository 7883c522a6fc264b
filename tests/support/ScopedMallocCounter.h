#pragma once

namespace velmora::test
{
/**
    Counts calls of the C allocation functions (malloc, calloc, realloc and the aligned ones) made
    on the calling thread while an instance is alive. It complements ScopedAllocationCounter,
    which only sees operator new: JUCE's HeapBlock, and so AudioBuffer, allocate with std::malloc.
*/
class ScopedMallocCounter
{
public:
    ScopedMallocCounter();
    ~ScopedMallocCounter();

    ScopedMallocCounter (const ScopedMallocCounter&) = delete;
    ScopedMallocCounter& operator= (const ScopedMallocCounter&) = delete;

    /** Allocations counted so far on this thread. */
    long getCount() const noexcept;

private:
    long startCount;
};

} // namespace velmora::test
