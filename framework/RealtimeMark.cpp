/*
 * Counts live marks per thread, so a mark must end on the thread that began it.
 */
#include "framework/RealtimeMark.h"

namespace velmora
{
namespace
{
// Constant-initialised: reading it never allocates, even inside a replaced malloc.
thread_local int realtimeDepth = 0;
} // namespace

#if defined (CORVANTIDE_AUDIO_THREAD_GUARD)
ScopedRealtimeMark::ScopedRealtimeMark (bool isRealtime) noexcept : marked (isRealtime)
{
    // Two nested marks count 2; ending the inner one leaves 1, still marked.
    if (marked)
        ++realtimeDepth;
}

ScopedRealtimeMark::~ScopedRealtimeMark() noexcept
{
    if (marked)
        --realtimeDepth;
}
#else
// The counter stays 0 in this build, so isCurrentThreadMarked answers false.
ScopedRealtimeMark::ScopedRealtimeMark (bool) noexcept : marked (false) {}
ScopedRealtimeMark::~ScopedRealtimeMark() noexcept = default;
#endif

bool ScopedRealtimeMark::isCurrentThreadMarked() noexcept
{
    return realtimeDepth > 0;
}

} // namespace velmora
