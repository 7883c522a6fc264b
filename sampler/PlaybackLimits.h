#pragma once

namespace sampler2::PlaybackLimits
{
/** Semitones a player repitches a sound at most, up or down. */
inline constexpr int maxRepitchSemitones = 36;

/** The speed a repitch of maxRepitchSemitones gives: 2^(36/12). */
inline constexpr double maxRepitchRatio = 8.0;

/** The largest source-to-output sample-rate ratio a player converts (192 kHz files at 48 kHz). */
inline constexpr double maxSampleRateRatio = 4.0;

/** Source samples a player advances per output sample at most. Players clamp their ratio to it,
    the shared source scratch holds this many times a block, and offline streaming reads this
    far ahead, so no block runs past its data. */
inline constexpr double maxPlaybackRatio = maxRepitchRatio * maxSampleRateRatio;

/** The largest block the engine renders in one call. */
inline constexpr int maxBlockSize = 8192;

/** Source samples an interpolating read touches beyond its span: 2 before and 7 after it,
    rounded up to cover both directions. */
inline constexpr int readGuardSamples = 8;

} // namespace sampler2::PlaybackLimits
