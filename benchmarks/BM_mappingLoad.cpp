#include "sampler/MappingManager.h"
#include "sampler/SoundData.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <malloc.h>

namespace
{
using namespace sampler2;

constexpr int numFiles = 25;
constexpr int soundsPerFile = 40;                   // 1000 sounds
constexpr int soundLength = 36000;                  // 0.75 s at 48 kHz
constexpr int fileLength = soundsPerFile * soundLength;
constexpr float startOffsetSeconds = 0.05f;
constexpr float longStartOffsetSeconds = 3.5f;      // one sound only: pushes a reversed mapping to the smallest limit

/** Mono 16-bit WAVs shared by every run, written once. */
const juce::Array<juce::File>& getFixtureFiles()
{
    static const auto files = []
    {
        juce::Array<juce::File> written;
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvantide-load-benchmark");
        folder.createDirectory();

        juce::AudioBuffer<float> tone (1, fileLength);

        for (int i = 0; i < fileLength; ++i)
            tone.setSample (0, i, 0.25f * std::sin (static_cast<float> (i) * 0.05f));

        for (int f = 0; f < numFiles; ++f)
        {
            const auto file = folder.getChildFile ("tones" + juce::String (f) + ".wav");

            if (! file.existsAsFile())
            {
                juce::WavAudioFormat wav;
                std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
                writer->writeFromAudioSampleBuffer (tone, 0, fileLength);
            }

            written.add (file);
        }

        return written;
    }();

    return files;
}

/** 1000 sounds over the fixture files; reversed sounds and the long start offset choose the
    engine's repitch limit (36 without reversal, 14 with, 8 with the long offset as well). */
MappingState makeMapping (float expectedLimit)
{
    const auto& files = getFixtureFiles();
    std::vector<SoundPoint> points;
    int id = 1;

    for (int f = 0; f < numFiles; ++f)
    {
        for (int s = 0; s < soundsPerFile; ++s, ++id)
        {
            SoundInfo info;
            info.file = files[f];
            info.sourceStartSample = info.playbackStartSample = s * soundLength;
            info.sourceEndSample = info.playbackEndSample = (s + 1) * soundLength;
            info.startOffsetTimeSeconds = startOffsetSeconds;
            info.reverse = expectedLimit < 36.0f && id == 1;

            if (expectedLimit < 14.0f && id == 2)
                info.startOffsetTimeSeconds = longStartOffsetSeconds;

            auto point = SoundPoint (id, info);
            point.pointMidiNote = id % 128;
            points.push_back (point);
        }
    }

    return MappingState ({ Layer ("tones", "#000000").withNoteGroups ({ LayerNoteGroup (std::move (points)) }) }, "benchmark");
}

/** Heap bytes in use: unlike the resident size, it also sees blocks the allocator reuses. */
double heapBytesInUse()
{
    const auto info = mallinfo2();
    return static_cast<double> (info.uordblks + info.hblkhd);
}

/** Predicted preload of one sound: the spread of its possible starts plus the preload size. */
double predictedBytes (const SoundInfo& info, float limit, int preloadSize, int channels)
{
    const auto ratio = std::pow (2.0, static_cast<double> (limit) / 12.0);
    const auto offset = static_cast<double> (info.startOffsetTimeSeconds) * 48000.0;
    const auto spread = std::min (offset * (ratio - 1.0 / ratio), static_cast<double> (soundLength));
    return (spread + preloadSize) * channels * 4.0;
}

/** A synchronous load of the whole mapping: preparation and every preload read on this
    thread. Argument: the repitch limit the mapping is built to get. */
void BM_loadMapping (benchmark::State& state)
{
    const auto limit = static_cast<float> (state.range (0));
    const auto mapping = makeMapping (limit);
    double preloadBytes = 0.0, predicted = 0.0, heapGrowth = 0.0;
    float chosenLimit = 0.0f;

    for (auto _ : state)
    {
        state.PauseTiming();
        PreloadSettings settings;
        auto manager = std::make_unique<MappingManager> (settings);
        const auto heapBefore = heapBytesInUse();
        state.ResumeTiming();

        manager->loadMapping (MappingLoadJob ("benchmark", mapping, true, true));

        state.PauseTiming();
        heapGrowth = heapBytesInUse() - heapBefore;
        chosenLimit = settings.maxRepitch.load();
        preloadBytes = predicted = 0.0;

        visitSoundPoints (manager->getLoader().prepareState (MappingLoadJob ({}, mapping, false, false), false),
                          [&] (const SoundPoint& point)
        {
            const auto& buffer = point.soundData->getPreloadBuffer();
            preloadBytes += static_cast<double> (buffer.getNumSamples()) * buffer.getNumChannels() * 4.0;
            predicted += predictedBytes (point.getSoundInfo(), chosenLimit, settings.preloadSize.load(), buffer.getNumChannels());
        });

        manager.reset();
        state.ResumeTiming();
    }

    state.counters["repitchLimit"] = chosenLimit;
    state.counters["preloadMB"] = preloadBytes / 1.0e6;
    state.counters["predictedMB"] = predicted / 1.0e6;
    state.counters["heapMB"] = heapGrowth / 1.0e6;
    state.counters["sounds"] = numFiles * soundsPerFile;
}
} // namespace

BENCHMARK (BM_loadMapping)->Arg (36)->Arg (14)->Arg (8)->Unit (benchmark::kMillisecond)->Iterations (3);
