#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace sampler2::test
{
/** The value of a fixture ramp: exact in 24 bits, negated on the second channel. */
inline float rampValue (int sample, int channel) noexcept
{
    const auto v = static_cast<float> (sample % 4096) / 8192.0f;
    return channel == 0 ? v : -v;
}

/** Writes a 24-bit ramp (48 kHz unless told) in the format the file's extension names. */
inline bool writeRamp (const juce::File& file, int numSamples, int numChannels = 1, double sampleRate = 48000.0)
{
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = file.getFileExtension();

    if (ext == ".wav")
        format = std::make_unique<juce::WavAudioFormat>();
    else if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".aif" || ext == ".aiff")
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        return false;

    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    if (! stream->openedOk())
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate,
                                                                              static_cast<unsigned int> (numChannels),
                                                                              24, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release(); // the writer owns it now

    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, rampValue (i, ch));

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

} // namespace sampler2::test
