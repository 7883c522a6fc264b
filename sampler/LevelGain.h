#pragma once

#include <cmath>

namespace sampler2
{
/** The gain of a level in decibels; -100 dB and below is silence, as the mapping files mean it. */
inline float levelGain (float decibels) noexcept
{
    return decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels / 20.0f);
}

} // namespace sampler2
