#pragma once

#include "framework/ADSREnvelope.h"
#include "sampler/ADSRParams.h"
#include "sampler/PlayerContext.h"
#include "sampler/Prefetch.h"
#include "sampler/SoundData.h"
#include "sampler/SoundPoint.h"
#include "sampler/StreamJob.h"

#include <array>
#include <atomic>
#include <optional>

namespace sampler2
{
//==============================================================================
/** Plays one sound point: reads its preload (and later its streamed ranges), resamples it by
    the pitch ratio, loops it with a cross-fade, shapes it with its envelope and adds it into
    the mix. Everything but construction, prepare and setSampleRate runs on the audio thread
    and neither locks nor allocates. */
class alignas (64) SoundPointPlayer
{
public:
    /** Hears when a player starts and stops (the voice that owns it). RT. */
    struct Owner
    {
        virtual void playerStarted (SoundPointPlayer&) noexcept {}
        virtual void playerStopped (SoundPointPlayer&) noexcept {}

    protected:
        ~Owner() = default;
    };

    SoundPointPlayer (PlayerContext& context, Owner* owner = nullptr);
    virtual ~SoundPointPlayer() = default;

    //==============================================================================
    /** Adds this block's sound into the buffer over [start, start + count). RT. */
    virtual void renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count) noexcept;

    /** Envelope rates, fade and gain-ramp lengths follow the rate. UI, while not rendering. */
    virtual void setSampleRate (double newRate) noexcept;

    /** Stops at once and drops the point. RT. */
    virtual void stop() noexcept;

    /** Source samples per output sample, before the direction. RT. */
    virtual float getPitchRatio() const noexcept;

    /** The point's level times the player gain. RT. */
    virtual float getGain() const noexcept;

    virtual float getVelocityGain() const noexcept      { return 1.0f; }
    virtual float getPitchOffset() const noexcept       { return 0.0f; }

    //==============================================================================
    /** Takes the point and starts silent at this source position; the generation is that of
        the mapping state the point belongs to. RT. */
    void start (const SoundPoint& point, int position, juce::uint64 generation) noexcept;

    /** A one-shot: starts the envelope, with this decay and no sustain when it is positive. RT. */
    void play (float decaySeconds) noexcept;

    /** Fades out over 40 ms when sounding loaded data, else stops. RT. */
    void softStop() noexcept;

    /** Takes the point's region, pitch ratio, gain and channel count again. RT. */
    void refresh() noexcept;

    /** The block size and output channels to render for. UI, while not rendering. */
    void prepare (int samplesPerBlock, int numOutputChannels);

    /** Streams on the worker (real time) or plans on the audio thread (offline). RT, at a block start. */
    void setStreamingEnabled (bool shouldStream);

    /** Samples per streamed range. Any thread. */
    void setStreamJobSize (int samples) noexcept;

    /** Asks for what the next render reads through this player: its stream job, its sound
        data, the source samples of its next block and, when its envelope steps, the envelope's
        coefficients. Players are rendered one after the
        other and each one's state has usually left the cache since its last block. RT. */
    void prefetchReads() const noexcept;

    /** The player's stream, when the engine streams. */
    StreamJob* getStreamJob() noexcept                  { return streamJob.get(); }

    //==============================================================================
    bool isActive() const noexcept                      { return point.has_value(); }
    bool isSounding() const noexcept                    { return sounding; }
    const std::optional<SoundPoint>& getPoint() const noexcept  { return point; }
    juce::uint64 getGeneration() const noexcept         { return generation; }
    double getPosition() const noexcept                 { return position; }
    bool isInLoop() const noexcept                      { return inLoop; }
    const ADSREnvelope& getEnvelope() const noexcept    { return envelope; }

    /** For the voice display; any thread. */
    double getPublishedPosition() const noexcept        { return publishedPosition.load (std::memory_order_relaxed); }
    float getPublishedLevel() const noexcept            { return publishedLevel.load (std::memory_order_relaxed); }

    /** The player gain (pedal pools, note-off layers). RT. */
    void setPlayerGain (float newGain) noexcept         { playerGain = newGain; }
    float getPlayerGain() const noexcept                { return playerGain; }

    /** Fade length at the end of a sound (at most half of what a note plays of it) and of a
        soft stop. */
    static constexpr double fadeSeconds = 0.04;

    /** Samples between two envelope steps. */
    static constexpr int envelopeInterval = 8;

protected:
    /** Applies attack, decay, sustain and release in seconds at the player's rate. RT. */
    void setEnvelopeParameters (const ADSRParams& params) noexcept;

    /** The player now holds only what this mapping generation holds. RT. */
    void setGeneration (juce::uint64 newGeneration) noexcept   { generation = newGeneration; }

    /** Takes the pitch ratio again, leaving the region and gain as they are. RT. */
    void refreshPitchRatio() noexcept                   { pitchRatio = getPitchRatio(); }

    /** Marks the player sounding and refreshes. RT. */
    void setSounding() noexcept                         { sounding = true; refresh(); }

    double getSampleRate() const noexcept               { return sampleRate; }

    PlayerContext& context;
    ADSREnvelope envelope;
    ADSRParams envelopeParams;
    std::optional<SoundPoint> point;
    bool sounding = false;

private:
    struct Region
    {
        int sourceEnd = 0, playbackStart = 0, playbackEnd = 0;
        int loopStart = 0, loopEnd = 0, loopCrossfade = 0;
        bool reverse = false;
        int loopMode = 0;
    };

    /** The level near the end: start - step * i at the block's sample i, within 0..1. */
    struct EndTaper
    {
        bool active = false;
        double start = 1.0, step = 0.0;
    };

    EndTaper getEndTaper (double ratio, int count) noexcept;
    /** Most blocks: a mono or stereo sound into two outputs, its window in one piece of the
        preload or a range. Does what mixSource does and returns true, or does nothing. */
    bool mixContiguous (juce::AudioBuffer<float>& buffer, int start, int count, double ratio) noexcept;
    [[gnu::noinline]] void mixSource (juce::AudioBuffer<float>& buffer, int start, int count, double ratio) noexcept;
    bool gatherSource (int windowStart, int windowLength, int destOffset) noexcept;
    /** Where each of the first channels holds the window in one piece of the preload or a
        streamed range, into found; false, leaving found as it was, when one does not. */
    bool findContiguous (int windowStart, int windowLength, int channels, const float** found) noexcept;
    bool copyFromData (int channel, int sourcePosition, float* destination, int length) noexcept;
    void advancePosition (double step) noexcept;
    void updateInLoop() noexcept;
    float nextEnvelopeValue (float current) noexcept;
    bool startGainRamp() noexcept;
    void renderAmplitude (int count, const EndTaper& taper) noexcept;
    /** A mono sound on a mono output stays one channel; anything else renders at least two. */
    int getWorkChannels() const noexcept
    {
        return numOutputChannels == 1 && numChannels <= 1 ? 1 : juce::jlimit (2, PlayerContext::maxSourceChannels, numOutputChannels);
    }

    int loopJump() const noexcept                       { return region.loopEnd - region.loopStart - region.loopCrossfade; }
    bool isLooping() const noexcept;

    Owner* const owner;
    const std::unique_ptr<StreamJob> streamJob;
    bool streaming = true;          // as the job was last told: which of its lines a block reads
    juce::uint64 generation = 0;
    double sampleRate = 48000.0;
    int numOutputChannels = 2;

    Region region;
    double position = 0.0;
    std::array<const float*, 2> nextRead {};   // where the next block's source samples start, when known
    int nextReadLength = 0;
    double firstPosition = 0.0;     // where the player started: a short sound's end taper fits after it
    double endTaperLength = 0.0;    // source samples, once the taper towards the end has begun
    bool inLoop = false;
    float pitchRatio = 1.0f, cachedGain = 1.0f, playerGain = 1.0f;
    int numChannels = 0;

    // The envelope steps every envelopeInterval samples; the output is interpolated between steps.
    float envelopePrevious = 0.0f, envelopeNext = 0.0f;
    int envelopeOffset = 0;         // samples into the current step
    bool fading = false;
    float fadeDecrement = 0.0f;

    // Gain changes ramp over fadeSeconds.
    float gainCurrent = 0.0f, gainTarget = 0.0f, gainStep = 0.0f;
    int gainStepsLeft = 0, gainRampLength = 1;

    std::atomic<double> publishedPosition { 0.0 };
    std::atomic<float> publishedLevel { 0.0f };

    JUCE_DECLARE_NON_COPYABLE (SoundPointPlayer)
};

//==============================================================================
// Inline: called for every player ahead of every block.
inline void SoundPointPlayer::prefetchReads() const noexcept
{
    if (streamJob != nullptr)
        streamJob->prefetchAudioState (! streaming);

    if (point.has_value() && point->soundData != nullptr)
        point->soundData->prefetchPlaybackState();

    if (nextReadLength > 0)
        for (const auto* samples : nextRead)
            prefetchBytes (samples, static_cast<size_t> (nextReadLength) * sizeof (float));

    // A block held at its sustain level reads only the envelope's stage, its first member; the
    // envelope's other lines, left out of the player's state, when it steps.
    if (fading || envelope.getStage() != ADSREnvelope::sustain)
        prefetchLinesWithin (this, &envelope, &envelope + 1);
}

} // namespace sampler2
