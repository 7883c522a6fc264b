#pragma once

#include "sampler/SoundInfo.h"

#include <memory>

namespace sampler2
{
class SoundData;

//==============================================================================
/** A sound placed in the (note, velocity) plane. Immutable once shared: copies share the
    region and the loaded data, so copying never allocates. */
class SoundPoint
{
public:
    /** Whether a point can sound for a note this many semitones from its own. Called on the
        audio thread: it must not lock or allocate. */
    using PlayableCheck = bool (*) (const SoundPoint& point, int semitonesAway) noexcept;

    /** How far a sound is repitched before its data has a limit of its own. */
    static constexpr int defaultRepitchLimit = 36;

    /** An empty region with ID 0. */
    SoundPoint();

    /** Note 0, velocity 0, level 1 dB, repitched, no detune, no threshold, no data. */
    SoundPoint (int soundID, SoundInfo info);

    //==============================================================================
    const SoundInfo& getSoundInfo() const noexcept      { return *soundInfo; }

    /** A copy with another region. */
    SoundPoint withSoundInfo (SoundInfo info) const;

    /** Clamps the note to 0..127 and the velocity to 0..1 and cleans the region. When the
        point's data has its file open, the region is also fitted to the file's length (see
        SoundInfo::withFileLength) and handed to the data. CT. */
    SoundPoint withValidRanges() const;

    /** |note - pointMidiNote| / 127 * 10 + |velocity - pointVelocity|. RT. */
    float distanceTo (float note, float velocity) const noexcept;

    /** The default check: the point's sound data is loaded and ready, and the played note is within
        the data's own repitch limit. RT. */
    static bool isPlayable (const SoundPoint& point, int semitonesAway) noexcept;

    //==============================================================================
    /** The JSON form; with includeRuntimeInfo also "loaded", "sourceSampleRate",
        "sourceChannels" and "loadFailed" (the data's last load could not read it). CT. */
    velmora::Value toJSON (const JSONWriteOptions& options) const;

    /** Reads a point; throws std::runtime_error when the value or its "soundInfo" is not an
        object. CT. */
    static SoundPoint fromJSON (const velmora::Value& json, const juce::File& baseFile);

    //==============================================================================
    std::shared_ptr<const SoundInfo> soundInfo;
    int pointMidiNote = 0;
    float pointVelocity = 0.0f;
    float playbackLevelDb = 1.0f;
    bool shouldRepitch = true;
    float detuneCents = 0.0f;
    float velocityThreshold = 0.0f;

    /** The loaded audio; empty until a loader links it, never written. */
    std::shared_ptr<SoundData> soundData;

    /** The sound's identity inside its mapping. */
    int soundID = 0;
};

} // namespace sampler2
