#include "instrument/CorvantideProcessor.h"
#include "sampler/Sampler.h"

#include <benchmark/benchmark.h>
#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

/*  How fast the engine renders a dense pedalled passage, beside two yardsticks played on the same
    passage in the same run: a naive scalar loop that only interpolates 128 stereo cubic voices
    with a gain ramp (back to back, and paced as the engine is in real time), and fluidsynth with
    FluidR3. The machine's speed drifts from minute to minute, so only ratios of figures taken
    together mean anything: run with --benchmark_enable_random_interleaving=true and
    --benchmark_repetitions, and read the table of ratios printed at the end, taken from the
    medians. */

namespace
{
using namespace sampler2;

constexpr double sampleRate = 48000.0;
constexpr int soundSeconds = 4;
constexpr int firstNote = 21, lastNote = 108, noteStep = 3;
constexpr double passageSeconds = 8.0;
constexpr int passageSamples = static_cast<int> ((passageSeconds + 1.0) * sampleRate);

//==============================================================================
/** Real-time factors of this run by case; the ratios between them are printed at exit. */
class RunSummary
{
public:
    static RunSummary& get()
    {
        static RunSummary summary;
        return summary;
    }

    void add (const std::string& name, double value)
    {
        const std::lock_guard<std::mutex> guard (lock);
        values[name].push_back (value);
    }

    ~RunSummary()
    {
        if (values.empty())
            return;

        std::printf ("\nRatios of medians from this run (real-time factors; 2.0 = twice as fast):\n");

        for (const auto block : { 64, 256, 1024 })
        {
            const auto b = "/block:" + std::to_string (block);
            row ("engine real time / naive loop" + b, "engine/rt/cubic" + b, "naive" + b);
            row ("engine real time / naive loop paced alike" + b, "engine/rt/cubic" + b, "naive/paced" + b);
            row ("engine offline / naive loop" + b, "engine/offline/cubic" + b, "naive" + b);
            row ("engine offline / engine real time" + b, "engine/offline/cubic" + b, "engine/rt/cubic" + b);
            row ("engine linear real time / naive loop" + b, "engine/rt/linear" + b, "naive" + b);
            row ("engine all in memory / naive loop" + b, "engine/memory/cubic" + b, "naive" + b);
            row ("engine all in memory, paced / naive loop paced alike" + b, "engine/memory/cubic/paced" + b, "naive/paced" + b);
            row ("fluidsynth / naive loop" + b, "fluidsynth" + b, "naive" + b);
            row ("engine real time / fluidsynth" + b, "engine/rt/cubic" + b, "fluidsynth" + b);
            value ("engine real time / naive loop paced alike, pass by pass" + b, "pairs/rt-naive" + b);
            value ("engine offline / engine real time, pass by pass" + b, "pairs/offline-rt" + b);
        }

        row ("demo piano, sampler real time / naive loop", "demo/sampler/rt", "naive/block:256");
        row ("demo piano, sampler offline / real time", "demo/sampler/offline", "demo/sampler/rt");
        row ("demo piano, processor real time / naive loop", "demo/processor/rt", "naive/block:256");
        row ("demo piano, processor real time / naive loop paced alike", "demo/processor/rt", "naive/paced/block:256");
        row ("demo piano, processor offline / real time", "demo/processor/offline", "demo/processor/rt");

        std::printf ("Cost per player and sample against 128 players (1.00 = linear):\n");

        for (const auto players : { 32, 64, 256 })
            row ("ns per player-sample, " + std::to_string (players) + " players / 128 players",
                 "players:" + std::to_string (players) + "/nsPerPlayerSample", "players:128/nsPerPlayerSample");

        row ("4 instances on 4 threads / 1 instance", "instances:4/throughput", "instances:1/throughput");
        value ("  the same, median of the ratios pass by pass", "instances/scaling");
        row ("all in memory, 4 instances / 1 instance", "memory/instances:4/throughput", "memory/instances:1/throughput");
        value ("  the same, median of the ratios pass by pass", "memory/instances/scaling");
        row ("naive loop, 4 instances on 4 threads / 1 instance", "naive/instances:4/throughput", "naive/instances:1/throughput");
        value ("  the same, median of the ratios pass by pass", "naive/instances/scaling");
        std::fflush (stdout);
    }

private:
    double median (const std::string& name) const
    {
        const auto it = values.find (name);

        if (it == values.end() || it->second.empty())
            return 0.0;

        auto sorted = it->second;
        std::sort (sorted.begin(), sorted.end());
        const auto n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }

    void row (const std::string& label, const std::string& numerator, const std::string& denominator) const
    {
        const auto a = median (numerator), b = median (denominator);

        if (a > 0.0 && b > 0.0)
            std::printf ("  %-58s %6.2f   (%.2f / %.2f)\n", label.c_str(), a / b, a, b);
    }

    void value (const std::string& label, const std::string& name) const
    {
        if (const auto v = median (name); v > 0.0)
            std::printf ("  %-58s %6.2f\n", label.c_str(), v);
    }

    std::mutex lock;
    std::map<std::string, std::vector<double>> values;
};

//==============================================================================
juce::File getFixtureFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-render-benchmark");
    folder.createDirectory();
    return folder;
}

/** The benchmark's recorded tone for a key: stereo, 48 kHz, decaying. */
juce::AudioBuffer<float> makeTone (int note)
{
    const auto length = static_cast<int> (soundSeconds * sampleRate);
    juce::AudioBuffer<float> tone (2, length);
    const auto frequency = 440.0 * std::pow (2.0, (note - 69) / 12.0);

    for (int i = 0; i < length; ++i)
    {
        const auto v = 0.3 * std::exp (-i / sampleRate) * std::sin (juce::MathConstants<double>::twoPi * frequency * i / sampleRate);
        tone.setSample (0, i, static_cast<float> (v));
        tone.setSample (1, i, static_cast<float> (v * 0.9));
    }

    return tone;
}

/** Stereo 48 kHz decaying tones, one every noteStep keys, written once; with two layers every
    note plays two of them. */
MappingState makeMapping (int numLayers = 1)
{
    std::vector<SoundPoint> points;
    const auto length = static_cast<int> (soundSeconds * sampleRate);
    int id = 1;

    for (int note = firstNote; note <= lastNote; note += noteStep, ++id)
    {
        const auto file = getFixtureFolder().getChildFile ("tone" + juce::String (note) + ".wav");

        if (! file.existsAsFile())
        {
            const auto tone = makeTone (note);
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

    std::vector<Layer> layers;

    for (int i = 0; i < numLayers; ++i)
    {
        auto layer = Layer ("piano" + std::to_string (i), "#000000").withNoteGroups ({ LayerNoteGroup (points) });
        layer.adsr = { 0.001f, 4.0f, 1.0f, 0.5f };
        layers.push_back (layer);
    }

    return MappingState (layers, "benchmark");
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

/** Hands out the passage block by block, as a host's MIDI buffers. */
class PassageFeeder
{
public:
    explicit PassageFeeder (const juce::MidiMessageSequence& sequence) : passage (sequence)
    {
        midi.ensureSize (4096);
    }

    /** The events of the block that starts at this sample, at their offsets in it. */
    juce::MidiBuffer& next (int position, int blockSize)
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

        return midi;
    }

private:
    const juce::MidiMessageSequence& passage;
    juce::MidiBuffer midi;
    int nextEvent = 0;
};

/** Time spent inside the blocks of one pass and the longest block, in seconds; cpuBusy counts
    only the time the thread was on a processor, so it leaves out preemption by the machine's
    other work. */
struct PassTiming
{
    double busy = 0.0, cpuBusy = 0.0, worstBlock = 0.0, energy = 0.0;
    int peakVoices = 0;
};

double getThreadCpuSeconds() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double> (now.tv_sec) + 1.0e-9 * static_cast<double> (now.tv_nsec);
}

/** What renders the passage: an engine of ours, the yardstick or the peer. */
class PassEngine
{
public:
    virtual ~PassEngine() = default;
    virtual void render (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi) = 0;
    virtual int countVoices() = 0;
};

/** Renders the passage once through the engine. In real time the disk worker reads ahead while
    the host waits for its next block: blocks come at four times real time, and only the time
    inside them counts. */
PassTiming renderPass (int blockSize, bool paced, PassEngine& engine)
{
    static const auto passage = makePassage();
    PassageFeeder feeder (passage);
    juce::AudioBuffer<float> block (2, blockSize);
    const auto blockSeconds = blockSize / sampleRate;
    PassTiming timing;
    const juce::ScopedNoDenormals noDenormals;

    for (int position = 0; position < passageSamples; position += blockSize)
    {
        auto& midi = feeder.next (position, blockSize);
        const auto cpuStart = getThreadCpuSeconds();
        const auto start = juce::Time::getHighResolutionTicks();
        engine.render (block, midi);
        const auto seconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
        timing.cpuBusy += getThreadCpuSeconds() - cpuStart;
        timing.busy += seconds;

        if (paced)
            while (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start) < blockSeconds / 4.0)
                std::this_thread::yield();

        timing.worstBlock = std::max (timing.worstBlock, seconds);
        const auto rms = block.getRMSLevel (0, 0, blockSize);
        timing.energy += rms * rms * blockSize;
        timing.peakVoices = std::max (timing.peakVoices, engine.countVoices());
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    return timing;
}

int countPlayers (Sampler& sampler)
{
    int players = 0;

    for (int v = 0; v < Sampler::maxVoices; ++v)
        for (int p = 0; p < Voice::numPlayers; ++p)
            players += sampler.getVoice (v).isPlayerActive (p) ? 1 : 0;

    return players;
}

/** A sampler playing the benchmark's tones, prepared outside the timing. */
std::unique_ptr<Sampler> makeSampler (const MappingState& mapping, bool streaming, int blockSize, int quality, int maxVoices = 128,
                                      int preloadSize = 10000)
{
    auto sampler = std::make_unique<Sampler> (streaming);
    sampler->getPreloadSettings().preloadSize = preloadSize;
    sampler->interpolationQuality = quality;
    sampler->setStreamingEnabled (streaming);
    sampler->prepareToPlay (sampleRate, blockSize, 2);
    sampler->setMaxVoices (maxVoices);
    sampler->setMapping (MappingLoadJob ("benchmark", mapping, false, true));
    return sampler;
}

/** The bare sampler; it counts its voices, or its players where a voice plays several layers. */
class SamplerPass final : public PassEngine
{
public:
    SamplerPass (std::unique_ptr<Sampler> samplerToUse, bool streamingToUse, bool countsPlayersToUse = false)
        : sampler (std::move (samplerToUse)), streaming (streamingToUse), countsPlayers (countsPlayersToUse)
    {
    }

    void render (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi) override
    {
        sampler->setStreamingEnabled (streaming);
        sampler->processBlock (block, midi);
    }

    int countVoices() override  { return countsPlayers ? countPlayers (*sampler) : sampler->getNumActiveVoices(); }

private:
    std::unique_ptr<Sampler> sampler;
    bool streaming, countsPlayers;
};

/** What the passes of one case added up to. */
struct PassTotals
{
    PassTiming last;
    double rendered = 0.0, busy = 0.0, playerSamples = 0.0;

    double getRealTimeFactor() const noexcept   { return rendered / std::max (busy, 1.0e-9); }
};

/** Renders the passage once per iteration, each time through a fresh engine that makeEngine
    builds outside the timing (nullptr when it could not); afterPass sees the engine as the
    passage leaves it, also outside the timing. Sets the case's counters and, under a name, adds
    its real-time factor to the run's summary. */
template <typename MakeEngine, typename AfterPass>
PassTotals runPasses (benchmark::State& state, const std::string& summaryName, int blockSize, bool paced,
                      MakeEngine&& makeEngine, AfterPass&& afterPass)
{
    PassTotals totals;

    for (auto _ : state)
    {
        state.PauseTiming();
        std::unique_ptr<PassEngine> engine = makeEngine();

        if (engine == nullptr)
        {
            state.SkipWithError ("the engine did not load");
            return totals;
        }

        state.ResumeTiming();

        totals.last = renderPass (blockSize, paced, *engine);
        totals.busy += totals.last.busy;
        totals.rendered += passageSamples / sampleRate;
        totals.playerSamples += static_cast<double> (totals.last.peakVoices) * passageSamples;

        state.PauseTiming();
        afterPass (*engine);
        engine.reset();
        state.ResumeTiming();
    }

    const auto& timing = totals.last;
    state.counters["realTimeFactor"] = totals.getRealTimeFactor();
    state.counters["cpuRealTimeFactor"] = passageSamples / sampleRate / std::max (timing.cpuBusy, 1.0e-9);
    state.counters["peakVoices"] = timing.peakVoices;
    state.counters["worstBlockOfBudget"] = timing.worstBlock / (blockSize / sampleRate);
    state.counters["outputRMS"] = std::sqrt (timing.energy / passageSamples);

    if (! summaryName.empty())
        RunSummary::get().add (summaryName, totals.getRealTimeFactor());

    return totals;
}

template <typename MakeEngine>
PassTotals runPasses (benchmark::State& state, const std::string& summaryName, int blockSize, bool paced, MakeEngine&& makeEngine)
{
    return runPasses (state, summaryName, blockSize, paced, std::forward<MakeEngine> (makeEngine), [] (PassEngine&) {});
}

//==============================================================================
/** Arguments: block size, interpolation (0 linear, 1 cubic), streaming (1 real time, 0
    offline). The real-time factor is the audio rendered over the time spent inside the blocks;
    the same output level in both modes shows that streaming delivered every range in time. */
void BM_renderPassage (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    const auto quality = static_cast<int> (state.range (1));
    const auto streaming = state.range (2) != 0;
    static const auto mapping = makeMapping();

    runPasses (state,
               std::string ("engine/") + (streaming ? "rt/" : "offline/") + (quality != 0 ? "cubic" : "linear") + "/block:"
                   + std::to_string (blockSize),
               blockSize, streaming,
               [&] { return std::make_unique<SamplerPass> (makeSampler (mapping, streaming, blockSize, quality), streaming); });
}

/** As BM_renderPassage in real time, with every sound wholly preloaded: the voices' own cost,
    without streaming. Also the case to profile, since it does not depend on the worker keeping
    up. Arguments: block size; paced (as the real-time case, or back to back). */
void BM_renderInMemory (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    const auto paced = state.range (1) != 0;
    static const auto mapping = makeMapping();

    runPasses (state, std::string ("engine/memory/cubic/") + (paced ? "paced/" : "") + "block:" + std::to_string (blockSize), blockSize, paced,
               [&]
               {
                   return std::make_unique<SamplerPass> (makeSampler (mapping, true, blockSize, 1, 128, soundSeconds * static_cast<int> (sampleRate)),
                                                         true);
               });
}

//==============================================================================
/** The yardstick: 128 stereo voices that do nothing but cubic interpolation and a gain ramp,
    written as anyone would first write them. Each new note of the passage takes the oldest
    voice, at the pitch ratio the engine would play it with, from the same tones in memory. */
class NaiveVoices final : public PassEngine
{
public:
    NaiveVoices() = default;

    /** With tones of its own instead of the ones every instance shares, as instances of a
        sampler each hold their own samples. */
    explicit NaiveVoices (bool ownTonesToUse) : ownTones (ownTonesToUse ? makeTones() : std::vector<juce::AudioBuffer<float>>()) {}

    void render (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi) override
    {
        block.clear();

        for (const auto metadata : midi)
            if (const auto message = metadata.getMessage(); message.isNoteOn())
                noteOn (message.getNoteNumber(), message.getFloatVelocity());

        mix (block.getWritePointer (0), block.getWritePointer (1), block.getNumSamples());
    }

    int countVoices() override  { return static_cast<int> (voices.size()); }

private:
    static std::vector<juce::AudioBuffer<float>> makeTones()
    {
        std::vector<juce::AudioBuffer<float>> made;

        for (int note = firstNote; note <= lastNote; note += noteStep)
            made.push_back (makeTone (note));

        return made;
    }

    const std::vector<juce::AudioBuffer<float>>& getTones() const
    {
        static const auto shared = makeTones();
        return ownTones.empty() ? shared : ownTones;
    }

    void noteOn (int note, float velocity)
    {
        const auto& tones = getTones();
        const auto index = juce::jlimit (0, static_cast<int> (tones.size()) - 1, (note - firstNote + 1) / noteStep);
        const auto& tone = tones[static_cast<size_t> (index)];
        auto& voice = voices[static_cast<size_t> (nextVoice)];
        nextVoice = (nextVoice + 1) % static_cast<int> (voices.size());

        voice.left = tone.getReadPointer (0);
        voice.right = tone.getReadPointer (1);
        voice.length = tone.getNumSamples();
        voice.position = 1.0;
        voice.ratio = std::pow (2.0, (note - (firstNote + index * noteStep)) / 12.0);
        voice.gain = 0.0f;
        voice.target = 0.25f * velocity;
    }

    void mix (float* left, float* right, int count) noexcept
    {
        for (auto& v : voices)
        {
            if (v.left == nullptr)
                continue;

            // The samples left before the interpolation would read past the tone's end.
            const auto available = static_cast<int> (std::max (0.0, (v.length - 3 - v.position) / v.ratio));
            const auto n = std::min (count, available);
            const auto step = (v.target - v.gain) / static_cast<float> (count);

            for (int i = 0; i < n; ++i)
            {
                const auto k = static_cast<int> (v.position);
                const auto f = static_cast<float> (v.position - k);
                const auto wm1 = f * (-0.5f + f * (1.0f - 0.5f * f));
                const auto w0 = 1.0f + f * f * (-2.5f + 1.5f * f);
                const auto w1 = f * (0.5f + f * (2.0f - 1.5f * f));
                const auto w2 = f * f * (-0.5f + 0.5f * f);

                left[i] += v.gain * (wm1 * v.left[k - 1] + w0 * v.left[k] + w1 * v.left[k + 1] + w2 * v.left[k + 2]);
                right[i] += v.gain * (wm1 * v.right[k - 1] + w0 * v.right[k] + w1 * v.right[k + 1] + w2 * v.right[k + 2]);
                v.position += v.ratio;
                v.gain += step;
            }

            if (n < count)
                v.left = nullptr;
        }
    }

    struct Voice
    {
        const float* left = nullptr;
        const float* right = nullptr;
        int length = 0;
        double position = 0.0, ratio = 1.0;
        float gain = 0.0f, target = 0.0f;
    };

    std::vector<juce::AudioBuffer<float>> ownTones;
    std::array<Voice, 128> voices {};
    int nextVoice = 0;
};

/** Arguments: block size; paced (1: blocks come as for the engine in real time, where the caches
    go cold between blocks as they do in a host; 0: back to back). */
void BM_naiveLoop (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    const auto paced = state.range (1) != 0;
    runPasses (state, std::string ("naive/") + (paced ? "paced/" : "") + "block:" + std::to_string (blockSize), blockSize, paced,
               [] { return std::make_unique<NaiveVoices>(); });
}

//==============================================================================
/** The two ratios the engine is judged by, pass by pass: each iteration renders a pass of each
    side in turn (the order swapped every time), so that the machine's drift, which moves every
    figure by more than the margins between one minute and the next, falls on both sides of
    each ratio. Arguments: block size; comparison (0 offline against real time, 1 real time
    against the naive loop paced alike). */
void BM_renderPairs (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    const auto againstNaive = state.range (1) != 0;
    static const auto mapping = makeMapping();
    const auto realTimeFactor = [] (PassEngine& engine, int block, bool paced)
    {
        return (passageSamples / sampleRate) / renderPass (block, paced, engine).busy;
    };
    const auto ours = [&] (bool streaming)
    {
        SamplerPass engine (makeSampler (mapping, streaming, blockSize, 1), streaming);
        return realTimeFactor (engine, blockSize, streaming);
    };
    const auto other = [&]
    {
        if (! againstNaive)
            return ours (false);

        NaiveVoices engine;
        return realTimeFactor (engine, blockSize, true);
    };
    double sum = 0.0;
    int passes = 0;

    for (auto _ : state)
    {
        double realTime = 0.0, otherSide = 0.0;

        if (passes % 2 == 0)
        {
            realTime = ours (true);
            otherSide = other();
        }
        else
        {
            otherSide = other();
            realTime = ours (true);
        }

        const auto ratio = againstNaive ? realTime / otherSide : otherSide / realTime;
        sum += ratio;
        ++passes;
        RunSummary::get().add (std::string (againstNaive ? "pairs/rt-naive" : "pairs/offline-rt") + "/block:" + std::to_string (blockSize), ratio);
    }

    state.counters["ratio"] = sum / std::max (passes, 1);
}

/** The peer: fluidsynth with FluidR3's piano, 256 mono voices (its piano is two per note, so 128
    stereo notes), 4-point interpolation, reverb and chorus off. Loaded once, outside the timing;
    every pass starts from a reset synth. Argument: block size. */
class FluidPeer
{
public:
    FluidPeer()
    {
        settings = new_fluid_settings();
        fluid_settings_setnum (settings, "synth.sample-rate", sampleRate);
        fluid_settings_setint (settings, "synth.polyphony", 256);
        fluid_settings_setint (settings, "synth.reverb.active", 0);
        fluid_settings_setint (settings, "synth.chorus.active", 0);
        fluid_settings_setint (settings, "synth.cpu-cores", 1);
        synth = new_fluid_synth (settings);
        loaded = fluid_synth_sfload (synth, "/usr/share/sounds/sf2/FluidR3_GM.sf2", 1) != FLUID_FAILED;
        fluid_synth_set_interp_method (synth, -1, FLUID_INTERP_4THORDER);
    }

    ~FluidPeer()
    {
        delete_fluid_synth (synth);
        delete_fluid_settings (settings);
    }

    bool isLoaded() const noexcept  { return loaded; }

    void reset()
    {
        fluid_synth_system_reset (synth);
        fluid_synth_program_change (synth, 0, 0);
    }

    void render (juce::AudioBuffer<float>& block, const juce::MidiBuffer& midi)
    {
        for (const auto metadata : midi)
        {
            const auto message = metadata.getMessage();
            const auto channel = message.getChannel() - 1;

            if (message.isNoteOn())
                fluid_synth_noteon (synth, channel, message.getNoteNumber(), message.getVelocity());
            else if (message.isNoteOff())
                fluid_synth_noteoff (synth, channel, message.getNoteNumber());
            else if (message.isController())
                fluid_synth_cc (synth, channel, message.getControllerNumber(), message.getControllerValue());
        }

        fluid_synth_write_float (synth, block.getNumSamples(), block.getWritePointer (0), 0, 1, block.getWritePointer (1), 0, 1);
    }

    int getActiveVoices() const     { return fluid_synth_get_active_voice_count (synth); }

private:
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    bool loaded = false;
};

/** A pass through the loaded peer, from a reset synth. */
class FluidPass final : public PassEngine
{
public:
    explicit FluidPass (FluidPeer& peerToUse) : peer (peerToUse)  { peer.reset(); }

    void render (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi) override  { peer.render (block, midi); }
    int countVoices() override                                                       { return peer.getActiveVoices(); }

private:
    FluidPeer& peer;
};

void BM_fluidsynth (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    static FluidPeer peer;

    if (! peer.isLoaded())
    {
        state.SkipWithError ("FluidR3_GM.sf2 did not load");
        return;
    }

    runPasses (state, "fluidsynth/block:" + std::to_string (blockSize), blockSize, false, [&] { return std::make_unique<FluidPass> (peer); });
}

//==============================================================================
/** Cost against the number of players sounding, real time, cubic, 256-sample blocks. Up to 128
    players are as many voices of one layer; 256 are 128 voices of two layers. Argument: players. */
void BM_renderVoices (benchmark::State& state)
{
    constexpr int blockSize = 256;
    const auto players = static_cast<int> (state.range (0));
    static const auto oneLayer = makeMapping (1);
    static const auto twoLayers = makeMapping (2);

    const auto totals = runPasses (state, {}, blockSize, true,
                                   [&]
                                   {
                                       return std::make_unique<SamplerPass> (makeSampler (players > 128 ? twoLayers : oneLayer, true, blockSize, 1,
                                                                                          std::min (players, 128)),
                                                                             true, true);
                                   });
    state.counters["peakPlayers"] = totals.last.peakVoices;
    const auto nsPerPlayerSample = totals.busy * 1.0e9 / std::max (totals.playerSamples, 1.0);
    state.counters["nsPerPlayerSample"] = nsPerPlayerSample;

    RunSummary::get().add ("players:" + std::to_string (players) + "/nsPerPlayerSample", nsPerPlayerSample);
}

/** What each instance of the scaling case runs: ours streaming, ours with every sound in
    memory, or the naive loop with tones of its own. */
enum class Engine
{
    streaming,
    inMemory,
    naive
};

/** Instances that render at once, each on its own thread with its own engine, real time,
    cubic, 256-sample blocks: the audio rendered by all of them over the time the busiest spent
    inside its blocks. */
double renderInstances (int instances, Engine engine, const MappingState& mapping)
{
    constexpr int blockSize = 256;
    std::vector<std::unique_ptr<PassEngine>> engines;

    for (int i = 0; i < instances; ++i)
    {
        if (engine == Engine::naive)
            engines.push_back (std::make_unique<NaiveVoices> (true));
        else
            engines.push_back (std::make_unique<SamplerPass> (
                makeSampler (mapping, true, blockSize, 1, 128, engine == Engine::inMemory ? soundSeconds * static_cast<int> (sampleRate) : 10000), true));
    }

    std::vector<double> busy (static_cast<size_t> (instances), 0.0);
    std::vector<std::thread> threads;

    for (int i = 0; i < instances; ++i)
    {
        threads.emplace_back ([&, i]
        {
            busy[static_cast<size_t> (i)] = renderPass (blockSize, true, *engines[static_cast<size_t> (i)]).busy;
        });
    }

    for (auto& thread : threads)
        thread.join();

    return instances * (passageSamples / sampleRate) / *std::max_element (busy.begin(), busy.end());
}

/** 4 instances against one, a pass of each in turn, so that the machine's drift from minute to
    minute falls on both sides of each ratio. The naive loop's own scaling beside ours shows what
    the machine gives code that waits on memory (work in registers alone scales with the cores).
    Argument: the engine (Engine). */
void BM_renderInstances (benchmark::State& state)
{
    const auto engine = static_cast<Engine> (state.range (0));
    static const auto mapping = makeMapping();
    const std::string prefixes[] { "", "memory/", "naive/" };
    const auto& prefix = prefixes[static_cast<size_t> (engine)];
    double one = 0.0, four = 0.0;
    int passes = 0;

    for (auto _ : state)
    {
        const auto fourFirst = passes % 2 != 0;
        const auto first = renderInstances (fourFirst ? 4 : 1, engine, mapping);
        const auto second = renderInstances (fourFirst ? 1 : 4, engine, mapping);
        const auto single = fourFirst ? second : first, all = fourFirst ? first : second;
        one += single;
        four += all;
        ++passes;
        RunSummary::get().add (prefix + "instances:1/throughput", single);
        RunSummary::get().add (prefix + "instances:4/throughput", all);
        RunSummary::get().add (prefix + "instances/scaling", all / single);
    }

    state.counters["oneInstance"] = one / std::max (passes, 1);
    state.counters["fourInstances"] = four / std::max (passes, 1);
    state.counters["scaling"] = four / std::max (one, 1.0e-9);
}

//==============================================================================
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

/** The process's resident memory in megabytes. */
double getResidentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double> (resident) * static_cast<double> (sysconf (_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/** One engine playing the passage: the bare sampler, or the whole processor around it. */
class PianoRenderer final : public PassEngine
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

    void render (juce::AudioBuffer<float>& block, juce::MidiBuffer& midi) override
    {
        if (processor != nullptr)
            processor->processBlock (block, midi);
        else
            sampler->processBlock (block, midi);
    }

    int countVoices() override  { return sampler->getNumActiveVoices(); }

private:
    std::unique_ptr<CorvantideProcessor> processor;
    std::unique_ptr<Sampler> ownSampler;
    Sampler* sampler = nullptr;
};

/** Arguments: through the processor (1) or the bare sampler (0); streaming (1 real time, 0
    offline). The demo piano at 128 voices, 256-sample blocks, cubic; blocks paced as in
    BM_renderPassage. The resident size is taken at the passage's end, with every voice playing;
    it is the whole process's, so the piano's own needs this case run alone (fluidsynth's font
    and the other cases' tones stay loaded once used). */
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

    double resident = 0.0;
    runPasses (
        state, std::string ("demo/") + (throughProcessor ? "processor/" : "sampler/") + (streaming ? "rt" : "offline"), blockSize, streaming,
        [&]
        {
            auto renderer = std::make_unique<PianoRenderer> (throughProcessor, streaming, blockSize);
            return renderer->isReady() ? std::move (renderer) : nullptr;
        },
        [&] (PassEngine&) { resident = getResidentMegabytes(); });

    state.counters["residentMB"] = resident;
}
} // namespace

// Every case interleaved with the others under --benchmark_enable_random_interleaving, so the
// machine's drift touches them alike.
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

BENCHMARK (BM_renderInMemory)
    ->ArgsProduct ({ { 64, 256, 1024 }, { 0, 1 } })
    ->ArgNames ({ "block", "paced" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();

BENCHMARK (BM_naiveLoop)
    ->ArgsProduct ({ { 64, 256, 1024 }, { 0, 1 } })
    ->ArgNames ({ "block", "paced" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();

BENCHMARK (BM_renderPairs)
    ->ArgsProduct ({ { 64, 256, 1024 }, { 0, 1 } })
    ->ArgNames ({ "block", "comparison" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (2)
    ->UseRealTime();

BENCHMARK (BM_fluidsynth)
    ->ArgsProduct ({ { 64, 256, 1024 } })
    ->ArgNames ({ "block" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();

BENCHMARK (BM_renderVoices)
    ->ArgsProduct ({ { 32, 64, 128, 256 } })
    ->ArgNames ({ "players" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (1)
    ->UseRealTime();

BENCHMARK (BM_renderInstances)
    ->ArgsProduct ({ { 0, 1, 2 } })
    ->ArgNames ({ "engine" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (2)
    ->UseRealTime();
