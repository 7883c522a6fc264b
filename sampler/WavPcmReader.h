#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <optional>

namespace sampler2
{
//==============================================================================
/**
    Reads the sample frames of an uncompressed WAV file (16, 24 or 32-bit integer, or 32-bit
    float) with positioned reads of the file and converts them itself: several times faster than
    the format reader, which streaming and preloading spend most of their time in.

    It only takes over from a format reader that opened the same file and agrees with it on
    channels, sample format, length and the samples at its ends; anything else stays with the
    format reader. A file that shrinks while open reads as silence where its data went. Reads
    of one reader are serialised by its owner.
*/
class WavPcmReader
{
public:
    /** Where a WAV file keeps its frames, as its header says. */
    struct Layout
    {
        juce::int64 dataStart = 0, numFrames = 0;
        int numChannels = 0, bitsPerSample = 0;
        bool isFloat = false;

        int getBytesPerFrame() const noexcept   { return numChannels * bitsPerSample / 8; }
    };

    /** The layout of a RIFF or RF64 WAVE file of that many bytes, read through the function,
        which fills a buffer from a byte position and answers the bytes it read. None for
        anything but one of the sample formats above, or a header that does not hold together. CT. */
    static std::optional<Layout> parseHeader (const std::function<int (juce::int64 position, void* buffer, int bytes)>& readAt,
                                              juce::int64 fileSize);

    /** Opens the file when its header agrees with the format reader that opened it. CT. */
    WavPcmReader (const juce::File& file, juce::AudioFormatReader& formatReader);
    ~WavPcmReader();

    /** Whether this reader took over from the format reader. */
    bool isOpen() const noexcept                    { return fd >= 0; }

    /** Reads numSamples frames from sourceStart, as the format reader's read into a float
        buffer does: destination channels beyond the file's get copies of its last channel, and
        frames outside the file are silent. False when some of the file could not be read
        (those frames are then silent). CT, never RT. */
    bool read (float* const* destination, int numDestChannels, int numSamples, juce::int64 sourceStart);

    const Layout& getLayout() const noexcept        { return layout; }

private:
    int readAt (juce::int64 position, void* buffer, int bytes) const;
    void convert (const char* source, float* const* destination, int numDestChannels, int destOffset, int numFrames) const noexcept;
    bool matchesAtProbes (juce::AudioFormatReader& formatReader);

    int fd = -1;
    Layout layout;

    JUCE_DECLARE_NON_COPYABLE (WavPcmReader)
};

} // namespace sampler2
