#pragma once

#include <algorithm>
#include <cmath>

namespace sampler2
{
/** The loudest a mapping's levels play, each: a level typed or read beyond it (1000 dB) would
    make the output infinite. */
inline constexpr float maxLevelDecibels = 40.0f;

/** The gain of a level in decibels; -100 dB and below is silence, as the mapping files mean it,
    and so is a level that is not a number. Levels above maxLevelDecibels play at it. */
inline float levelGain (float decibels) noexcept
{
    if (! (decibels > -100.0f))
        return 0.0f;

    return std::pow (10.0f, std::min (decibels, maxLevelDecibels) / 20.0f);
}

} // namespace sampler2
