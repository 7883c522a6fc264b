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
        time; false when not open or the read failed. A file rewritten in place since it was
        opened, its first bytes (where the layout is) changed, reads nothing and gives silence:
        another channel count or sample format read by the old layout is full-scale noise. A
        file replaced under its name leaves this reader on the old one, which still reads.
        CT, never RT. */
    bool read (juce::AudioBuffer<float>& destination, int destStart, int numSamples, juce::int64 sourceStart);

    /** Whether reads bypass the format's reader. */
    bool isReadingDirectly() const noexcept         { return direct != nullptr; }

private:
    /** The file as it was when opened, compared before every read; its first bytes are read
        again only when the rest changed. */
    struct FileIdentity
    {
        bool known = false;
        unsigned long long device = 0, inode = 0;
        long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
        juce::MemoryBlock head;
    };

    static constexpr size_t headBytes = 256;

    /** Called under the read lock. */
    bool layoutChangedInPlace();

    const std::unique_ptr<juce::AudioFormatReader> reader;
    const juce::File file;
    FileIdentity identity;
    std::unique_ptr<WavPcmReader> direct;
    std::mutex readLock;

    JUCE_DECLARE_NON_COPYABLE (AudioFileReader)
};

} // namespace sampler2
