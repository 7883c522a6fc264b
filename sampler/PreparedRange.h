#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace sampler2
{
class AudioFileReader;
class SoundData;

//==============================================================================
/** A block of a sound's source samples read from disk for streaming: source positions
    [start, end) in a buffer of the sound's channel count. Created and read by a stream job's
    planner; shared with the range maps that list it and read-only once published. */
class PreparedRange
{
public:
    /** A range of max (length, 0) samples from start, whose samples hold nothing until load.
        A placeholder gets no buffer: it stands for the preload, which players read from the
        sound data itself. CT. */
    PreparedRange (std::shared_ptr<SoundData> data, int start, int length, bool isPlaceholder = false);
    ~PreparedRange();

    /** Reads [start, end) from the sound's reader into every channel of the buffer; samples the
        file cannot give are silent, and all of them when the read fails. Returns whether the
        read succeeded. CT, never RT. */
    bool load();

    //==============================================================================
    int getStart() const noexcept                           { return start; }
    int getEnd() const noexcept                             { return end; }
    int getLength() const noexcept                          { return end - start; }

    /** Whether the source position lies in [start, end). RT. */
    bool contains (int position) const noexcept             { return position >= start && position < end; }

    /** Stands for the preload and holds no samples. RT. */
    bool isPlaceholder() const noexcept                     { return placeholder; }

    /** The samples; sample i is source position start + i. RT once published. */
    const juce::AudioBuffer<float>& getBuffer() const noexcept  { return buffer; }

    /** The sound this range reads from. */
    const SoundData* getSoundData() const noexcept          { return soundData.get(); }

    /** Whether a successful load read the samples from this reader, which is still open. CT. */
    bool wasReadFrom (const std::shared_ptr<AudioFileReader>& reader) const noexcept;

private:
    const std::shared_ptr<SoundData> soundData;
    const int start, end;
    const bool placeholder;
    juce::AudioBuffer<float> buffer;
    std::weak_ptr<AudioFileReader> readFrom;    // weak: the range must not keep a replaced file open

    JUCE_DECLARE_NON_COPYABLE (PreparedRange)
};

} // namespace sampler2
