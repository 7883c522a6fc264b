#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>
#include <vector>

/*  Small real mappings for the tests: one stereo sine per sampled note at that note's pitch,
    with a gentle decay, written as 24-bit WAV files beside a mapping file. Only JUCE is used,
    so tests that load the built plug-in and know nothing of the engine can make them too.
*/
namespace velmora::test
{
/** A note's equal-tempered frequency, A4 = 440 Hz. */
inline double noteFrequency (int note)
{
    return 440.0 * std::pow (2.0, (note - 69) / 12.0);
}

/** Writes a stereo 24-bit sine of the note's pitch at this amplitude, decaying by half every
    decayHalfLife seconds, with short fades at both ends; the right channel is the left one
    times rightGain. */
inline bool writeNoteSine (const juce::File& file, int note, double seconds, float amplitude = 0.5f,
                           double sampleRate = 48000.0, double decayHalfLife = 4.0, float rightGain = 1.0f)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    if (! stream->openedOk())
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 24, {}, 0));

    if (writer == nullptr)
        return false;

    stream.release();

    const auto numSamples = static_cast<int> (seconds * sampleRate);
    const auto fade = static_cast<int> (0.005 * sampleRate);
    const auto frequency = noteFrequency (note);
    juce::AudioBuffer<float> buffer (2, numSamples);

    for (int i = 0; i < numSamples; ++i)
    {
        const auto t = i / sampleRate;
        const auto edge = std::min (1.0, std::min (i, numSamples - 1 - i) / static_cast<double> (fade));
        const auto value = amplitude * edge * std::pow (0.5, t / decayHalfLife)
                           * std::sin (juce::MathConstants<double>::twoPi * frequency * t);
        buffer.setSample (0, i, static_cast<float> (value));
        buffer.setSample (1, i, static_cast<float> (value) * rightGain);
    }

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

/** Writes "<fileName>.sm2" into the folder: a mapping of this name with one note-on layer
    holding one point per note, each playing "<fileName>-<note>.wav" from its start to its end.
    Returns the mapping file, or a default File when something could not be written. */
inline juce::File writeSineMapping (const juce::File& folder, const juce::String& fileName,
                                    const std::vector<int>& notes, const juce::String& mappingName = "piano",
                                    double seconds = 3.0, double sampleRate = 48000.0, float rightGain = 1.0f)
{
    folder.createDirectory();
    juce::StringArray points;
    int soundID = 1;

    for (const auto note : notes)
    {
        const auto wavName = fileName + "-" + juce::String (note) + ".wav";

        if (! writeNoteSine (folder.getChildFile (wavName), note, seconds, 0.5f, sampleRate, 4.0, rightGain))
            return {};

        const auto length = juce::String (static_cast<int> (seconds * sampleRate));
        points.add ("{\"pointMidiNote\":" + juce::String (note) + ",\"pointVelocity\":0.5,\"playbackLevelDb\":0,"
                    "\"soundID\":" + juce::String (soundID++) + ",\"soundInfo\":{\"sourceFileRelative\":"
                    + juce::JSON::toString (wavName) + ",\"sourceStartSample\":0,\"sourceEndSample\":" + length
                    + ",\"playbackStartSample\":0,\"playbackEndSample\":" + length
                    + ",\"loopStartSample\":0,\"loopEndSample\":" + length + "}}");
    }

    const auto json = "{\"name\":" + juce::JSON::toString (mappingName) + ",\"layers\":[{\"name\":\"keys\",\"type\":0,"
                      "\"adsr\":{\"attack\":0.001,\"decay\":0.1,\"sustain\":1,\"release\":0.05},"
                      "\"useNoteOnVelocity\":false,\"noteGroups\":[{\"soundPoints\":["
                      + points.joinIntoString (",") + "]}]}]}";

    const auto mappingFile = folder.getChildFile (fileName + ".sm2");
    return mappingFile.replaceWithText (json) ? mappingFile : juce::File();
}

/** The product's default mappings folder inside a test home (XDG_DATA_HOME set by ScopedTestHome). */
inline juce::File getDefaultMappingsFolder()
{
    const auto data = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    return juce::File (data).getChildFile ("velmora").getChildFile ("corvantide piano tavik").getChildFile ("samples");
}

//==============================================================================
/** Frequency from the rising zero crossings of one channel between two sample positions. */
inline double measureFrequency (const juce::AudioBuffer<float>& buffer, int channel, int from, int to, double sampleRate)
{
    int first = -1, last = -1, crossings = 0;
    const auto* data = buffer.getReadPointer (channel);

    for (int i = std::max (from, 1); i < std::min (to, buffer.getNumSamples()); ++i)
    {
        if (data[i - 1] < 0.0f && data[i] >= 0.0f)
        {
            if (first < 0)
                first = i;

            last = i;
            ++crossings;
        }
    }

    return crossings < 2 ? 0.0 : (crossings - 1) * sampleRate / (last - first);
}

/** The difference in cents between two frequencies. */
inline double centsBetween (double frequency, double reference)
{
    return frequency > 0.0 && reference > 0.0 ? 1200.0 * std::log2 (frequency / reference) : 1.0e9;
}

/** The peak level of a range of every channel, in decibels (-200 for silence). */
inline float peakDecibels (const juce::AudioBuffer<float>& buffer, int from, int to)
{
    float peak = 0.0f;

    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = std::max (peak, buffer.getMagnitude (c, from, std::max (0, std::min (to, buffer.getNumSamples()) - from)));

    return peak > 0.0f ? 20.0f * std::log10 (peak) : -200.0f;
}

} // namespace velmora::test
