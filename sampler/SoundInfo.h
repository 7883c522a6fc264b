#pragma once

#include "framework/DynamicValue.h"
#include "sampler/JSONWriteOptions.h"

#include <juce_core/juce_core.h>

namespace sampler2
{
//==============================================================================
/** One region of an audio file; positions count sample frames of that file. */
struct SoundInfo
{
    juce::File file;
    int sourceStartSample = 0, sourceEndSample = 0;
    int playbackStartSample = 0, playbackEndSample = 0;
    int playbackOffset = 0;
    int loopStartSample = 0, loopEndSample = 0;
    int loopCrossfadeSamples = 2048;
    float maxSample = 0.0f;
    float rms = 0.0f;
    float detectedPitchHz = -1.0f;      // -1: no pitch detected
    float detuneSemitones = 0.0f;
    float startOffsetTimeSeconds = 0.0f;
    bool reverse = false;
    bool isMorph = false;
    int loopMode = 0;                   // 0 no loop, 1 loop

    /** The shortest jump back (loop length less its cross-fade) that loops: an empty loop is
        cleaned to one sample, which would hold that one value for as long as the note lasts. */
    static constexpr int minimumLoopJump = 2;

    //==============================================================================
    /** Orders the ranges so that source ⊇ playback ⊇ loop and fits the cross-fade into the
        loop. Changes nothing while the source range is unknown (sourceEndSample <= 0). */
    SoundInfo withValidRanges() const;

    /** The region as it plays from a file of this many frames: a region stored without its
        ranges (source end 0) covers the whole file, one without its playback end plays to the
        source end, and every range is then cleaned and kept inside the file, the cross-fade
        shrinking with a sound shorter than it. */
    SoundInfo withFileLength (juce::int64 numFrames) const;

    /** Files, ranges and loop mode equal, levels within 1e-5; the tuning, start offset,
        cross-fade and flags are not compared. */
    bool operator== (const SoundInfo& other) const noexcept;
    bool operator!= (const SoundInfo& other) const noexcept    { return ! operator== (other); }

    //==============================================================================
    /** The JSON form; paths are written as the options ask. CT. */
    velmora::Value toJSON (const JSONWriteOptions& options) const;

    /** Reads a region and resolves its file: the relative path next to baseFile first, then
        the absolute path, accepting Windows separators, drive letters and names that differ
        only in case. Returns the region cleaned by withValidRanges. Throws
        std::runtime_error when the value is not an object. CT. */
    static SoundInfo fromJSON (const velmora::Value& json, const juce::File& baseFile);

    /** The sound file a stored relative and absolute path refer to; when none exists, the
        most likely one, so that the failure names it. CT (touches the file system). */
    static juce::File resolveFile (const juce::String& relativePath,
                                   const juce::String& absolutePath,
                                   const juce::File& baseFile);
};

} // namespace sampler2
