/*
 * Builds the sounds, layers and engine that sampler tests run against. A test writes sine files
 * into a temporary home, wraps each in a sound point and a layer, and loads the layers into the
 * sampler as one mapping. It then renders whole blocks with MIDI and measures the output by peak
 * or zero crossings. The sampler keeps its state between renders, so notes, pedals and wheels
 * carry over from one call to the next.
 */
#pragma once

#include "sampler/Sampler.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

namespace sampler2::test
{
constexpr double rate = 48000.0;
// At 48000 Hz a block lasts about 5.3 ms, so 20 blocks (5120 samples, 107 ms) outlast the 50 ms
// release set in makeLayer.
constexpr int blockSize = 256;

/** Writes a 24-bit sine, optionally stereo with a silent right side. */
inline bool writeSine (const juce::File& file, double frequency, int numSamples, double sampleRate = rate, int channels = 1)
{
    // A juce::FileOutputStream appends to an existing file, so an old one must go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sampleRate,
                                                                          static_cast<unsigned int> (channels), 24, {}, 0));
    if (writer == nullptr)
        return false;

    juce::AudioBuffer<float> buffer (channels, numSamples);
    buffer.clear();

    for (int i = 0; i < numSamples; ++i)
        buffer.setSample (0, i, 0.5f * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate)));

    // The writer's destructor runs after this and completes the WAV header, so the file is whole
    // only once the function has returned.
    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

/** Frequency from the rising zero crossings of a channel. */
inline double measureFrequency (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    int first = -1, last = -1, crossings = 0;
    const auto* data = buffer.getReadPointer (channel);

    // Starts at 1 at the earliest because each step reads the sample before it.
    for (int i = std::max (from, 1); i < to; ++i)
    {
        if (data[i - 1] < 0.0f && data[i] >= 0.0f)
        {
            if (first < 0)
                first = i;

            last = i;
            ++crossings;
        }
    }

    // N crossings span N - 1 periods: crossings at 100, 200 and 300 give 2 * 48000 / 200 = 480 Hz.
    // Fewer than two give 0, which also avoids dividing by zero.
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

inline float peak (const juce::AudioBuffer<float>& buffer, int channel, int from, int to)
{
    return buffer.getMagnitude (channel, from, to - from);
}

inline SoundPoint makePoint (int soundID, const juce::File& file, int length, int note, double sourceRate = rate)
{
    SoundInfo info;
    info.file = file;
    info.sourceEndSample = info.playbackEndSample = length;
    info.loopStartSample = 0;
    info.loopEndSample = length;
    auto point = SoundPoint (soundID, info);
    point.pointMidiNote = note;
    point.playbackLevelDb = 0.0f;
    juce::ignoreUnused (sourceRate);
    return point;
}

inline Layer makeLayer (std::vector<SoundPoint> points, LayerType type = LayerType::noteOn, std::string name = "piano")
{
    auto layer = Layer (name, "#000000").withNoteGroups ({ LayerNoteGroup (std::move (points)) });
    layer.type = static_cast<int> (type);
    // Full sustain keeps a held note's level steady, so peaks can be compared over time.
    layer.adsr = { 0.001f, 0.1f, 1.0f, 0.05f };
    layer.useNoteOnVelocity = false;
    return layer;
}

//==============================================================================
class SamplerTest : public ::testing::Test
{
protected:
    SamplerTest()
    {
        sampler.getPreloadSettings().preloadSize = 200000;  // whole sounds in memory: no streaming here
        sampler.setStreamingEnabled (false);
        sampler.prepareToPlay (rate, blockSize, 2);
    }

    juce::File sine (const juce::String& name, double frequency, int length = 48000, double sourceRate = rate, int channels = 1)
    {
        auto file = home.getFolder().getChildFile (name);
        EXPECT_TRUE (writeSine (file, frequency, length, sourceRate, channels));
        return file;
    }

    void load (std::vector<Layer> layers)
    {
        sampler.setMapping (MappingLoadJob ("test", MappingState (std::move (layers), "test"), false, true));
    }

    /** Renders numBlocks blocks; the MIDI goes into the first. */
    juce::AudioBuffer<float> render (int numBlocks, juce::MidiBuffer midi = {})
    {
        juce::AudioBuffer<float> out (2, numBlocks * blockSize);
        juce::AudioBuffer<float> block (2, blockSize);

        for (int b = 0; b < numBlocks; ++b)
        {
            sampler.processBlock (block, b == 0 ? midi : juce::MidiBuffer());

            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, b * blockSize, block, ch, 0, blockSize);
        }

        mappingManagerTick();
        return out;
    }

    void mappingManagerTick()     { sampler.getMappingManager().processHandedBack(); }

    static juce::MidiBuffer midi (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer buffer;

        // All events share sample 0 and keep their list order, so a note listed after an
        // all-notes-off is handled after it.
        for (const auto& m : messages)
            buffer.addEvent (m, 0);

        return buffer;
    }

    // Declared before the sampler so that it is destroyed after it.
    velmora::test::ScopedTestHome home;
    Sampler sampler { false };
};

} // namespace sampler2::test
