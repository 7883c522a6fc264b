#include "sampler/SoundPointPlayer.h"

#include "sampler/LevelGain.h"
#include "sampler/SoundData.h"

#include <array>
#include <cmath>

#if defined (__SSE2__)
 #include <emmintrin.h>
 #include <xmmintrin.h>
#endif

namespace sampler2
{
namespace
{
    constexpr ADSRParams defaultEnvelope { 0.1f, 0.1f, 1.0f, 0.1f };

    /** Non-negative remainder. */
    int wrap (int value, int length) noexcept
    {
        const auto r = value % length;
        return r < 0 ? r + length : r;
    }
}

//==============================================================================
SoundPointPlayer::SoundPointPlayer (PlayerContext& sharedContext, Owner* playerOwner)
    : context (sharedContext),
      owner (playerOwner),
      streamJob (sharedContext.streamWorker != nullptr ? std::make_unique<StreamJob> (*sharedContext.streamWorker) : nullptr)
{
    setSampleRate (sampleRate);
}

void SoundPointPlayer::prepare (int samplesPerBlock, int outputChannels)
{
    numOutputChannels = std::max (1, outputChannels);

    if (streamJob != nullptr)
        streamJob->setMaxBlockSize (samplesPerBlock);
}

void SoundPointPlayer::setStreamingEnabled (bool shouldStream)
{
    if (streamJob != nullptr)
        streamJob->setStreamingEnabled (shouldStream);
}

void SoundPointPlayer::setStreamJobSize (int samples) noexcept
{
    if (streamJob != nullptr)
        streamJob->setSize (samples);
}

void SoundPointPlayer::setSampleRate (double newRate) noexcept
{
    sampleRate = newRate > 0.0 ? newRate : 48000.0;
    fadeDecrement = static_cast<float> (envelopeInterval / (fadeSeconds * sampleRate));
    gainRampLength = std::max (1, static_cast<int> (std::ceil (sampleRate * fadeSeconds)));
    gainCurrent = gainTarget = gainStep = 0.0f;
    gainStepsLeft = 0;
    setEnvelopeParameters (envelopeParams);

    if (isActive())
        refresh();
}

void SoundPointPlayer::setEnvelopeParameters (const ADSRParams& params) noexcept
{
    envelopeParams = params;
    const auto steps = sampleRate / envelopeInterval;
    envelope.setAttackSamples (params.attack * steps);
    envelope.setDecaySamples (params.decay * steps);
    envelope.setReleaseSamples (params.release * steps);
    envelope.setSustainLevel (params.sustain);
    envelope.setAttackTargetRatio (params.attack * 0.1);
    envelope.setDecayReleaseTargetRatio (0.001);
}

//==============================================================================
void SoundPointPlayer::start (const SoundPoint& newPoint, int startPosition, juce::uint64 stateGeneration) noexcept
{
    const auto& info = newPoint.getSoundInfo();
    auto x = static_cast<double> (startPosition);

    if (info.loopMode != 0 && newPoint.soundData != nullptr)
    {
        const auto preloadStart = newPoint.soundData->getPreloadStart();
        const auto preloadEnd = newPoint.soundData->getPreloadEnd();

        if (info.reverse)
        {
            if (x < info.loopStartSample + info.loopCrossfadeSamples)
                x = info.loopEndSample > preloadEnd ? preloadEnd - 14 : info.loopEndSample;
        }
        else if (x > info.loopEndSample)
        {
            x = info.loopStartSample < preloadStart ? preloadStart + 12 : info.loopStartSample;
        }
    }

    const auto wasActive = isActive();
    point = newPoint;
    generation = stateGeneration;
    position = firstPosition = x;
    endTaperLength = 0.0;

    if (streamJob != nullptr)
        streamJob->setPoint (newPoint, x);

    if (! wasActive && owner != nullptr)
        owner->playerStarted (*this);

    setEnvelopeParameters (defaultEnvelope);
    envelope.reset();
    envelopePrevious = envelopeNext = envelopePhase = 0.0f;
    fading = false;
    inLoop = false;
    sounding = false;
    refresh();
    gainCurrent = gainTarget = gainStep = 0.0f;
    gainStepsLeft = 0;
}

void SoundPointPlayer::play (float decaySeconds) noexcept
{
    envelope.noteOn();

    if (decaySeconds > 0.0f)
        setEnvelopeParameters ({ 0.01f, decaySeconds, 0.0f, 0.01f });

    setSounding();
}

void SoundPointPlayer::softStop() noexcept
{
    if (! isActive())
        return;

    if (sounding && point->soundData != nullptr && point->soundData->isLoaded())
        fading = true;
    else
        stop();
}

void SoundPointPlayer::stop() noexcept
{
    const auto wasActive = isActive();

    // The job reads through the point's data until it is reset. The data stays alive in the
    // engine's retired states: dropping the point here frees nothing.
    if (streamJob != nullptr && wasActive)
        streamJob->reset();

    point.reset();

    playerGain = 1.0f;
    envelope.reset();
    envelopePrevious = envelopeNext = envelopePhase = 0.0f;
    fading = false;
    sounding = false;
    publishedLevel.store (0.0f, std::memory_order_relaxed);

    if (wasActive && owner != nullptr)
        owner->playerStopped (*this);
}

void SoundPointPlayer::refresh() noexcept
{
    if (! isActive())
        return;

    const auto& info = point->getSoundInfo();
    region.sourceEnd = info.sourceEndSample;
    region.playbackStart = info.playbackStartSample;
    region.playbackEnd = info.playbackEndSample;
    region.loopStart = info.loopStartSample;
    region.loopEnd = std::max (info.loopStartSample, info.loopEndSample);
    region.loopCrossfade = juce::jlimit (0, region.loopEnd - region.loopStart, info.loopCrossfadeSamples);
    region.reverse = info.reverse;
    region.loopMode = info.loopMode;

    pitchRatio = getPitchRatio();
    cachedGain = getGain();
    numChannels = point->soundData != nullptr ? juce::jlimit (0, PlayerContext::maxSourceChannels, point->soundData->getNumChannels())
                                              : 0;
}

//==============================================================================
float SoundPointPlayer::getPitchRatio() const noexcept
{
    if (! isActive() || point->soundData == nullptr)
        return 1.0f;

    const auto cents = point->detuneCents;
    const auto detune = std::abs (cents) < 1.0e-5f ? 1.0 : std::pow (2.0, cents / 1200.0);
    return static_cast<float> (detune * point->soundData->getSampleRate() / sampleRate);
}

float SoundPointPlayer::getGain() const noexcept
{
    if (! isActive())
        return 0.0f;

    return levelGain (point->playbackLevelDb) * playerGain;
}

//==============================================================================
bool SoundPointPlayer::isLooping() const noexcept
{
    return region.loopMode == 1 && loopJump() > 0;
}

SoundPointPlayer::EndTaper SoundPointPlayer::getEndTaper (double ratio, int count) noexcept
{
    const auto absRatio = std::abs (ratio);
    const auto x = position;

    // A looping sound that is still coming round its loop does not end.
    if (region.loopMode == 1)
    {
        const auto d = static_cast<int> (count * absRatio) + 1;
        const auto X = static_cast<int> (x);
        const auto E = static_cast<int> (x + d) + 1;

        if ((region.reverse ? X - d : X) < std::max (region.loopStart, region.loopEnd)
            && region.loopStart < (region.reverse ? -d : 0) + std::max (X, E))
            return {};
    }

    // Source samples left before the end, and the taper's length: 40 ms of output, or half of
    // what the note plays of a shorter sound, so that it still has a middle. Once begun it is
    // kept in source samples, so a bend during the taper changes its pace, never its level.
    const auto left = region.reverse ? x - region.playbackStart : region.playbackEnd - x;

    if (endTaperLength <= 0.0)
    {
        const auto played = std::abs ((region.reverse ? region.playbackStart : region.playbackEnd) - firstPosition);
        const auto length = std::max (1.0, std::min (fadeSeconds * sampleRate * absRatio, 0.5 * played));

        if (left - count * absRatio >= length)
            return {};

        endTaperLength = length;
    }

    return { true, std::max (0.0, left) / endTaperLength, absRatio / endTaperLength };
}

void SoundPointPlayer::updateInLoop() noexcept
{
    if (inLoop || region.loopMode != 1)
        return;

    const auto x = position;
    inLoop = region.reverse ? (region.loopStart <= x && x < region.loopEnd - region.loopCrossfade)
                            : (region.loopStart + region.loopCrossfade < x && x < region.loopEnd);
}

void SoundPointPlayer::advancePosition (double step) noexcept
{
    if (region.loopMode != 1)
    {
        position += step;
        return;
    }

    // In pieces of at most one sample, so that no loop boundary is stepped over.
    auto remaining = std::abs (step);
    const auto direction = step < 0.0 ? -1.0 : 1.0;

    while (remaining > 0.0)
    {
        const auto piece = std::min (1.0, remaining);
        position += piece * direction;
        remaining -= piece;

        if (isLooping() && inLoop)
        {
            if (direction > 0.0 && position >= region.loopEnd)
                position -= loopJump();
            else if (direction < 0.0 && position < region.loopStart)
                position += loopJump();
        }

        updateInLoop();
    }
}

//==============================================================================
bool SoundPointPlayer::copyFromData (int channel, int sourcePosition, float* destination, int length) noexcept
{
    const auto& data = *point->soundData;
    const auto preloadStart = data.getPreloadStart();
    const auto preloadEnd = data.getPreloadEnd();
    const auto& preload = data.getPreloadBuffer();

    // Piece by piece from the preload or the streamed range that holds each position.
    while (length > 0)
    {
        // Past the source's end the file has nothing more: silence, as its reader gives.
        if (region.sourceEnd > 0 && sourcePosition >= region.sourceEnd)
        {
            juce::FloatVectorOperations::clear (destination, length);
            return true;
        }

        const float* source = nullptr;
        int available = 0;

        if (sourcePosition >= preloadStart && sourcePosition < preloadEnd && channel < preload.getNumChannels()
            && sourcePosition - preloadStart < preload.getNumSamples())
        {
            source = preload.getReadPointer (channel, sourcePosition - preloadStart);
            available = std::min (preloadEnd, preloadStart + preload.getNumSamples()) - sourcePosition;
        }
        else if (const auto* range = streamJob != nullptr ? streamJob->findRange (sourcePosition) : nullptr;
                 range != nullptr && channel < range->getBuffer().getNumChannels())
        {
            source = range->getBuffer().getReadPointer (channel, sourcePosition - range->getStart());
            available = range->getEnd() - sourcePosition;
        }

        if (source == nullptr || available <= 0)
            return false;

        const auto n = std::min (length, available);
        juce::FloatVectorOperations::copy (destination, source, n);
        destination += n;
        sourcePosition += n;
        length -= n;
    }

    return true;
}

bool SoundPointPlayer::gatherSource (int windowStart, int windowLength, int destOffset) noexcept
{
    auto& scratch = context.sourceScratch;

    if (point->soundData == nullptr || ! point->soundData->isLoaded() || numChannels <= 0
        || destOffset + windowLength > scratch.getNumSamples())
        return false;

    const auto looping = isLooping();
    const auto crossfade = region.loopCrossfade;
    const auto fadeStart = region.reverse ? region.loopStart : region.loopEnd - crossfade;
    const auto jump = loopJump();

    // A window position past the loop's end is read where the loop has taken it back to.
    const auto mapPosition = [&] (int p, int& runLength)
    {
        if (looping && ! region.reverse && p >= region.loopEnd)
        {
            const auto q = region.loopStart + crossfade + wrap (p - region.loopEnd, jump);
            runLength = region.loopEnd - q;
            return q;
        }

        // A reverse sound always comes down through its loop before it gets below it.
        if (looping && region.reverse && p < region.loopStart)
        {
            const auto q = region.loopStart + wrap (p - region.loopStart, jump);
            runLength = region.loopEnd - crossfade - q;
            return q;
        }

        runLength = looping && ! region.reverse && p < region.loopEnd ? region.loopEnd - p
                  : std::numeric_limits<int>::max();
        return p;
    };

    for (int i = 0; i < windowLength;)
    {
        int runLength = 0;
        const auto q = mapPosition (windowStart + i, runLength);
        const auto length = std::min (windowLength - i, std::max (1, runLength));

        for (int ch = 0; ch < numChannels; ++ch)
        {
            if (! copyFromData (ch, q, scratch.getWritePointer (ch, destOffset + i), length))
                return false;

            // The end of the loop fades into its start, so the jump back is seamless.
            if (looping && crossfade > 0)
            {
                for (int k = 0; k < length; ++k)
                {
                    const auto s = q + k;

                    if (s < fadeStart || s >= fadeStart + crossfade)
                        continue;

                    const auto partner = region.reverse ? s + jump : s - jump;
                    float partnerValue = 0.0f;

                    if (! copyFromData (ch, partner, &partnerValue, 1))
                        continue;

                    const auto t = static_cast<float> (s - fadeStart) / static_cast<float> (crossfade);
                    const auto own = region.reverse ? t : 1.0f - t;
                    auto* sample = scratch.getWritePointer (ch, destOffset + i + k);
                    *sample = *sample * own + partnerValue * (1.0f - own);
                }
            }
        }

        i += length;
    }

    return true;
}

namespace
{
    /** Interpolates count samples of one or two channels from window positions u, u + ratio,
        ...; the window holds one sample before and two beyond every position read. */
#if defined (__SSE2__)
    /** Four cubic samples of one channel: one unaligned load per sample gives its four
        neighbours, and a transpose turns them into the four taps of all four samples. */
    inline __m128 cubicFour (const float* __restrict x, const int* k, __m128 wm1, __m128 w0, __m128 w1, __m128 w2) noexcept
    {
        auto a = _mm_loadu_ps (x + k[0] - 1);
        auto b = _mm_loadu_ps (x + k[1] - 1);
        auto c = _mm_loadu_ps (x + k[2] - 1);
        auto d = _mm_loadu_ps (x + k[3] - 1);
        _MM_TRANSPOSE4_PS (a, b, c, d);
        return _mm_add_ps (_mm_add_ps (_mm_mul_ps (wm1, a), _mm_mul_ps (w0, b)),
                           _mm_add_ps (_mm_mul_ps (w1, c), _mm_mul_ps (w2, d)));
    }

    /** Four linear samples of one channel, from the same four loads. */
    inline __m128 linearFour (const float* __restrict x, const int* k, __m128 f) noexcept
    {
        auto a = _mm_loadu_ps (x + k[0] - 1);
        auto b = _mm_loadu_ps (x + k[1] - 1);
        auto c = _mm_loadu_ps (x + k[2] - 1);
        auto d = _mm_loadu_ps (x + k[3] - 1);
        _MM_TRANSPOSE4_PS (a, b, c, d);
        return _mm_add_ps (b, _mm_mul_ps (_mm_sub_ps (c, b), f));
    }
#endif

    template <bool cubic, bool stereo>
    void interpolate (const float* __restrict in0, const float* __restrict in1,
                      float* __restrict out0, float* __restrict out1, double u, double ratio, int count) noexcept
    {
        int i = 0;

       #if defined (__SSE2__)
        if constexpr (! cubic)
        {
            for (; i + 4 <= count; i += 4)
            {
                alignas (16) int k[4];
                alignas (16) float f[4];

                for (int j = 0; j < 4; ++j)
                {
                    const auto position = u + ratio * (i + j);
                    k[j] = static_cast<int> (position);
                    f[j] = static_cast<float> (position - k[j]);
                }

                const auto x = _mm_load_ps (f);
                _mm_storeu_ps (out0 + i, linearFour (in0, k, x));

                if constexpr (stereo)
                    _mm_storeu_ps (out1 + i, linearFour (in1, k, x));
            }
        }
        else
        {
            const auto half = _mm_set1_ps (0.5f), one = _mm_set1_ps (1.0f), two = _mm_set1_ps (2.0f);
            const auto oneHalf = _mm_set1_ps (1.5f), twoHalf = _mm_set1_ps (2.5f);

            for (; i + 4 <= count; i += 4)
            {
                alignas (16) int k[4];
                alignas (16) float f[4];

                for (int j = 0; j < 4; ++j)
                {
                    const auto position = u + ratio * (i + j);
                    k[j] = static_cast<int> (position);
                    f[j] = static_cast<float> (position - k[j]);
                }

                // The 4-point cubic Hermite (Catmull-Rom) weights of the four fractions.
                const auto x = _mm_load_ps (f);
                const auto xx = _mm_mul_ps (x, x);
                const auto wm1 = _mm_mul_ps (x, _mm_sub_ps (_mm_mul_ps (x, _mm_sub_ps (one, _mm_mul_ps (half, x))), half));
                const auto w0 = _mm_add_ps (one, _mm_mul_ps (xx, _mm_sub_ps (_mm_mul_ps (oneHalf, x), twoHalf)));
                const auto w1 = _mm_mul_ps (x, _mm_add_ps (half, _mm_mul_ps (x, _mm_sub_ps (two, _mm_mul_ps (oneHalf, x)))));
                const auto w2 = _mm_mul_ps (xx, _mm_mul_ps (half, _mm_sub_ps (x, one)));

                _mm_storeu_ps (out0 + i, cubicFour (in0, k, wm1, w0, w1, w2));

                if constexpr (stereo)
                    _mm_storeu_ps (out1 + i, cubicFour (in1, k, wm1, w0, w1, w2));
            }
        }
       #endif

        for (; i < count; ++i)
        {
            const auto position = u + ratio * i;
            const auto k = static_cast<int> (position);
            const auto f = static_cast<float> (position - k);

            if constexpr (! cubic)
            {
                out0[i] = in0[k] + (in0[k + 1] - in0[k]) * f;

                if constexpr (stereo)
                    out1[i] = in1[k] + (in1[k + 1] - in1[k]) * f;
            }
            else
            {
                // The 4-point cubic Hermite (Catmull-Rom) weights, shared by both channels.
                const auto wm1 = f * (-0.5f + f * (1.0f - 0.5f * f));
                const auto w0 = 1.0f + f * f * (-2.5f + 1.5f * f);
                const auto w1 = f * (0.5f + f * (2.0f - 1.5f * f));
                const auto w2 = f * f * (-0.5f + 0.5f * f);

                out0[i] = wm1 * in0[k - 1] + w0 * in0[k] + w1 * in0[k + 1] + w2 * in0[k + 2];

                if constexpr (stereo)
                    out1[i] = wm1 * in1[k - 1] + w0 * in1[k] + w1 * in1[k + 1] + w2 * in1[k + 2];
            }
        }
    }

    template <bool cubic>
    void interpolateChannels (const float* const* in, float* const* out, int numChannels, double u, double ratio, int count) noexcept
    {
        if (numChannels >= 2)
            interpolate<cubic, true> (in[0], in[1], out[0], out[1], u, ratio, count);
        else
            interpolate<cubic, false> (in[0], nullptr, out[0], nullptr, u, ratio, count);
    }
}

const float* SoundPointPlayer::findContiguous (int channel, int windowStart, int windowLength) noexcept
{
    // A window that reaches the loop's cross-fade, or past it, needs the gathered copy.
    if (isLooping())
    {
        if (! region.reverse && windowStart + windowLength > region.loopEnd - region.loopCrossfade)
            return nullptr;

        if (region.reverse && windowStart < region.loopStart + region.loopCrossfade)
            return nullptr;
    }

    const auto& data = *point->soundData;
    const auto preloadStart = data.getPreloadStart();
    const auto& preload = data.getPreloadBuffer();

    if (windowStart >= preloadStart && windowStart + windowLength <= data.getPreloadEnd()
        && channel < preload.getNumChannels() && windowStart - preloadStart + windowLength <= preload.getNumSamples())
        return preload.getReadPointer (channel, windowStart - preloadStart);

    if (streamJob != nullptr)
        if (const auto* range = streamJob->findRange (windowStart);
            range != nullptr && windowStart + windowLength <= range->getEnd() && channel < range->getBuffer().getNumChannels())
            return range->getBuffer().getReadPointer (channel, windowStart - range->getStart());

    return nullptr;
}

bool SoundPointPlayer::readInterpolated (int count, double ratio) noexcept
{
    auto& work = context.workBuffer;
    const auto workChannels = getWorkChannels();
    const auto absRatio = std::abs (ratio);
    const auto span = static_cast<int> (count * absRatio);
    const auto b = region.reverse ? position - (span + 1) : position;
    const auto windowStart = static_cast<int> (b) - 2;     // before the file's start near its beginning
    const auto windowEnd = static_cast<int> (b) + span + 7;
    const auto windowLength = windowEnd - windowStart;
    const auto sourceChannels = std::max (numChannels, 2);
    const auto usable = point->soundData != nullptr && point->soundData->isLoaded() && numChannels > 0;

    std::array<const float*, PlayerContext::maxSourceChannels> in {};
    bool gathered = false;

    // Read straight from the preload when the window lies in one piece of it (most blocks);
    // otherwise gather the window, with loop jumps, cross-fades and streamed ranges, into the scratch.
    if (usable && numChannels <= workChannels && windowStart > 0)
    {
        gathered = true;

        for (int ch = 0; ch < numChannels && gathered; ++ch)
        {
            const auto* samples = findContiguous (ch, windowStart - 1, windowLength + 1);
            gathered = samples != nullptr;
            in[static_cast<size_t> (ch)] = gathered ? samples + 1 : nullptr;   // no arithmetic on null
        }

        if (gathered && numChannels == 1)
            in[1] = in[0];
    }

    // The sample before the window is gathered too; positions before the file read as silence.
    if (! gathered && usable)
    {
        auto& scratch = context.sourceScratch;
        const auto first = std::max (windowStart - 1, 0);
        const auto pad = first - (windowStart - 1);
        const auto length = windowEnd - first;

        if (pad + std::max (length, 0) <= scratch.getNumSamples()
            && (length <= 0 || gatherSource (first, length, pad)))
        {
            for (int ch = 0; ch < numChannels; ++ch)
                scratch.clear (ch, 0, std::min (pad, pad + std::max (length, 0)));

            // Channels beyond the output fold into it; a mono source feeds both sides.
            for (int ch = workChannels; ch < numChannels; ++ch)
                scratch.addFrom (ch % workChannels, 0, scratch, ch, 0, windowLength + 1);

            for (int ch = 0; ch < sourceChannels; ++ch)
                in[static_cast<size_t> (ch)] = scratch.getReadPointer (numChannels == 1 ? 0 : ch) + 1;

            gathered = true;
        }
    }

    std::array<float*, PlayerContext::maxSourceChannels> out {};
    const auto channelsWithSound = gathered ? std::min (workChannels, sourceChannels) : 0;

    for (int ch = 0; ch < workChannels; ++ch)
    {
        out[static_cast<size_t> (ch)] = work.getWritePointer (ch);

        if (ch >= channelsWithSound)
            juce::FloatVectorOperations::clear (out[static_cast<size_t> (ch)], count);
    }

    const auto startPosition = position - windowStart;
    const auto cubic = context.interpolationQuality.load (std::memory_order_relaxed) != 0;

    // Two channels share each position's index arithmetic.
    for (int ch = 0; ch < channelsWithSound; ch += 2)
    {
        const auto n = std::min (2, channelsWithSound - ch);

        if (cubic)
            interpolateChannels<true> (in.data() + ch, out.data() + ch, n, startPosition, ratio, count);
        else
            interpolateChannels<false> (in.data() + ch, out.data() + ch, n, startPosition, ratio, count);
    }

    advancePosition (count * ratio);
    return gathered;
}

//==============================================================================
float SoundPointPlayer::nextEnvelopeValue() noexcept
{
    if (! fading)
        return static_cast<float> (envelope.process());

    const auto value = envelopeNext - fadeDecrement;

    if (value > 0.0f)
        return value;

    envelope.reset();
    return 0.0f;
}

void SoundPointPlayer::renderEnvelope (int count, EndTaper taper) noexcept
{
    auto& work = context.workBuffer;
    const auto workChannels = getWorkChannels();
    auto* levels = context.envelopeBuffer.getWritePointer (0);
    constexpr auto stepFraction = 1.0f / envelopeInterval;

    // Between two envelope steps the level moves linearly.
    for (int i = 0; i < count;)
    {
        const auto remaining = juce::jmax (1, juce::roundToInt ((1.0f - envelopePhase) * envelopeInterval));
        const auto length = std::min (count - i, remaining);
        const auto slope = (envelopeNext - envelopePrevious) * stepFraction;
        const auto first = envelopePrevious + (envelopeNext - envelopePrevious) * envelopePhase;

        for (int j = 0; j < length; ++j)
            levels[i + j] = first + slope * static_cast<float> (j);

        envelopePhase += stepFraction * static_cast<float> (length);
        i += length;

        if (envelopePhase >= 1.0f - 1.0e-4f)
        {
            envelopePhase = 0.0f;
            envelopePrevious = envelopeNext;
            envelopeNext = envelope.getStage() == ADSREnvelope::idle && fading ? 0.0f : nextEnvelopeValue();
        }
    }

    // Near the end the level falls in step with the distance left, reaching silence there:
    // the sound never stops on a step, however short it is or however it is bent.
    if (taper.active)
    {
        for (int j = 0; j < count; ++j)
            levels[j] *= static_cast<float> (juce::jlimit (0.0, 1.0, taper.start - taper.step * j));
    }

    for (int ch = 0; ch < workChannels; ++ch)
        juce::FloatVectorOperations::multiply (work.getWritePointer (ch), levels, count);
}

void SoundPointPlayer::addToBuffer (juce::AudioBuffer<float>& buffer, int start, int count) noexcept
{
    auto& work = context.workBuffer;
    const auto workChannels = getWorkChannels();
    const auto outputChannels = buffer.getNumChannels();

    if (outputChannels <= 0)
        return;

    // A gain that starts from silence jumps; any other change ramps over the fade time.
    if (gainCurrent == 0.0f)
    {
        gainCurrent = gainTarget = cachedGain;
        gainStepsLeft = 0;
    }
    else if (cachedGain != gainTarget)
    {
        gainTarget = cachedGain;
        gainStepsLeft = gainRampLength;
        gainStep = (gainTarget - gainCurrent) / static_cast<float> (gainRampLength);
    }

    if (gainStepsLeft <= 0)
    {
        for (int ch = 0; ch < workChannels; ++ch)
            buffer.addFrom (ch % outputChannels, start, work, ch, 0, count, gainCurrent);

        return;
    }

    const auto steps = std::min (count, gainStepsLeft);

    for (int i = 0; i < count; ++i)
    {
        if (i < steps)
            gainCurrent += gainStep;

        for (int ch = 0; ch < workChannels; ++ch)
            work.getWritePointer (ch)[i] *= gainCurrent;
    }

    gainStepsLeft -= steps;

    if (gainStepsLeft == 0)
        gainCurrent = gainTarget;

    for (int ch = 0; ch < workChannels; ++ch)
        buffer.addFrom (ch % outputChannels, start, work, ch, 0, count);
}

void SoundPointPlayer::renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count) noexcept
{
    const auto maxCount = std::max (1, context.samplesPerBlock);

    // Blocks longer than the buffers were sized for are rendered in pieces.
    while (count > 0 && isActive())
    {
        const auto n = std::min (count, maxCount);
        const auto clampedRatio = juce::jlimit (0.0, PlayerContext::maxPitchRatio, static_cast<double> (pitchRatio));
        const auto ratio = region.reverse ? -clampedRatio : clampedRatio;

        const auto taper = getEndTaper (ratio, n);

        readInterpolated (n, ratio);
        renderEnvelope (n, taper);
        addToBuffer (buffer, start, n);

        publishedPosition.store (position, std::memory_order_relaxed);
        publishedLevel.store (envelopePrevious * getVelocityGain(), std::memory_order_relaxed);

        const auto beforeEnd = region.reverse ? position > region.playbackStart : position < region.playbackEnd;

        if (envelope.getStage() == ADSREnvelope::idle || ! beforeEnd)
        {
            stop();
        }
        else if (streamJob != nullptr)
        {
            streamJob->update (position, n, inLoop);
            streamJob->takeUpdates();
        }

        start += n;
        count -= n;
    }
}

} // namespace sampler2
