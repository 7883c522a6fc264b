#pragma once

#include "sampler/Layer.h"
#include "sampler/MappingState.h"
#include "sampler/PlayedNote.h"
#include "sampler/Prefetch.h"
#include "sampler/SoundPointPlayer.h"

namespace sampler2
{
//==============================================================================
/** A player bound to a layer and a note: tuned and bent with the note, shaped by the
    layer's envelope and gains, and armed until release for note-off layers. RT unless said. */
class NoteSoundPlayer : public SoundPointPlayer
{
public:
    /** What a note player asks of its engine while it plays. RT. */
    struct Engine
    {
        /** The note's offset from equal temperament in semitones. */
        virtual float getTuningOffset (int note, int midiChannel) noexcept = 0;

        /** Applies the layer's retrigger rule to every other sounding player. */
        virtual void retrigger (NoteSoundPlayer& starting) noexcept = 0;

    protected:
        ~Engine() = default;
    };

    NoteSoundPlayer (PlayerContext& context, Engine& engine, Owner* owner = nullptr);

    //==============================================================================
    void renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count) noexcept override;
    void setSampleRate (double newRate) noexcept override;
    void stop() noexcept override;
    float getPitchRatio() const noexcept override;
    float getGain() const noexcept override;
    float getVelocityGain() const noexcept override;
    float getPitchOffset() const noexcept override      { return 0.0f; }

    //==============================================================================
    /** Starts silent with the point of this layer of this state; a glide start above 0 is
        the pitch, in semitones, the note glides from. */
    void start (const SoundPoint& point, const Layer& layer, const MappingState& state, juce::uint64 generation,
                const PlayedNote& note, float glideStart) noexcept;

    void noteOn (const PlayedNote& note) noexcept;
    void release (const PlayedNote& note) noexcept;
    /** True while this plays a release sound that waits for its key or pedal to go up. RT. */
    bool isWaitingToRelease() const noexcept;

    void noteUpdated (const PlayedNote& note) noexcept;

    /** Takes the new layer and state (of this generation) and the point's level, place and
        detune; keeps playing its own data. */
    void updateMapping (const MappingState& state, const Layer& layer, const SoundPoint& point, juce::uint64 generation) noexcept;

    /** Seconds a note takes to glide to its pitch. */
    void setGlideTime (float seconds) noexcept;

    //==============================================================================
    const PlayedNote& getNote() const noexcept          { return note; }
    const std::optional<Layer>& getLayer() const noexcept  { return layer; }
    int getLayerType() const noexcept                   { return layer.has_value() ? layer->type : -1; }
    float getCurrentPitch() const noexcept              { return pitchCurrent; }

    /** Asks for the cache lines of this player's state that a block reads (the layer and
        mapping state are left out). RT. */
    void prefetchState() const noexcept;

    /** The ratio a layer plays a point at for a pitch in semitones, with the sound's own detune,
        before the sample-rate conversion. */
    static double playbackRatio (const Layer& layer, const SoundPoint& point, float pitch, float detuneSemitones) noexcept;

    /** The velocity gain curve: linear up to 0.12, then rising with the power 1.7. */
    static float velocityGainCurve (float velocity) noexcept;

private:
    void becomeSounding (const PlayedNote& note) noexcept;
    float getTargetPitch() const noexcept;
    /** Takes the velocity gain again from the layer and velocity: it is read every block, and
        the layer lies outside the lines a block touches. */
    void updateVelocityGain() noexcept;

    // What every block reads follows the base class's state; the layer and mapping state,
    // read only where they change, come last, out of the lines prefetchState asks for.
    Engine& engine;
    PlayedNote note;
    float velocity = 0.0f;
    float soundDetune = 0.0f;       // the sound's detune, which a live edit may change
    float velocityGain = 1.0f;      // see updateVelocityGain

    float pitchCurrent = 60.0f, pitchTarget = 60.0f, pitchStep = 0.0f;
    float ratioPitch = -1000.0f;    // the pitch the player's ratio was last computed for
    int pitchStepsLeft = 0, glideRampLength = 0;
    float glideTime = 0.0f;
    double secondsSinceNoteOn = 0.0;

    std::optional<Layer> layer;
    std::optional<MappingState> state;
};

//==============================================================================
// Inline: called for every player ahead of every block.
inline void NoteSoundPlayer::prefetchState() const noexcept
{
    // Without the lines only the envelope's steps read (prefetchReads asks for those).
    prefetchStartOfExcept (this, static_cast<size_t> (reinterpret_cast<const char*> (&secondsSinceNoteOn + 1)
                                                    - reinterpret_cast<const char*> (this)),
                           &envelope, &envelope + 1);
}

} // namespace sampler2
