#include "sampler/AudioFileReader.h"

#include <array>

namespace sampler2
{
AudioFileReader::AudioFileReader (std::unique_ptr<juce::AudioFormatReader> formatReader, const juce::File& file)
    : reader (std::move (formatReader))
{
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

} // namespace sampler2
