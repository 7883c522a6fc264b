/*
 * Plays one sound point for one note, following the note's pitch, velocity and key state. start()
 * binds the point, layer and state and leaves the player silent; noteOn() then opens the envelope,
 * except for a note-off layer, which stays armed until release() opens it. Each rendered block
 * counts the time since the note-on and, once sounding, moves the pitch towards its target before
 * the base class renders. The layer and state are held as copies until stop(), and updateMapping()
 * swaps them during play.
 */
#include "sampler/NoteSoundPlayer.h"

#include "sampler/LevelGain.h"
#include "sampler/SoundData.h"

#include <cmath>

namespace sampler2
{
namespace
{
    // An empty layer, as after stop(), is of no type.
    bool isType (const std::optional<Layer>& layer, LayerType type) noexcept
    {
        return layer.has_value() && layer->type == static_cast<int> (type);
    }
}

//==============================================================================
NoteSoundPlayer::NoteSoundPlayer (PlayerContext& sharedContext, Engine& playerEngine, Owner* playerOwner)
    : SoundPointPlayer (sharedContext, playerOwner), engine (playerEngine)
{
}

void NoteSoundPlayer::setSampleRate (double newRate) noexcept
{
    SoundPointPlayer::setSampleRate (newRate);
    // Must follow the base call, since getSampleRate() has to give the new rate. A glide of 0.5 s
    // at 44100 Hz is 22050 samples.
    glideRampLength = static_cast<int> (std::ceil (glideTime * getSampleRate()));
}

void NoteSoundPlayer::setGlideTime (float seconds) noexcept
{
    glideTime = std::max (0.0f, seconds);
    glideRampLength = static_cast<int> (std::ceil (glideTime * getSampleRate()));
    // A glide under way ends at once: its step was worked out for the old length.
    pitchCurrent = pitchTarget;
    pitchStepsLeft = 0;
}

void NoteSoundPlayer::stop() noexcept
{
    SoundPointPlayer::stop();
    layer.reset();
    state.reset();
    // Has to come after the layer is cleared, which brings the gain back to 1.
    updateVelocityGain();
    note.note.keyState = juce::MPENote::off;
}

//==============================================================================
double NoteSoundPlayer::playbackRatio (const Layer& playedLayer, const SoundPoint& point, float pitch, float detune) noexcept
{
    // A layer that does not repitch ignores the note and follows only the sound's detune.
    if (! playedLayer.effectiveRepitch())
        return std::pow (2.0, detune / 12.0);

    // The base is the pitch at which the sound plays unchanged. With pointMidiNote 60 and
    // detuneCents 50 it is 59.5, so a pitch of 71.5 gives 2. The limit of 36 semitones keeps the
    // ratio between 1/8 and 8, and a difference that is only rounding gives exactly 1.
    const auto base = static_cast<double> (point.pointMidiNote) - point.detuneCents / 100.0;
    const auto d = juce::jlimit (base - 36.0, base + 36.0, static_cast<double> (pitch) + detune);
    return std::abs (d - base) < 1.0e-5 ? 1.0 : std::pow (2.0, (d - base) / 12.0);
}

float NoteSoundPlayer::velocityGainCurve (float v) noexcept
{
    // Linear for the softest notes, then a power curve from (0.12, 0.12) to (1, 1).
    constexpr float knee = 0.12f;

    if (v <= knee)
        return std::max (0.0f, v);

    // Both parts give 0.12 at the knee, so there is no step. For 0.56 the fraction is 0.5, its
    // power about 0.308 and the result about 0.39; anything above 1 counts as 1.
    return knee + (1.0f - knee) * std::pow ((std::min (v, 1.0f) - knee) / (1.0f - knee), 1.7f);
}

float NoteSoundPlayer::getPitchRatio() const noexcept
{
    if (! layer.has_value() || ! point.has_value() || point->soundData == nullptr)
        return 1.0f;

    // Source samples per output sample: 44100 Hz data on a 48000 Hz output advances by 0.91875 at
    // a playback ratio of 1.
    return static_cast<float> (playbackRatio (*layer, *point, pitchCurrent, soundDetune)
                               * point->soundData->getSampleRate() / getSampleRate());
}

float NoteSoundPlayer::getVelocityGain() const noexcept
{
    return velocityGain;
}

// A gain of 1 passes through velocityGainCurve() as 1, so such layers play at full level. Call
// this after any change to the layer or the velocity.
void NoteSoundPlayer::updateVelocityGain() noexcept
{
    velocityGain = layer.has_value() && layer->type != static_cast<int> (LayerType::ambience) && layer->useNoteOnVelocity
                 ? velocity : 1.0f;
}

float NoteSoundPlayer::getGain() const noexcept
{
    auto gain = SoundPointPlayer::getGain() * velocityGainCurve (getVelocityGain());

    if (layer.has_value())
        gain *= levelGain (layer->layerGainDB) * levelGain (layer->layerGainPlaybackDB);

    if (state.has_value())
        gain *= levelGain (state->gainDB);

    return gain;
}

float NoteSoundPlayer::getTargetPitch() const noexcept
{
    return note.getTunedNote() + static_cast<float> (note.note.totalPitchbendInSemitones);
}

//==============================================================================
void NoteSoundPlayer::start (const SoundPoint& newPoint, const Layer& newLayer, const MappingState& newState,
                             juce::uint64 stateGeneration, const PlayedNote& newNote, float glideStart) noexcept
{
    const auto tuned = newNote.getTunedNote();

    // Every note gets its pitch, the lowest included; below 0 means "no glide".
    pitchCurrent = pitchTarget = glideStart >= 0.0f ? juce::jlimit (tuned - 36.0f, tuned + 36.0f, glideStart) : tuned;
    // The target is set to the glide's start, not to the note, so the first sounding block sees a
    // different target and sets up the ramp.
    pitchStepsLeft = 0;

    // The ratio is worked out from this pitch below. The last note's could equal the pitch this
    // one is bent to, which then never reached the ratio.
    ratioPitch = pitchCurrent;

    // These come before the base class starts, because getGain() and getPitchRatio() read them.
    layer = newLayer;
    state = newState;
    note = newNote;
    updateVelocityGain();
    soundDetune = newPoint.getSoundInfo().detuneSemitones;

    auto startPosition = 0;

    if (const auto& data = newPoint.soundData; data != nullptr)
    {
        // The start offset is scaled for the pitch the note is heading to, bend included, not for
        // the pitch a glide begins at.
        const auto targetPitch = tuned + static_cast<float> (newNote.note.totalPitchbendInSemitones);
        const auto ratio = playbackRatio (newLayer, newPoint, targetPitch, soundDetune) * data->getSampleRate() / getSampleRate();
        // Keeps the start 10 samples inside the preloaded part. If that part is too short for both
        // margins, the upper limit is raised to the lower one so the range stays valid.
        const auto lo = data->getPreloadStart() + 10;
        const auto hi = std::max (lo, data->getPreloadEnd() - 10);
        // As the data computes it, but from the point's own region: the data's copy sits behind a
        // lock that loads take.
        const auto& info = newPoint.getSoundInfo();
        // An offset of 0.5 s in 44100 Hz data is 22050 samples; at a ratio of 2 it becomes 44100
        // past the region's start, and so takes as long to play as at a ratio of 1. The result
        // stops 4 samples short of the region's end.
        const auto offset = std::trunc (static_cast<double> (info.startOffsetTimeSeconds) * data->getSampleRate());
        const auto wanted = std::min (static_cast<double> (info.playbackEndSample) - 4.0,
                                      info.playbackStartSample + std::trunc (offset * ratio));
        // Limited as a double first, since converting a value outside the range of int is
        // undefined.
        startPosition = juce::jlimit (lo, hi, static_cast<int> (juce::jlimit (-2.0e9, 2.0e9, wanted)))
                      + (info.reverse ? -2 : 2);
    }

    SoundPointPlayer::start (newPoint, startPosition, stateGeneration);

    auto params = newLayer.adsr;

    if (newLayer.type != static_cast<int> (LayerType::noteOn) && newLayer.type != static_cast<int> (LayerType::ambience))
        params.attack = 0.0f;

    params.attack = std::max (params.attack, 0.01f);
    params.release = std::max (params.release, 0.01f);

    // A release sound's envelope is opened by the release, so the layer's release time serves as
    // the decay down to a sustain of zero.
    if (newLayer.type == static_cast<int> (LayerType::noteOff))
        params = { 0.01f, newLayer.adsr.release, 0.0f, 0.01f };

    setEnvelopeParameters (params);
    // Silent from here: until the player is sounding, renderNextBlock() only counts time.
    envelope.reset();
    sounding = false;
}

void NoteSoundPlayer::noteOn (const PlayedNote& newNote) noexcept
{
    if (! isType (layer, LayerType::noteOff))
        envelope.noteOn();

    note = newNote;
    velocity = newNote.note.noteOnVelocity.asUnsignedFloat();
    updateVelocityGain();
    // release() measures how long the key was held from here.
    secondsSinceNoteOn = 0.0;

    if (isType (layer, LayerType::noteOn) || isType (layer, LayerType::ambience))
        becomeSounding (newNote);

    refresh();
}

void NoteSoundPlayer::becomeSounding (const PlayedNote& newNote) noexcept
{
    note = newNote;
    // Marked as sounding before the engine is told, so the retrigger rule runs with this player
    // already in its new state.
    setSounding();

    if (layer.has_value() && layer->retriggerMode != 0)
        engine.retrigger (*this);
}

void NoteSoundPlayer::release (const PlayedNote& releasedNote) noexcept
{
    const auto noteOffLayer = isType (layer, LayerType::noteOff);

    // A release sound already playing (its key went up under the pedal) plays on: starting its
    // envelope again would swell it when the pedal goes up.
    if (noteOffLayer && sounding)
    {
        note.note.keyState = releasedNote.note.keyState;
        return;
    }

    if (noteOffLayer)
        envelope.noteOn();
    else
        envelope.noteOff();

    // Kept because the next line overwrites it and the pedal test below needs both. Only the key
    // state is taken from the released note, so a release sound keeps its note-on velocity.
    const auto oldKeyState = note.note.keyState;
    note.note.keyState = releasedNote.note.keyState;

    if (! noteOffLayer)
    {
        refresh();
        return;
    }

    // With ignoreSustain the sound belongs to the key going up, which noteUpdated() handles. If
    // only the pedal goes up now and nothing has sounded, the moment has passed and the player
    // stops.
    if (layer->ignoreSustain && isActive() && ! sounding
        && oldKeyState == juce::MPENote::sustained && releasedNote.note.keyState == juce::MPENote::off)
    {
        stop();
        return;
    }

    // A maxNoteOnTime of about zero means no limit.
    if (! sounding && std::abs (layer->maxNoteOnTime) >= 1.0e-5f)
    {
        if (layer->maxNoteOnTime < secondsSinceNoteOn)
        {
            stop();
            return;
        }

        // The longer the note was held, the quieter its release: with a limit of 4 s and 1 s held,
        // the gain is multiplied by 0.75. This happens once, as the player is sounding afterwards.
        setPlayerGain (getPlayerGain() * static_cast<float> (std::max (0.0, 1.0 - secondsSinceNoteOn / layer->maxNoteOnTime)));
    }

    refresh();
    becomeSounding (note);
}

bool NoteSoundPlayer::isWaitingToRelease() const noexcept
{
    return isActive() && ! sounding && isType (layer, LayerType::noteOff);
}

void NoteSoundPlayer::noteUpdated (const PlayedNote& updated) noexcept
{
    if (! isActive())
        return;

    // The key went up while the pedal is down: an ignoreSustain layer plays its release sound now
    // instead of waiting for the pedal.
    if (isType (layer, LayerType::noteOff) && layer->ignoreSustain
        && note.note.keyState == juce::MPENote::keyDownAndSustained && updated.note.keyState == juce::MPENote::sustained)
        release (updated);

    // release() may have stopped the player.
    if (! isActive())
        return;

    // Only the key state and expression are taken; the key, velocity and tuning offset stay as
    // they were.
    note.note.keyState = updated.note.keyState;
    note.note.pitchbend = updated.note.pitchbend;
    note.note.totalPitchbendInSemitones = updated.note.totalPitchbendInSemitones;
    note.note.pressure = updated.note.pressure;
    refresh();
}

void NoteSoundPlayer::updateMapping (const MappingState& newState, const Layer& newLayer, const SoundPoint& newPoint,
                                     juce::uint64 newGeneration) noexcept
{
    if (! isActive())
        return;

    layer = newLayer;
    state = newState;
    updateVelocityGain();

    // The region and its data stay: only the level, the place and the tuning follow the edit.
    auto updated = *point;
    updated.playbackLevelDb = newPoint.playbackLevelDb;
    updated.pointMidiNote = newPoint.pointMidiNote;
    updated.pointVelocity = newPoint.pointVelocity;

    // The same region in the same data: hold the new state's copy of it, so that the player no
    // longer keeps the old state alive.
    if (newPoint.soundData == updated.soundData && newPoint.getSoundInfo() == updated.getSoundInfo())
    {
        // If the region differs, the old sound info and generation stay, as the player goes on
        // playing the old region.
        updated.soundInfo = newPoint.soundInfo;
        setGeneration (newGeneration);
    }

    point = updated;

    // Taken from the new point even when its region was not, which is why the detune has a member
    // of its own.
    soundDetune = newPoint.getSoundInfo().detuneSemitones;

    // renderNextBlock() renews the ratio only when the pitch moves, so a changed root note or
    // detune needs this call to be heard.
    refresh();
}

//==============================================================================
void NoteSoundPlayer::renderNextBlock (juce::AudioBuffer<float>& buffer, int start, int count) noexcept
{
    // Counted before the test below, because an armed release sound needs the held time while it
    // is silent.
    secondsSinceNoteOn += count / getSampleRate();

    if (! sounding)
        return;

    // Read for every block, so a tuning change reaches notes already playing.
    note.tuningOffset = engine.getTuningOffset (note.note.initialNote, note.note.midiChannel);

    const auto target = getTargetPitch();

    if (std::abs (target - pitchTarget) > 0.0f)
    {
        // A new target restarts the ramp at full length from wherever the pitch is now. From 60 to
        // 62 over 1000 samples the step is 0.002, so a block of 250 ends at 60.5 with 750 left.
        pitchTarget = target;
        pitchStepsLeft = glideRampLength;
        pitchStep = glideRampLength > 0 ? (pitchTarget - pitchCurrent) / static_cast<float> (glideRampLength) : 0.0f;
    }

    if (count >= pitchStepsLeft)
    {
        // A ramp that ends within this block lands exactly on the target, without the rounding
        // left by adding steps. This branch also covers having no ramp at all.
        pitchCurrent = pitchTarget;
        pitchStepsLeft = 0;
    }
    else
    {
        pitchCurrent += pitchStep * static_cast<float> (count);
        pitchStepsLeft -= count;
    }

    // Only the pitch moves from block to block; everything else is refreshed where it changes.
    if (std::abs (pitchCurrent - ratioPitch) > 0.0f)
    {
        ratioPitch = pitchCurrent;
        refreshPitchRatio();
    }

    SoundPointPlayer::renderNextBlock (buffer, start, count);
}

} // namespace sampler2
