#include "sampler/Sampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <thread>

namespace
{
using namespace sampler2;

constexpr double sampleRate = 48000.0;
constexpr int soundSeconds = 4;
constexpr int firstNote = 21, lastNote = 108, noteStep = 3;
constexpr double passageSeconds = 8.0;

juce::File getFixtureFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-render-benchmark");
    folder.createDirectory();
    return folder;
}

/** Stereo 48 kHz decaying tones, one every noteStep keys, written once. */
MappingState makeMapping()
{
    std::vector<SoundPoint> points;
    const auto length = static_cast<int> (soundSeconds * sampleRate);
    int id = 1;

    for (int note = firstNote; note <= lastNote; note += noteStep, ++id)
    {
        const auto file = getFixtureFolder().getChildFile ("tone" + juce::String (note) + ".wav");

        if (! file.existsAsFile())
        {
            juce::AudioBuffer<float> tone (2, length);
            const auto frequency = 440.0 * std::pow (2.0, (note - 69) / 12.0);

            for (int i = 0; i < length; ++i)
            {
                const auto v = 0.3 * std::exp (-i / sampleRate) * std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
                tone.setSample (0, i, static_cast<float> (v));
                tone.setSample (1, i, static_cast<float> (v * 0.9));
            }

            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 2, 24, {}, 0));
            writer->writeFromAudioSampleBuffer (tone, 0, length);
        }

        SoundInfo info;
        info.file = file;
        info.sourceEndSample = info.playbackEndSample = length;
        auto point = SoundPoint (id, info);
        point.pointMidiNote = note;
        point.playbackLevelDb = -12.0f;
        points.push_back (point);
    }

    auto layer = Layer ("piano", "#000000").withNoteGroups ({ LayerNoteGroup (std::move (points)) });
    layer.adsr = { 0.001f, 4.0f, 1.0f, 0.5f };
    return MappingState ({ layer }, "benchmark");
}

/** A dense passage with the pedal held: a new note every 8 ms across the keyboard, so the
    engine runs at its voice limit and keeps stealing. Written to a MIDI file and read back,
    as a host would play one. */
juce::MidiMessageSequence makePassage()
{
    const auto file = getFixtureFolder().getChildFile ("passage.mid");

    if (! file.existsAsFile())
    {
        juce::MidiMessageSequence track;
        track.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0.0);

        for (int i = 0; i * 0.008 < passageSeconds; ++i)
        {
            const auto note = 28 + (i * 7) % 72;
            track.addEvent (juce::MidiMessage::noteOn (1, note, 0.4f + 0.5f * static_cast<float> ((i * 13) % 10) / 10.0f), i * 0.008);
            track.addEvent (juce::MidiMessage::noteOff (1, note), i * 0.008 + 0.1);
        }

        track.updateMatchedPairs();
        juce::MidiFile midiFile;
        midiFile.setSmpteTimeFormat (25, 40);       // 1000 ticks per second
        juce::MidiMessageSequence ticks;

        for (auto* event : track)
        {
            auto message = event->message;
            message.setTimeStamp (message.getTimeStamp() * 1000.0);
            ticks.addEvent (message);
        }

        midiFile.addTrack (ticks);
        juce::FileOutputStream out (file);
        midiFile.writeTo (out);
    }

    juce::FileInputStream in (file);
    juce::MidiFile midiFile;
    midiFile.readFrom (in);
    midiFile.convertTimestampTicksToSeconds();
    return *midiFile.getTrack (0);
}

/** Arguments: block size, interpolation (0 linear, 1 cubic), streaming (1 real time, 0 offline).
    The real-time factor is the audio rendered over the time spent inside the blocks; the same
    output level in both modes shows that streaming delivered every range in time. */
void BM_renderPassage (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    const auto quality = static_cast<int> (state.range (1));
    const auto streaming = state.range (2) != 0;

    const auto mapping = makeMapping();
    const auto passage = makePassage();
    const auto totalSamples = static_cast<int> ((passageSeconds + 1.0) * sampleRate);
    const auto blockSeconds = blockSize / sampleRate;

    double worstBlock = 0.0, rendered = 0.0, busy = 0.0, energy = 0.0, energySamples = 0.0;
    int peakVoices = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        Sampler sampler (streaming);
        sampler.interpolationQuality = quality;
        sampler.setStreamingEnabled (streaming);
        sampler.prepareToPlay (sampleRate, blockSize, 2);
        sampler.setMapping (MappingLoadJob ("benchmark", mapping, false, true));
        juce::AudioBuffer<float> block (2, blockSize);
        int nextEvent = 0;
        const juce::ScopedNoDenormals noDenormals;
        state.ResumeTiming();

        for (int position = 0; position < totalSamples; position += blockSize)
        {
            juce::MidiBuffer midi;

            for (; nextEvent < passage.getNumEvents(); ++nextEvent)
            {
                const auto& message = passage.getEventPointer (nextEvent)->message;
                const auto at = static_cast<int> (message.getTimeStamp() * sampleRate) - position;

                if (at >= blockSize)
                    break;

                midi.addEvent (message, std::max (0, at));
            }

            const auto start = juce::Time::getHighResolutionTicks();
            sampler.setStreamingEnabled (streaming);
            sampler.processBlock (block, midi);
            const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
            busy += seconds;

            // In real time the disk worker reads ahead while the host waits for its next block:
            // blocks come at four times real time, and only the time inside them counts.
            if (streaming)
                while (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) < blockSeconds / 4.0)
                    std::this_thread::yield();

            worstBlock = std::max (worstBlock, seconds);
            energy += block.getRMSLevel (0, 0, blockSize) * block.getRMSLevel (0, 0, blockSize) * blockSize;
            energySamples += blockSize;
            peakVoices = std::max (peakVoices, sampler.getNumActiveVoices());
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }

        rendered += totalSamples / sampleRate;
    }

    state.counters["realTimeFactor"] = rendered / std::max (busy, 1.0e-9);
    state.counters["peakVoices"] = peakVoices;
    state.counters["worstBlockOfBudget"] = worstBlock / blockSeconds;
    state.counters["outputRMS"] = std::sqrt (energy / std::max (1.0, energySamples));
}
} // namespace

BENCHMARK (BM_renderPassage)
    ->ArgsProduct ({ { 64, 256, 1024 }, { 0, 1 }, { 1, 0 } })
    ->ArgNames ({ "block", "cubic", "streaming" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();
