#include "instrument/attachments/SamplerAttachment.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <map>

namespace
{
constexpr int numPoints = 1000;
constexpr int regionLength = 4800;

/** The page's side of the connection: functions called by name, events dropped. */
class PageConnection : public velmora::UIConnection
{
public:
    void bind (const std::string& name, NativeFunction fn) override     { functions[name] = std::move (fn); }
    void eventCallback (const std::string&, const std::vector<velmora::Value>&) override {}

    velmora::Value call (const std::string& name, velmora::Value args = velmora::Value::array())
    {
        return functions.at (name) (args);
    }

private:
    std::map<std::string, NativeFunction> functions;
};

/** One mono WAV holding every point's region, written once. */
juce::File getSoundFile()
{
    static const auto file = []
    {
        const auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("corvantide-history-benchmark").getChildFile ("points.wav");

        if (! f.existsAsFile())
        {
            f.getParentDirectory().createDirectory();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f), 48000.0, 1, 16, {}, 0));
            juce::AudioBuffer<float> silence (1, numPoints * regionLength);
            silence.clear();
            writer->writeFromAudioSampleBuffer (silence, 0, silence.getNumSamples());
        }

        return f;
    }();

    return file;
}

/** A mapping of 1000 points in ten layers, as the page sends it. */
velmora::Value makePageMapping (const std::string& name)
{
    std::vector<sampler2::Layer> layers;
    int id = 1;

    for (int l = 0; l < 10; ++l)
    {
        std::vector<sampler2::SoundPoint> points;

        for (int p = 0; p < numPoints / 10; ++p, ++id)
        {
            sampler2::SoundInfo info;
            info.file = getSoundFile();
            info.sourceStartSample = info.playbackStartSample = (id - 1) * regionLength;
            info.sourceEndSample = info.playbackEndSample = id * regionLength;
            sampler2::SoundPoint point (id, info);
            point.pointMidiNote = 21 + p % 88;
            points.push_back (point);
        }

        layers.push_back (sampler2::Layer ("layer " + std::to_string (l), "#000000")
                              .withNoteGroups ({ sampler2::LayerNoteGroup (std::move (points)) }));
    }

    return sampler2::MappingState (std::move (layers), name).toJSON ({});
}

double heapBytesInUse()
{
    const auto info = mallinfo2();
    return static_cast<double> (info.uordblks + info.hblkhd);
}

/** The engine around the attachment, with its message-thread and audio-thread work run by hand. */
struct Instrument
{
    Instrument()
    {
        sampler.prepareToPlay (48000.0, 256, 2);
    }

    /** What the timers and the next block would do with the states handed over. */
    void catchUp()
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        sampler.getMappingManager().getLoader().prepareRequests();
        sampler.processBlock (buffer, midi);
        sampler.getMappingManager().processHandedBack();
    }

    PageConnection connection;
    sampler2::Sampler sampler { false };
    AudioFileCache cache;
    MappingFileManager manager { juce::StringArray { "piano" } };
    SamplerAttachment attachment { &connection, sampler, cache, manager, {} };
};

/** A page edit of a 1000-point mapping: read, prepared, made current and answered. */
void BM_validateAndSetMapping (benchmark::State& state)
{
    Instrument instrument;
    instrument.attachment.addBindings();
    const auto mapping = makePageMapping ("edit");
    const auto heapBefore = heapBytesInUse();
    int edits = 0;

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (instrument.connection.call ("validateAndSetMapping", { "edit", mapping }));
        ++edits;

        state.PauseTiming();
        instrument.catchUp();
        state.ResumeTiming();
    }

    // Every edit stays in the history, which has no limit.
    state.counters["historyKBPerEdit"] = (heapBytesInUse() - heapBefore) / 1024.0 / edits;
}

/** An undo and a redo through the page functions, between two edits of a 1000-point mapping. */
void BM_undoRedo (benchmark::State& state)
{
    Instrument instrument;
    instrument.attachment.addBindings();

    for (const auto* name : { "before", "after" })
    {
        instrument.connection.call ("validateAndSetMapping", { name, makePageMapping (name) });
        instrument.catchUp();
    }

    for (auto _ : state)
    {
        benchmark::DoNotOptimize (instrument.connection.call ("sampler_Undo"));
        benchmark::DoNotOptimize (instrument.connection.call ("sampler_Redo"));

        state.PauseTiming();
        instrument.catchUp();
        state.ResumeTiming();
    }
}

/** The state the page reads after an undo, as JSON. */
void BM_activeMappingState (benchmark::State& state)
{
    Instrument instrument;
    instrument.attachment.addBindings();
    instrument.connection.call ("validateAndSetMapping", { "edit", makePageMapping ("edit") });

    for (auto _ : state)
        benchmark::DoNotOptimize (instrument.connection.call ("sampler_getActiveMappingState"));
}
} // namespace

BENCHMARK (BM_validateAndSetMapping)->Unit (benchmark::kMillisecond)->Iterations (50);
BENCHMARK (BM_undoRedo)->Unit (benchmark::kMicrosecond)->Iterations (200);
BENCHMARK (BM_activeMappingState)->Unit (benchmark::kMillisecond);
