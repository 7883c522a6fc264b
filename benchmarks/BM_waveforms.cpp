/*
 * Times waveform and file-info queries on an AudioFileCache against one long generated WAV. Every
 * benchmark gets the file from getLongFile before its timed loop, so creating it is not measured.
 * The first-call case builds a new cache in each iteration, while the cached cases share one cache
 * that a getFileInfo call has filled beforehand. Results are turned into values with toValue
 * inside the loop, so that conversion counts towards the times.
 */
#include "instrument/AudioFileCache.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr juce::int64 tenMinutes = static_cast<juce::int64> (600.0 * sampleRate);

/** A ten-minute stereo 24-bit WAV, written once and shared by every run. */
const juce::File& getLongFile()
{
    static const auto file = []
    {
        const auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("corvantide-waveform-benchmark").getChildFile ("ten-minutes.wav");

        // Two channels of three bytes make 6 bytes a frame, so 28,800,000 frames need at least
        // 172,800,000 bytes. A shorter file, as an interrupted run would leave, is written again.
        if (! f.existsAsFile() || f.getSize() < tenMinutes * 6)
        {
            f.getParentDirectory().createDirectory();
            // FileOutputStream appends to an existing file, so a partial one has to go first.
            f.deleteFile();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f), sampleRate, 2, 24, {}, 0));
            juce::AudioBuffer<float> chunk (2, 65536);

            for (juce::int64 start = 0; start < tenMinutes; start += chunk.getNumSamples())
            {
                // The last chunk is partial: 439 full ones cover 28,770,304 frames, which leaves
                // 29,696.
                const auto count = static_cast<int> (std::min<juce::int64> (chunk.getNumSamples(), tenMinutes - start));

                for (int i = 0; i < count; ++i)
                {
                    const auto t = static_cast<double> (start + i) / sampleRate;
                    const auto envelope = 0.5 * (1.0 + std::sin (t * 0.3));
                    chunk.setSample (0, i, static_cast<float> (0.8 * envelope * std::sin (t * 2000.0)));
                    chunk.setSample (1, i, static_cast<float> (0.6 * envelope * std::sin (t * 1500.0)));
                }

                writer->writeFromAudioSampleBuffer (chunk, 0, count);
            }
        }

        return f;
    }();

    return file;
}

/** The whole file's waveform the first time it is asked for: decoding included. */
void BM_waveformFirstCall (benchmark::State& state)
{
    const auto& file = getLongFile();
    const auto points = static_cast<int> (state.range (0));

    for (auto _ : state)
    {
        // Declared inside the loop so that no iteration finds data decoded by an earlier one.
        AudioFileCache cache;
        benchmark::DoNotOptimize (cache.getWaveform (file, 0, 0, 0, 0, points)->toValue());
        state.counters["cacheMB"] = static_cast<double> (cache.getMemoryUsage()) / 1.0e6;
    }
}

/** Waveforms once the file is decoded: the whole file, a minute, and a close-up of a
    second, each with its page object. Argument: points. */
void BM_waveformCached (benchmark::State& state, juce::int64 start, juce::int64 end)
{
    const auto& file = getLongFile();
    const auto points = static_cast<int> (state.range (0));
    AudioFileCache cache;
    cache.getFileInfo (file);

    for (auto _ : state)
        benchmark::DoNotOptimize (cache.getWaveform (file, 0, 0, start, end, points)->toValue());
}

void BM_fileInfoCached (benchmark::State& state)
{
    const auto& file = getLongFile();
    AudioFileCache cache;
    cache.getFileInfo (file);

    for (auto _ : state)
        benchmark::DoNotOptimize (cache.getFileInfo (file)->toValue());
}
} // namespace

BENCHMARK (BM_waveformFirstCall)->Arg (2000)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK_CAPTURE (BM_waveformCached, wholeFile, 0, 0)->Arg (1000)->Arg (2000)->Arg (8192)->Unit (benchmark::kMillisecond);
// The range is in sample frames at 48 kHz: 2,880,000 to 5,760,000 is the second minute.
BENCHMARK_CAPTURE (BM_waveformCached, oneMinute, 60 * 48000, 120 * 48000)->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (BM_waveformCached, oneSecond, 300 * 48000, 301 * 48000)->Arg (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_fileInfoCached)->Unit (benchmark::kMicrosecond);
