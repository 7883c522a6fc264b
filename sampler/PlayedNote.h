#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace sampler2
{
//==============================================================================
/** The note a voice and its players carry: the MPE note with its velocities after both
    velocity curves, the velocities before them and as received, and its tuning offset. */
struct PlayedNote
{
    juce::MPENote note;
    juce::MPEValue preSamplerVelocity, preSamplerNoteOffVelocity;
    juce::MPEValue initialVelocity, initialNoteOffVelocity;
    float tuningOffset = 0.0f;      // semitones from equal temperament, set at note start

    /** The tuned pitch of the key, in semitones. */
    float getTunedNote() const noexcept     { return static_cast<float> (note.initialNote) + tuningOffset; }
};

} // namespace sampler2
