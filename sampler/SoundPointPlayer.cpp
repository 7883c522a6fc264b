/*
 * Plays one sound from preloaded or streamed samples, resampled and added to the caller's buffer.
 * start takes a point and caches its region, play opens the envelope, and renderNextBlock then
 * writes an amplitude curve into the shared context and mixes the source through it, straight from
 * memory where the samples lie in one run and otherwise from a gathered copy. play has to come
 * between start and the first block, since a player whose envelope is idle is stopped after one
 * piece. A finished fade and the end of the playback range both lead to stop, which tells the
 * owner.
 */
#include "sampler/SoundPointPlayer.h"

#include "sampler/LevelGain.h"
#include "sampler/ResamplingMixer.h"
#include "sampler/SoundData.h"

#include <array>
#include <cmath>

#include <emmintrin.h>

namespace sampler2
{
namespace
{
    // A tenth of a second each for attack, decay and release, with the sustain at full level.
    // start gives it to the note, and play replaces it when the note is to decay by itself.
    constexpr ADSRParams defaultEnvelope { 0.1f, 0.1f, 1.0f, 0.1f };

    /** Non-negative remainder. */
    int wrap (int value, int length) noexcept
    {
        // The remainder takes the sign of the value, so -1 % 10 gives -1, which is lifted to 9.
        // The length must not be zero; gatherSource asks only while looping, when the jump is at
        // least SoundInfo::minimumLoopJump.
        const auto r = value % length;
        return r < 0 ? r + length : r;
    }
}

//==============================================================================
SoundPointPlayer::SoundPointPlayer (PlayerContext& sharedContext, Owner* playerOwner)
    : context (sharedContext),
      owner (playerOwner),
      // renderNextBlock prepares every block of the stream.
      streamJob (sharedContext.streamWorker != nullptr ? std::make_unique<StreamJob> (*sharedContext.streamWorker, true) : nullptr)
{
    // Going through the setter derives fadeDecrement, gainRampLength and the envelope times, so
    // they fit the rate from the beginning.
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
    streaming = shouldStream;

    if (streamJob != nullptr)
        streamJob->setStreamingEnabled (shouldStream);
}

void SoundPointPlayer::setStreamJobSize (int samples) noexcept
{
    if (streamJob != nullptr)
        streamJob->setSize (samples);
}

// Whatever is counted in output samples or envelope steps is derived again here. The gain drops to
// zero, so the next block takes up cachedGain at once, and refresh renews pitchRatio for a sound
// that is already active.
void SoundPointPlayer::setSampleRate (double newRate) noexcept
{
    sampleRate = newRate > 0.0 ? newRate : 48000.0;

    if (streamJob != nullptr)
        streamJob->setOutputRate (sampleRate);

    // The fade moves once per envelope step. With 8 samples a step, 40 ms and 48000 Hz, it takes 8
    // / 1920, about 0.0042, off the level each time.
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
    // The envelope is advanced once per envelopeInterval samples, so its times are handed over in
    // steps: at 48000 Hz and 8 samples a step there are 6000 a second, and an attack of 0.1 s
    // becomes 600.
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
        // A looping note asked to begin beyond its loop, in the direction of play, is moved to
        // where it enters the loop. With a loop of 1000 to 5000, a forward start at 6000 becomes
        // 1000. If that lies outside the preload, it begins a few samples inside the preload
        // instead, because the mixer's window also reads samples on either side of the position.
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

    // Taken before the point is replaced: restarting a player that is still active does not report
    // it to the owner a second time.
    const auto wasActive = isActive();
    point = newPoint;
    generation = stateGeneration;
    position = firstPosition = x;
    endTaperLength = 0.0;

    if (streamJob != nullptr)
        streamJob->setPoint (newPoint, x);

    if (! wasActive && owner != nullptr)
        owner->playerStarted (*this);

    // Envelope parameters set before start do not outlast it. The reset that follows leaves the
    // envelope idle until play.
    setEnvelopeParameters (defaultEnvelope);
    envelope.reset();
    envelopePrevious = envelopeNext = 0.0f;
    envelopeOffset = 0;
    fading = false;
    inLoop = false;
    sounding = false;
    refresh();
    // With the gain at zero the first block jumps to this note's gain rather than ramping from the
    // one before.
    gainCurrent = gainTarget = gainStep = 0.0f;
    gainStepsLeft = 0;
}

// Opens the envelope that start left idle. A positive decay gives a note that rises in 10 ms and
// then falls to a sustain of zero; otherwise the envelope from start stays and holds full level.
void SoundPointPlayer::play (float decaySeconds) noexcept
{
    envelope.noteOn();

    if (decaySeconds > 0.0f)
        setEnvelopeParameters ({ 0.01f, decaySeconds, 0.0f, 0.01f });

    setSounding();
}

// A sounding note only has its fade switched on here: it stays active until nextEnvelopeValue has
// brought the level to zero and renderNextBlock finds the envelope idle. Without loaded data, or
// before the note sounds, there is nothing to fade and it stops at once.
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
    envelopePrevious = envelopeNext = 0.0f;
    envelopeOffset = 0;
    fading = false;
    sounding = false;
    publishedLevel.store (0.0f, std::memory_order_relaxed);

    // Told last, when the point is gone and the envelope reset. Stopping a player that is not
    // active does not call the owner.
    if (wasActive && owner != nullptr)
        owner->playerStopped (*this);
}

// Copies what rendering needs out of the point. The mixing code reads these cached values for the
// region, ratio, gain and channel count, so a changed point needs another refresh before it is
// heard.
void SoundPointPlayer::refresh() noexcept
{
    if (! isActive())
        return;

    const auto& info = point->getSoundInfo();
    region.sourceEnd = info.sourceEndSample;
    region.playbackStart = info.playbackStartSample;
    region.playbackEnd = info.playbackEndSample;
    region.loopStart = info.loopStartSample;
    // The loop end is never before its start, and the cross-fade never exceeds the loop. A loop of
    // 1000 samples with the default fade of 2048 gets a fade of 1000, which leaves no jump, and
    // isLooping then refuses it.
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
    // The ratio is in source samples per output sample: a 44100 Hz sound raised by 1200 cents at
    // an output of 48000 Hz gives 2 * 44100 / 48000 = 1.8375. A detune of practically zero skips
    // the power function.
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
    // A loop of 1000 to 5000 with a cross-fade of 2048 jumps by 1952. The minimum of two also
    // leaves room for updateInLoop to catch a position inside while advancePosition moves by one
    // sample, and it keeps wrap from dividing by zero.
    return region.loopMode == 1 && loopJump() >= SoundInfo::minimumLoopJump;
}

// Gives an inactive taper until the block would end within the taper's length of the playback end.
// From then on it gives the level factor at the block's first sample and its fall per output
// sample.
SoundPointPlayer::EndTaper SoundPointPlayer::getEndTaper (double ratio, int count) noexcept
{
    const auto absRatio = std::abs (ratio);
    const auto x = position;

    // A looping sound that is still coming round its loop does not end.
    if (region.loopMode == 1)
    {
        // The block covers the source from X to about E, or down to X - d in reverse. While that
        // stretch overlaps the loop, no taper is given.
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
        // Measured from where the note began, not from the playback start. At 48000 Hz and a ratio
        // of 2 the 40 ms are 3840 source samples, but a note that plays only 6000 gets 3000.
        const auto played = std::abs ((region.reverse ? region.playbackStart : region.playbackEnd) - firstPosition);
        const auto length = std::max (1.0, std::min (fadeSeconds * sampleRate * absRatio, 0.5 * played));

        if (left - count * absRatio >= length)
            return {};

        endTaperLength = length;
    }

    // The start may lie above 1: with 3100 samples left and a length of 3000 it is 1.033, and
    // renderAmplitude holds the factor at 1 until 3000 remain. At a ratio of 2 the step is 2 /
    // 3000.
    return { true, std::max (0.0, left) / endTaperLength, absRatio / endTaperLength };
}

// Once set, inLoop stays set until the next start. The stretch tested is the one a jump lands in,
// clear of the cross-fade at the loop's entry, so advancePosition jumps only for a sound that has
// really come into its loop.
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
            // With a loop of 1000 to 5000 and a jump of 1952, a position of 5000.5 becomes 3048.5,
            // keeping its fraction. One jump is enough, since a piece is at most one sample and
            // the jump at least two.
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
    // Needs a point with data; gatherSource checks that first. A result of false means some
    // position was in neither the preload nor a streamed range, and the destination may already
    // hold the samples before it.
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
            // The run ends at the stated preload end or the buffer's own end, whichever comes
            // first; the next turn looks for the rest in the stream.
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

// Builds the window in the shared scratch from destOffset on, as the loop would play it. That
// scratch belongs to the context, so the result has to be mixed before anything else gathers into
// it. A false result leaves the window incomplete.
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
            // Positions past the end continue after the cross-faded part, which the fade has
            // already played. In a loop of 1000 to 5000 with a fade of 2048, position 5000 reads
            // 3048 and 6952 reads 3048 again.
            const auto q = region.loopStart + crossfade + wrap (p - region.loopEnd, jump);
            runLength = region.loopEnd - q;
            return q;
        }

        // A reverse sound always comes down through its loop before it gets below it.
        if (looping && region.reverse && p < region.loopStart)
        {
            // The mirror case: with the same loop, position 999 reads 1000 + wrap (-1, 1952) =
            // 2951, the sample just below the upper cross-fade's start at 2952.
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
        // Each turn ends where the mapping next jumps, so the source positions within it are
        // consecutive and q + k is right for the cross-fade below. The lower bound of one keeps
        // the loop moving.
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

                    // A partner that cannot be read leaves the sample unfaded; only a missing
                    // sample of the window itself fails the whole gather.
                    if (! copyFromData (ch, partner, &partnerValue, 1))
                        continue;

                    // The two weights always add up to 1. Forward, with the fade from 2952 to
                    // 5000, sample 3976 has t = 0.5 and mixes half of itself with half of sample
                    // 2024. In reverse the sound travels down through the fade, so its own weight
                    // is t and falls to 0 at the loop start.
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

// Finds one run of memory that holds the whole window for each channel and needs no loop handling.
// The point must have data. The pointers in found are written only on success.
bool SoundPointPlayer::findContiguous (int windowStart, int windowLength, int channels, const float** found) noexcept
{
    // A window that reaches the loop's cross-fade, or past it, needs the gathered copy.
    if (isLooping())
    {
        if (! region.reverse && windowStart + windowLength > region.loopEnd - region.loopCrossfade)
            return false;

        if (region.reverse && windowStart < region.loopStart + region.loopCrossfade)
            return false;
    }

    const auto& data = *point->soundData;
    const auto preloadStart = data.getPreloadStart();
    const auto& preload = data.getPreloadBuffer();

    if (windowStart >= preloadStart && windowStart + windowLength <= data.getPreloadEnd()
        && channels <= preload.getNumChannels() && windowStart - preloadStart + windowLength <= preload.getNumSamples())
    {
        for (int ch = 0; ch < channels; ++ch)
            found[ch] = preload.getReadPointer (ch, windowStart - preloadStart);

        return true;
    }

    if (streamJob == nullptr)
        return false;

    if (channels <= StreamJob::Span::maxChannels)
    {
        // Up to Span::maxChannels the lookup goes through a span, which carries its channel
        // pointers itself; sounds with more channels use the range and its buffer below.
        const auto* span = streamJob->findSpan (windowStart);

        if (span == nullptr || ! span->contains (windowStart, windowLength) || channels > span->numChannels)
            return false;

        for (int ch = 0; ch < channels; ++ch)
            found[ch] = span->channels[static_cast<size_t> (ch)] + (windowStart - span->start);

        return true;
    }

    const auto* range = streamJob->findRange (windowStart);

    if (range == nullptr || windowStart + windowLength > range->getEnd() || channels > range->getBuffer().getNumChannels())
        return false;

    for (int ch = 0; ch < channels; ++ch)
        found[ch] = range->getBuffer().getReadPointer (ch, windowStart - range->getStart());

    return true;
}

// The short path for one or two source channels into two separate outputs. It returns false before
// it has mixed anything or moved the position, so renderNextBlock can hand the same block to
// mixSource.
bool SoundPointPlayer::mixContiguous (juce::AudioBuffer<float>& buffer, int start, int count, double ratio) noexcept
{
    if (numChannels < 1 || numChannels > 2 || numOutputChannels != 2 || buffer.getNumChannels() != 2
        || point->soundData == nullptr || ! point->soundData->isLoaded())
        return false;

    // The window as mixSource takes it.
    const auto span = static_cast<int> (count * std::abs (ratio));
    // In reverse the window is laid below the position. At position 1000.5 with 64 samples at
    // ratio 1.5 the span is 96: forward the window covers 998 up to 1103, in reverse 901 up to
    // 1006, the upper ends excluded.
    const auto b = region.reverse ? position - (span + 1) : position;
    const auto windowStart = static_cast<int> (b) - 2;
    const auto windowLength = span + 9;
    std::array<const float*, 2> in {};

    // The window is asked for with one extra sample in front, which has to exist in the file, so a
    // window that starts at 0 or below goes to mixSource.
    if (windowStart <= 0 || ! findContiguous (windowStart - 1, windowLength + 1, numChannels, in.data()))
        return false;

    // Steps over the extra sample, so index 0 is the window's start and index -1 can still be
    // read. A mono sound gets the same pointer twice.
    in[0] += 1;
    in[1] = numChannels == 2 ? in[1] + 1 : in[0];
    auto* out0 = buffer.getWritePointer (0, start);
    auto* out1 = buffer.getWritePointer (1, start);

    if (out0 == out1)
        return false;

    ResamplingMixer::add (in[0], numChannels == 2 ? in[1] : nullptr, out0, out1, context.amplitudeBuffer.getReadPointer (0),
                          position - windowStart, ratio, count, context.interpolationQuality.load (std::memory_order_relaxed) != 0);

    // Forward, the next block is expected right behind this window; in reverse it is expected in
    // the span + 8 samples that end where this window starts.
    const auto from = region.reverse ? -span - 8 : windowLength;
    nextRead = { in[0] + from, in[1] + from };
    nextReadLength = span + 8;

    // A block ahead, into the outer caches: the voice's prefetch one voice ahead then finds the
    // samples there, where from memory they came too late for the mixing that waited on them.
    // Both pointers, as a mono sound's are the same: no loop over the channels to mispredict.
    prefetchBytesToOuterCaches (nextRead[0], static_cast<size_t> (nextReadLength) * sizeof (float));
    prefetchBytesToOuterCaches (nextRead[1], static_cast<size_t> (nextReadLength) * sizeof (float));
    // Moved only after the mix, which takes its starting point from the old position.
    advancePosition (count * ratio);
    return true;
}

// The general path: any channel count, windows that cross the loop or a range border, and windows
// that reach before the file. If the samples cannot be had the block adds nothing, but the
// position still moves on, so the sound keeps its time.
void SoundPointPlayer::mixSource (juce::AudioBuffer<float>& buffer, int start, int count, double ratio) noexcept
{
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
    bool gathered = false, contiguous = false;

    // Read straight from the preload or a range when the window lies in one piece of it (most
    // blocks); otherwise gather the window, with loop jumps, cross-fades and range joins, into
    // the scratch.
    if (usable && numChannels <= workChannels && windowStart > 0)
    {
        // Sources with more channels than the work channels are not read straight, since folding
        // them needs a copy that can be written to.
        gathered = findContiguous (windowStart - 1, windowLength + 1, numChannels, in.data());

        for (int ch = 0; ch < numChannels && gathered; ++ch)
            in[static_cast<size_t> (ch)] += 1;

        if (gathered && numChannels == 1)
            in[1] = in[0];

        contiguous = gathered;
    }

    // The sample before the window is gathered too; positions before the file read as silence.
    if (! gathered && usable)
    {
        auto& scratch = context.sourceScratch;
        // At position 0.5 the window starts at -2 and its extra sample at -3, so first is 0 and
        // pad is 3: three zeros go in front, and the file's first sample lands at scratch index 3.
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

    const auto outputChannels = buffer.getNumChannels();
    // Zero when nothing was gathered, which skips the mixing below. sourceChannels is at least 2,
    // so a mono source still fills a pair.
    const auto channelsWithSound = gathered && outputChannels > 0 ? std::min (workChannels, sourceChannels) : 0;
    const auto startPosition = position - windowStart;
    const auto cubic = context.interpolationQuality.load (std::memory_order_relaxed) != 0;
    const auto* amplitude = context.amplitudeBuffer.getReadPointer (0);

    // Channels in pairs, which share each position's index and weight arithmetic; channel i
    // goes to output i modulo the outputs, and a mono source into both sides.
    for (int ch = 0; ch < channelsWithSound; ch += 2)
    {
        const auto* in0 = in[static_cast<size_t> (ch)];
        auto* out0 = buffer.getWritePointer (ch % outputChannels, start);

        if (ch + 1 >= channelsWithSound)
        {
            ResamplingMixer::add (in0, nullptr, out0, nullptr, amplitude, startPosition, ratio, count, cubic);
            continue;
        }

        const auto* in1 = in[static_cast<size_t> (ch + 1)];
        auto* out1 = buffer.getWritePointer ((ch + 1) % outputChannels, start);

        // With a single output both channels of the pair land in the same memory, so they are
        // added one after the other instead of as a pair.
        if (out0 == out1)
        {
            ResamplingMixer::add (in0, nullptr, out0, nullptr, amplitude, startPosition, ratio, count, cubic);
            ResamplingMixer::add (in1, nullptr, out0, nullptr, amplitude, startPosition, ratio, count, cubic);
        }
        else
        {
            ResamplingMixer::add (in0, in1 == in0 ? nullptr : in1, out0, out1, amplitude, startPosition, ratio, count, cubic);
        }
    }

    // The next block reads on from here, and asks for its samples before it renders.
    nextReadLength = 0;

    if (contiguous)
    {
        // Only a window read straight from memory has a neighbour to announce; after a gathered
        // one nextReadLength stays 0.
        const auto from = region.reverse ? -span - 8 : windowLength;

        for (int ch = 0; ch < 2; ++ch)
            nextRead[static_cast<size_t> (ch)] = in[static_cast<size_t> (std::min (ch, numChannels - 1))] + from;

        nextReadLength = span + 8;
    }

    // This runs whether or not samples were found, and once per block, as mixContiguous has not
    // moved the position when this path is taken.
    advancePosition (count * ratio);
}

//==============================================================================
float SoundPointPlayer::nextEnvelopeValue (float current) noexcept
{
    if (! fading)
        return static_cast<float> (envelope.process());

    if (envelope.getStage() == ADSREnvelope::idle)
        return 0.0f;

    // The fade falls in equal steps from whatever level the envelope had. At 48000 Hz full level
    // takes 240 steps of 8 samples, which is 40 ms, and half level takes half as long.
    const auto value = current - fadeDecrement;

    if (value > 0.0f)
        return value;

    // Resetting the envelope is what ends the note: renderNextBlock sees it idle and calls stop.
    envelope.reset();
    return 0.0f;
}

bool SoundPointPlayer::startGainRamp() noexcept
{
    // A gain that starts from silence jumps; any other change ramps over the fade time.
    if (gainCurrent == 0.0f)
    {
        gainCurrent = gainTarget = cachedGain;
        gainStepsLeft = 0;
    }
    else if (cachedGain != gainTarget)
    {
        // A change in the middle of a ramp starts a new one of full length from the gain reached
        // so far, so the level has no jump.
        gainTarget = cachedGain;
        gainStepsLeft = gainRampLength;
        gainStep = (gainTarget - gainCurrent) / static_cast<float> (gainRampLength);
    }

    return gainStepsLeft > 0;
}

// Writes the level of each output sample into the shared amplitude buffer, for the mixer to read
// in the same block. The envelope's two end points and the offset between them are kept across
// blocks, so the curve does not depend on how the output is cut up.
void SoundPointPlayer::renderAmplitude (int count, const EndTaper& taper) noexcept
{
    auto* amplitude = context.amplitudeBuffer.getWritePointer (0);
    constexpr auto stepFraction = 1.0f / envelopeInterval;
    // This must run before gain is chosen, since it may set gainCurrent. While ramping, the curve
    // is built at gain 1 and the ramp is multiplied in at the end.
    const auto ramping = startGainRamp();
    const auto gain = ramping ? 1.0f : gainCurrent;

    // Between two envelope steps the level moves linearly; a steady gain scales each piece.
    // Local copies, so that the stores into the amplitude leave them in registers.
    auto previous = envelopePrevious, next = envelopeNext;
    auto offset = envelopeOffset;
    int i = 0;

    const auto fill = [&] (int length)
    {
        const auto slope = (next - previous) * stepFraction * gain;
        // With previous 0.2, next 0.4 and an offset of 3 in a step of 8, the piece begins at 0.2 +
        // 0.2 * 3 / 8 = 0.275. A piece must not run past its step, because only reaching the
        // step's exact end fetches the next value.
        const auto first = (previous + (next - previous) * (stepFraction * static_cast<float> (offset))) * gain;

        for (int j = 0; j < length; ++j)
            amplitude[i + j] = first + slope * static_cast<float> (j);

        offset += length;
        i += length;

        if (offset == envelopeInterval)
        {
            offset = 0;
            previous = next;
            next = nextEnvelopeValue (next);
        }
    };

    // Held at its sustain level (most of a piano note's life: the sample decays by itself), the
    // steps change nothing and the level is one value for the whole block.
    if (! fading && previous == next && envelope.getStage() == ADSREnvelope::sustain)
    {
        const auto level = _mm_set1_ps (previous * gain);

        for (; i + 16 <= count; i += 16)
        {
            _mm_storeu_ps (amplitude + i, level);
            _mm_storeu_ps (amplitude + i + 4, level);
            _mm_storeu_ps (amplitude + i + 8, level);
            _mm_storeu_ps (amplitude + i + 12, level);
        }

        for (; i < count; ++i)
            amplitude[i] = previous * gain;

        // The offset moves on although the envelope is not advanced, so a later release or fade
        // falls on the same step grid: from offset 3, a block of 64 ends at 3 again.
        offset = (offset + count) % envelopeInterval;
    }
    else
    {
        // Finishes the step the last block left open. After this either the offset is 0 or the
        // block is full, which the loop of whole steps relies on.
        if (offset > 0)
            fill (std::min (count, envelopeInterval - offset));

        const auto lowRamp = _mm_set_ps (3.0f, 2.0f, 1.0f, 0.0f), highRamp = _mm_set_ps (7.0f, 6.0f, 5.0f, 4.0f);
        const auto scale = _mm_set1_ps (stepFraction * gain), steady = _mm_set1_ps (gain);

        for (; i + envelopeInterval <= count; i += envelopeInterval)
        {
            // One whole step in two vectors of four values, which ties this loop to an
            // envelopeInterval of 8; a different interval needs different ramps.
            const auto slope = _mm_mul_ps (_mm_set1_ps (next - previous), scale);
            const auto first = _mm_mul_ps (_mm_set1_ps (previous), steady);
            _mm_storeu_ps (amplitude + i, _mm_add_ps (first, _mm_mul_ps (slope, lowRamp)));
            _mm_storeu_ps (amplitude + i + 4, _mm_add_ps (first, _mm_mul_ps (slope, highRamp)));
            previous = next;
            next = fading ? nextEnvelopeValue (next) : static_cast<float> (envelope.process());   // the step inline, as most are
        }

        if (i < count)
            fill (count - i);
    }

    envelopePrevious = previous;
    envelopeNext = next;
    envelopeOffset = offset;

    // Near the end the level falls in step with the distance left, reaching silence there:
    // the sound never stops on a step, however short it is or however it is bent.
    if (taper.active)
    {
        // The limit holds the level at 1 before the taper's length is reached and at 0 after the
        // end. From a start of 0.5 with a step of 0.001, sample 100 is scaled by 0.4.
        for (int j = 0; j < count; ++j)
            amplitude[j] *= static_cast<float> (juce::jlimit (0.0, 1.0, taper.start - taper.step * j));
    }

    if (! ramping)
        return;

    // If the ramp ends inside this block, the samples after it keep the gain reached.
    const auto steps = std::min (count, gainStepsLeft);

    for (int j = 0; j < count; ++j)
    {
        if (j < steps)
            gainCurrent += gainStep;

        amplitude[j] *= gainCurrent;
    }

    gainStepsLeft -= steps;

    // Removes the rounding error of the summed steps, so that the steady gain is exactly the
    // target.
    if (gainStepsLeft == 0)
        gainCurrent = gainTarget;
}

// Renders in pieces, each complete with stream preparation, envelope, mix and end check. The loop
// also ends when a piece stops the player, and the rest of the buffer is then left as it was.
void SoundPointPlayer::renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count) noexcept
{
    const auto maxCount = std::max (1, context.samplesPerBlock);

    // Blocks longer than the buffers were sized for are rendered in pieces.
    while (count > 0 && isActive())
    {
        const auto n = std::min (count, maxCount);
        // The stream gets the ratio without a sign, while the mixing code takes a negative one for
        // reverse.
        const auto clampedRatio = juce::jlimit (0.0, PlayerContext::maxPitchRatio, static_cast<double> (pitchRatio));
        const auto ratio = region.reverse ? -clampedRatio : clampedRatio;

        if (streamJob != nullptr)
            streamJob->prepareBlock (n, clampedRatio);

        // The amplitude comes first because both mixing paths read it, and the taper has to see
        // the position before the mix moves it.
        renderAmplitude (n, getEndTaper (ratio, n));
        if (! mixContiguous (buffer, start, n, ratio))
            mixSource (buffer, start, n, ratio);

        // Relaxed order is enough, as each value stands by itself and no other data is handed over
        // with it.
        publishedPosition.store (position, std::memory_order_relaxed);
        publishedLevel.store (envelopePrevious * getVelocityGain(), std::memory_order_relaxed);

        // A looping sound is taken back at its loop end before it can reach the playback end, so
        // this ends only sounds that have left or never entered a loop.
        const auto beforeEnd = region.reverse ? position > region.playbackStart : position < region.playbackEnd;

        if (envelope.getStage() == ADSREnvelope::idle || ! beforeEnd)
        {
            stop();
        }
        else if (streamJob != nullptr)
        {
            // Left out after a stop, which has already reset the job. Otherwise the job learns the
            // new position and whether the sound is in its loop, and its updates are taken in
            // before the next piece is prepared.
            streamJob->update (position, n, inLoop, clampedRatio);
            streamJob->takeUpdates();
        }

        start += n;
        count -= n;
    }
}

} // namespace sampler2
