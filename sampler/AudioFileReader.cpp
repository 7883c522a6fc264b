#include "sampler/AudioFileReader.h"

#include <array>

#include <sys/stat.h>

namespace sampler2
{
namespace
{
    bool statFile (const juce::File& file, struct stat& result)
    {
        return file != juce::File() && ::stat (file.getFullPathName().toRawUTF8(), &result) == 0;
    }

    juce::MemoryBlock readHead (const juce::File& file, size_t bytes)
    {
        juce::MemoryBlock head;
        juce::FileInputStream in (file);

        if (in.openedOk())
            in.readIntoMemoryBlock (head, static_cast<ssize_t> (bytes));

        return head;
    }
} // namespace

AudioFileReader::AudioFileReader (std::unique_ptr<juce::AudioFormatReader> formatReader, const juce::File& fileRead)
    : reader (std::move (formatReader)),
      file (fileRead)
{
    // Taken after the format's reader opened the file: a rewrite from now on is seen.
    if (struct stat info {}; reader != nullptr && statFile (file, info))
        identity = { true, static_cast<unsigned long long> (info.st_dev), static_cast<unsigned long long> (info.st_ino),
                     static_cast<long long> (info.st_size), static_cast<long long> (info.st_mtim.tv_sec),
                     static_cast<long long> (info.st_mtim.tv_nsec), readHead (file, headBytes) };

    if (reader != nullptr && file != juce::File() && reader->getFormatName() == juce::WavAudioFormat().getFormatName())
    {
        direct = std::make_unique<WavPcmReader> (file, *reader);

        if (! direct->isOpen())
            direct.reset();
    }
}

AudioFileReader::~AudioFileReader() = default;

int AudioFileReader::getNumChannels() const noexcept
{
    return reader != nullptr ? static_cast<int> (reader->numChannels) : 0;
}

double AudioFileReader::getSampleRate() const noexcept
{
    return reader != nullptr ? reader->sampleRate : 0.0;
}

juce::int64 AudioFileReader::getLengthInSamples() const noexcept
{
    return reader != nullptr ? reader->lengthInSamples : 0;
}

bool AudioFileReader::read (juce::AudioBuffer<float>& destination, int destStart, int numSamples, juce::int64 sourceStart)
{
    if (reader == nullptr || numSamples <= 0 || destStart < 0
        || destStart + numSamples > destination.getNumSamples())
        return false;

    // A format reader keeps one stream position: two threads must never interleave reads.
    const std::lock_guard<std::mutex> lock (readLock);

    if (layoutChangedInPlace())
    {
        destination.clear (destStart, numSamples);
        return false;
    }

    if (direct != nullptr)
    {
        std::array<float*, 64> channels {};
        const auto numChannels = std::min (destination.getNumChannels(), static_cast<int> (channels.size()));

        for (int ch = 0; ch < numChannels; ++ch)
            channels[static_cast<size_t> (ch)] = destination.getWritePointer (ch, destStart);

        return direct->read (channels.data(), numChannels, numSamples, sourceStart);
    }

    return reader->read (&destination, destStart, numSamples, sourceStart, true, true);
}

bool AudioFileReader::layoutChangedInPlace()
{
    struct stat info {};

    // Gone, or another file under the name: the open file is still the one this reader parsed.
    if (! identity.known || ! statFile (file, info)
        || static_cast<unsigned long long> (info.st_dev) != identity.device || static_cast<unsigned long long> (info.st_ino) != identity.inode)
        return false;

    const auto size = static_cast<long long> (info.st_size);
    const auto seconds = static_cast<long long> (info.st_mtim.tv_sec), nanoseconds = static_cast<long long> (info.st_mtim.tv_nsec);

    if (size == identity.size && seconds == identity.modifiedSeconds && nanoseconds == identity.modifiedNanoseconds)
        return false;

    // Cut short or rewritten with the same layout, the file still reads as parsed (what went
    // reads as silence): only a changed header makes this reader wrong for good.
    if (readHead (file, headBytes) != identity.head)
        return true;

    identity.size = size;
    identity.modifiedSeconds = seconds;
    identity.modifiedNanoseconds = nanoseconds;
    return false;
}

} // namespace sampler2
