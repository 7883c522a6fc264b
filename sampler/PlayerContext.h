#pragma once

#include "sampler/PlaybackLimits.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace sampler2
{
class StreamJobWorker;

//==============================================================================
/** What every player of one engine shares: the engine settings it reads while rendering and
    the scratch buffers that one player at a time fills on the audio thread. Owned by the
    sampler; sized by it at prepare time. */
struct PlayerContext
{
    /** Channels the source scratch holds: more than any sound file may bring. */
    static constexpr int maxSourceChannels = 10;

    /** The fastest a player reads its source, in source samples per output sample, so the
        source window of a block always fits the scratch. */
    static constexpr double maxPitchRatio = PlaybackLimits::maxPlaybackRatio;

    /** The scratch holds the source window of one block at the largest ratio. */
    static int scratchLengthFor (int samplesPerBlock) noexcept
    {
        return samplesPerBlock * static_cast<int> (maxPitchRatio) + 4 * PlaybackLimits::readGuardSamples;
    }

    /** Plans and reads the players' streamed ranges; none: players play their preload only. */
    StreamJobWorker* streamWorker = nullptr;

    /** 0 linear, anything else 4-point cubic. Written by the page, read per block. */
    std::atomic<int> interpolationQuality { 1 };

    /** Semitones the sample choice is shifted by (the "tone" parameter). */
    std::atomic<int> tone { 0 };

    /** Raw source samples of the block being rendered. RT. */
    juce::AudioBuffer<float> sourceScratch;

    /** One player's amplitude for the block, sample by sample: envelope, end taper and gain. RT. */
    juce::AudioBuffer<float> amplitudeBuffer;

    /** Samples per block the buffers were sized for; a player never renders more at once. */
    int samplesPerBlock = 0;
};

} // namespace sampler2
