#pragma once

#include <atomic>

namespace sampler2
{
//==============================================================================
/** The engine's preload sizing, read by sound data whenever it computes its preload range.
    The sampler owns one and writes it; any thread may read it. */
struct PreloadSettings
{
    /** Semitones of up-pitch the preload must cover. */
    std::atomic<float> maxRepitch { 36.0f };

    /** Samples preloaded beyond the window of possible note starts. */
    std::atomic<int> preloadSize { 10000 };
};

} // namespace sampler2
