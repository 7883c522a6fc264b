#pragma once

#include <cstddef>
#include <cstdint>

#include <xmmintrin.h>

namespace sampler2
{
/** Calls f with the start of every cache line holding a byte of [data, data + bytes), and of the
    line after them where the range could have reached one line further from another start: the
    count of lines depends on the length only. A count that followed where the range lies would
    differ from object to object, and its loop's exit would be mispredicted for most of them
    whenever the branch predictor has lost its history, as it has after a host's wait between
    blocks. RT. */
template <typename Function>
[[gnu::always_inline]] inline void forEachCacheLine (const void* data, size_t bytes, Function&& f) noexcept
{
    constexpr std::uintptr_t lineSize = 64;
    const auto first = reinterpret_cast<std::uintptr_t> (data) & ~(lineSize - 1);
    const auto lines = bytes == 0 ? 0 : (bytes + lineSize - 2) / lineSize + 1;

    for (size_t i = 0; i < lines; ++i)
        f (reinterpret_cast<const char*> (first + i * lineSize));
}

/** Asks for the cache line holding this address. An instruction the compiler must keep: a
    function that does nothing but prefetch counts for it as one without effects, and its calls
    are dropped once it is inlined into a caller that is not. RT. */
[[gnu::always_inline]] inline void prefetchLine (const char* address) noexcept
{
   #if defined (__GNUC__) && (defined (__x86_64__) || defined (__i386__))
    asm volatile ("prefetcht0 %0" : : "m" (*address));
   #else
    _mm_prefetch (address, _MM_HINT_T0);
   #endif
}

/** As prefetchLine, into the outer caches only: for data wanted well after the request, which
    would only crowd the first-level cache until then. RT. */
[[gnu::always_inline]] inline void prefetchLineToOuterCaches (const char* address) noexcept
{
   #if defined (__GNUC__) && (defined (__x86_64__) || defined (__i386__))
    asm volatile ("prefetcht2 %0" : : "m" (*address));
   #else
    _mm_prefetch (address, _MM_HINT_T2);
   #endif
}

/** Asks for every line of [data, data + bytes) in the outer caches. A hint, like prefetchBytes. RT. */
[[gnu::always_inline]] inline void prefetchBytesToOuterCaches (const void* data, size_t bytes) noexcept
{
    forEachCacheLine (data, bytes, [] (const char* line) { prefetchLineToOuterCaches (line); });
}

/** Asks for every cache line of [data, data + bytes) to be brought in ahead of its use. A hint:
    any address may be given, none is read. RT. */
[[gnu::always_inline]] inline void prefetchBytes (const void* data, size_t bytes) noexcept
{
    forEachCacheLine (data, bytes, [] (const char* line) { prefetchLine (line); });
}

/** Asks for the lines holding the first bytes of an object that starts on a cache line (its
    class is declared alignas (64)): exactly those lines, as many for every object of the class.
    RT. */
template <typename Object>
[[gnu::always_inline]] inline void prefetchStartOf (const Object* object, size_t bytes) noexcept
{
    static_assert (alignof (Object) >= 64, "only an object that starts on a cache line");
    const auto* start = reinterpret_cast<const char*> (object);

    // The count is known where this is inlined: unrolled, no loop exit is left to predict.
   #pragma GCC unroll 16
    for (size_t line = 0; line < bytes; line += 64)
        prefetchLine (start + line);
}

/** Calls f with the start of each cache line of [object, object + bytes), an object that starts
    on a line, that does not lie wholly in [skipBegin, skipEnd), a part of the object; with
    inside true, with each line that does instead. The part's offsets are known where this is
    inlined, and so is which lines are left out. RT. */
template <bool inside, typename Object, typename Function>
[[gnu::always_inline]] inline void forEachLineOfStart (const Object* object, size_t bytes, const void* skipBegin,
                                                       const void* skipEnd, Function&& f) noexcept
{
    static_assert (alignof (Object) >= 64, "only an object that starts on a cache line");
    const auto* start = reinterpret_cast<const char*> (object);
    const auto from = static_cast<size_t> (static_cast<const char*> (skipBegin) - start);
    const auto to = static_cast<size_t> (static_cast<const char*> (skipEnd) - start);

   #pragma GCC unroll 16
    for (size_t line = 0; line < bytes; line += 64)
        if ((from <= line && line + 64 <= to) == inside)
            f (start + line);
}

/** As prefetchStartOf, leaving out the lines that lie wholly in [skipBegin, skipEnd), part of
    the object: state a block reads only some of the time, asked for with prefetchLinesWithin
    where it is. RT. */
template <typename Object>
[[gnu::always_inline]] inline void prefetchStartOfExcept (const Object* object, size_t bytes, const void* skipBegin, const void* skipEnd) noexcept
{
    forEachLineOfStart<false> (object, bytes, skipBegin, skipEnd, [] (const char* line) { prefetchLine (line); });
}

/** The lines prefetchStartOfExcept leaves out for the same part [begin, end) of an object,
    which ends with or before the part. RT. */
template <typename Object>
[[gnu::always_inline]] inline void prefetchLinesWithin (const Object* object, const void* begin, const void* end) noexcept
{
    const auto bytes = static_cast<size_t> (static_cast<const char*> (end) - reinterpret_cast<const char*> (object));
    forEachLineOfStart<true> (object, bytes, begin, end, [] (const char* line) { prefetchLine (line); });
}

} // namespace sampler2
