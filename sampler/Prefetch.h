#pragma once

#include <cstddef>

#include <xmmintrin.h>

namespace sampler2
{
/** Asks for every cache line of [data, data + bytes) to be brought in ahead of its use. A hint:
    any address may be given, none is read. RT. */
inline void prefetchBytes (const void* data, size_t bytes) noexcept
{
    constexpr size_t lineSize = 64;
    const auto* p = static_cast<const char*> (data);

    for (size_t offset = 0; offset < bytes; offset += lineSize)
        _mm_prefetch (p + offset, _MM_HINT_T0);
}

} // namespace sampler2
