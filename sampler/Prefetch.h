#pragma once

#include <cstddef>

#include <xmmintrin.h>

namespace sampler2
{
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
    constexpr size_t lineSize = 64;
    const auto* p = static_cast<const char*> (data);

    for (size_t offset = 0; offset < bytes; offset += lineSize)
        prefetchLineToOuterCaches (p + offset);
}

/** Asks for every cache line of [data, data + bytes) to be brought in ahead of its use. A hint:
    any address may be given, none is read. RT. */
[[gnu::always_inline]] inline void prefetchBytes (const void* data, size_t bytes) noexcept
{
    constexpr size_t lineSize = 64;
    const auto* p = static_cast<const char*> (data);

    for (size_t offset = 0; offset < bytes; offset += lineSize)
        prefetchLine (p + offset);
}

} // namespace sampler2
