#include "instrument/CorvantideProcessor.h"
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

namespace
{
/** The demo piano that scripts/bench makes in the build folder. */
juce::File getDemoPianoFolder()
{
    return juce::File (CORVANTIDE_DEMO_PIANO_CACHE);
}

/** A home of its own whose settings name the demo piano's folder as the mappings folder, so the
    processor finds the piano as a user's program does. */
void useDemoPianoHome()
{
    static const auto home = []
    {
        auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-render-benchmark-home");
        const auto config = folder.getChildFile (".config");
        const auto data = folder.getChildFile (".local/share");
        setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_DATA_HOME", data.getFullPathName().toRawUTF8(), 1);

        const auto configFolder = config.getChildFile ("velmora").getChildFile ("corvantide piano tavik");
        configFolder.createDirectory();
        juce::PropertiesFile settings (configFolder.getChildFile ("config"), {});
        settings.setValue ("customSamplePath", getDemoPianoFolder().getFullPathName());
        settings.save();
        return folder;
    }();

    juce::ignoreUnused (home);
}

/** One engine playing the passage: the bare sampler, or the whole processor around it. */
class PianoRenderer
{
public:
    PianoRenderer (bool throughProcessor, bool streaming, int blockSize)
    {
        if (throughProcessor)
        {
            useDemoPianoHome();
            processor.reset (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
            processor->getParameter ("maxVoices")->setUserValue (128.0f);
            processor->setNonRealtime (! streaming);
            processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
            processor->prepareToPlay (sampleRate, blockSize);
            sampler = &processor->getSampler();

            // The library finds and loads the piano on its own threads and the message thread.
            const auto end = juce::Time::getMillisecondCounter() + 30000;

            while ((! sampler->getLastSavedMapping().has_value() || sampler->isLoadingMapping())
                   && juce::Time::getMillisecondCounter() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }
        else
        {
            ownSampler = std::make_unique<Sampler> (streaming);
            sampler = ownSampler.get();
            sampler->setStreamingEnabled (streaming);
            sampler->prepareToPlay (sampleRate, blockSize, 2);

            if (auto mapping = FileBackedMapping::load (getDemoPianoFolder().getChildFile ("demo piano/piano.sm2")))
                sampler->setMapping (MappingLoadJob ("demo", mapping->getState(), false, true));
        }
    }

    bool isReady() const    { return sampler->getActiveJob().has_value() && sampler->getActiveJob()->state.getNumLayers() > 0; }

    void process (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
    {
        if (processor != nullptr)
            processor->processBlock (block, midi);
        else
            sampler->processBlock (block, midi);
    }

    int getNumActiveVoices() const  { return sampler->getNumActiveVoices(); }

private:
    std::unique_ptr<CorvantideProcessor> processor;
    std::unique_ptr<Sampler> ownSampler;
    Sampler* sampler = nullptr;
};

/** Arguments: through the processor (1) or the bare sampler (0); streaming (1 real time, 0
    offline). The demo piano at 128 voices, 256-sample blocks, cubic; blocks paced as in
    BM_renderPassage. */
void BM_renderDemoPiano (benchmark::State& state)
{
    constexpr int blockSize = 256;
    const auto throughProcessor = state.range (0) != 0;
    const auto streaming = state.range (1) != 0;

    if (! getDemoPianoFolder().getChildFile ("demo piano/piano.sm2").existsAsFile())
    {
        state.SkipWithError ("no demo piano: run scripts/bench, which makes it");
        return;
    }

    const auto passage = makePassage();
    const auto totalSamples = static_cast<int> ((passageSeconds + 1.0) * sampleRate);
    const auto blockSeconds = blockSize / sampleRate;
    double worstBlock = 0.0, rendered = 0.0, busy = 0.0, energy = 0.0;
    int peakVoices = 0;

    for (auto _ : state)
    {
        state.PauseTiming();
        PianoRenderer renderer (throughProcessor, streaming, blockSize);

        if (! renderer.isReady())
        {
            state.SkipWithError ("the demo piano did not load");
            return;
        }

        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        int nextEvent = 0;
        const juce::ScopedNoDenormals noDenormals;
        state.ResumeTiming();

        for (int position = 0; position < totalSamples; position += blockSize)
        {
            midi.clear();

            for (; nextEvent < passage.getNumEvents(); ++nextEvent)
            {
                const auto& message = passage.getEventPointer (nextEvent)->message;
                const auto at = static_cast<int> (message.getTimeStamp() * sampleRate) - position;

                if (at >= blockSize)
                    break;

                midi.addEvent (message, std::max (0, at));
            }

            const auto start = juce::Time::getHighResolutionTicks();
            renderer.process (block, midi);
            const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
            busy += seconds;

            if (streaming)
                while (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) < blockSeconds / 4.0)
                    std::this_thread::yield();

            worstBlock = std::max (worstBlock, seconds);
            energy += block.getRMSLevel (0, 0, blockSize) * block.getRMSLevel (0, 0, blockSize) * blockSize;
            peakVoices = std::max (peakVoices, renderer.getNumActiveVoices());
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }

        rendered += totalSamples / sampleRate;
    }

    state.counters["realTimeFactor"] = rendered / std::max (busy, 1.0e-9);
    state.counters["peakVoices"] = peakVoices;
    state.counters["worstBlockOfBudget"] = worstBlock / blockSeconds;
    state.counters["outputRMS"] = std::sqrt (energy / std::max (1.0, static_cast<double> (totalSamples)));
}
} // namespace

// Sampler and processor interleaved, so the machine's drift touches both alike.
BENCHMARK (BM_renderDemoPiano)
    ->ArgsProduct ({ { 0, 1 }, { 1, 0 } })
    ->ArgNames ({ "processor", "streaming" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (3)
    ->UseRealTime();

BENCHMARK (BM_renderPassage)
    ->ArgsProduct ({ { 64, 256, 1024 }, { 0, 1 }, { 1, 0 } })
    ->ArgNames ({ "block", "cubic", "streaming" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();
