#pragma once

#include "sampler/WavPcmReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <mutex>

namespace sampler2
{
//==============================================================================
/** One open audio file, or the record of a file that its format could not open. Reads are
    serialised by a lock of the reader's own, so the loader and the streaming worker can share
    it; the audio thread never reads through it. Uncompressed WAV files are read by a
    WavPcmReader once it agrees with the format's reader. */
class AudioFileReader
{
public:
    /** Takes ownership of the format's reader; none for a file the format could not open. The
        file is the one the reader reads, if known. */
    explicit AudioFileReader (std::unique_ptr<juce::AudioFormatReader> reader = {}, const juce::File& file = {});
    virtual ~AudioFileReader();

    /** Whether a format reader is open. Any thread. */
    bool isOpen() const noexcept                    { return reader != nullptr; }

    /** The file's channel count; 0 when not open. Any thread. */
    int getNumChannels() const noexcept;

    /** The file's sample rate; 0 when not open. Any thread. */
    double getSampleRate() const noexcept;

    /** The file's length in sample frames; 0 when not open. Any thread. */
    juce::int64 getLengthInSamples() const noexcept;

    /** Reads numSamples frames from sourceStart into the buffer at destStart, one caller at a
        time; false when not open or the read failed. CT, never RT. */
    bool read (juce::AudioBuffer<float>& destination, int destStart, int numSamples, juce::int64 sourceStart);

    /** Whether reads bypass the format's reader. */
    bool isReadingDirectly() const noexcept         { return direct != nullptr; }

private:
    const std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<WavPcmReader> direct;
    std::mutex readLock;

    JUCE_DECLARE_NON_COPYABLE (AudioFileReader)
};

} // namespace sampler2
