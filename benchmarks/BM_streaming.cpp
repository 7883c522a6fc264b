#include "sampler/SoundDataPool.h"
#include "sampler/StreamJob.h"
#include "sampler/StreamJobWorker.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

namespace
{
constexpr int numJobs = 128;
constexpr int fileFrames = 480000;     // 10 s at 48 kHz

/** A 10 s stereo 24-bit noise file in a temporary folder, deleted with the object. */
struct NoiseFile
{
    NoiseFile()
    {
        folder.createDirectory();
        juce::WavAudioFormat wav;
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 2, 24, {}, 0));

        if (writer == nullptr)
            return;

        stream.release();
        juce::AudioBuffer<float> buffer (2, fileFrames);
        juce::Random random (1);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < fileFrames; ++i)
                buffer.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);

        writer->writeFromAudioSampleBuffer (buffer, 0, fileFrames);
    }

    ~NoiseFile()    { folder.deleteRecursively(); }

    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("corvantide-bench-" + juce::Uuid().toString()) };
    juce::File file { folder.getChildFile ("noise.wav") };
};

/** The noise file as a loaded sound, one point on it. */
struct NoiseSound
{
    NoiseSound()
    {
        pool.getLoader().setAsynchronous (false);
        sampler2::SoundInfo info;
        info.file = noise.file;
        info.sourceEndSample = info.playbackEndSample = info.loopEndSample = fileFrames;
        point = sampler2::SoundPoint (1, info.withValidRanges());
        point.soundData = pool.getSoundData (point, false, true);
        pool.getLoader().push (point.soundData);
    }

    const NoiseFile noise;
    sampler2::PreloadSettings settings;
    sampler2::SoundDataPool pool { settings };
    sampler2::SoundPoint point;
};

/** The audio thread's share of streaming for 128 players in one block: each reads its block's
    source window from the preload or its ranges, reports its new position and adopts the map
    the planner published. Worker passes (planning, disk reads, releases) run between blocks
    outside the timing, so every read finds its data. Argument: the block size. */
void BM_streamingAudioSide (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));
    NoiseSound sound;
    const auto& point = sound.point;

    sampler2::StreamJobWorker worker;
    worker.setStreamingEnabled (false);

    std::vector<std::unique_ptr<sampler2::StreamJob>> jobs;
    std::array<double, numJobs> positions {}, ratios {};
    const auto startPosition = point.soundData->getPreloadStart() + 12.0;

    for (size_t i = 0; i < numJobs; ++i)
    {
        // Players at different pitches, so their re-plans and adoptions fall on different blocks.
        ratios[i] = 0.5 + 0.125 * static_cast<double> (i % 16);
        positions[i] = startPosition;
        jobs.push_back (std::make_unique<sampler2::StreamJob> (worker));
        jobs.back()->setPoint (point, startPosition);
        jobs.back()->update (startPosition, 0, false);
    }

    worker.processJobs();
    juce::AudioBuffer<float> source (2, blockSize * 3 + 16);
    const juce::ScopedNoDenormals noDenormals;
    long missing = 0;

    for (auto _ : state)
    {
        for (size_t i = 0; i < numJobs; ++i)
        {
            auto& job = *jobs[i];
            const auto span = static_cast<int> (blockSize * ratios[i]);

            if (! job.read (source, 0, static_cast<int> (positions[i]) - 2, span + 9))
                ++missing;

            positions[i] += blockSize * ratios[i];

            // At the end of the file the player starts its note again.
            if (positions[i] + 3 * blockSize >= fileFrames)
            {
                positions[i] = startPosition;
                job.setPoint (point, startPosition);
            }

            job.update (positions[i], blockSize, false);
            job.takeUpdates();
        }

        benchmark::DoNotOptimize (source.getReadPointer (0));
        benchmark::ClobberMemory();

        state.PauseTiming();
        worker.processJobs();
        state.ResumeTiming();
    }

    jobs.clear();
    state.SetItemsProcessed (state.iterations() * numJobs);
    state.counters["blockSize"] = static_cast<double> (blockSize);
    state.counters["missingReads"] = static_cast<double> (missing);
}

/** One poll of the worker over the stream jobs of an engine's voices (128 voices of 16 players),
    the given number of them playing: with none, what a loaded instance costs at rest, 100 polls a
    second. Items are jobs looked at. Argument: the jobs playing. */
void BM_workerPoll (benchmark::State& state)
{
    constexpr int enginesJobs = 128 * 16;
    const auto playing = static_cast<int> (state.range (0));
    NoiseSound sound;
    const auto& point = sound.point;

    // The thread idles: the passes run here.
    sampler2::StreamJobWorker worker;
    worker.setStreamingEnabled (false);
    worker.setReadAheadEnabled (false);
    std::vector<std::unique_ptr<sampler2::StreamJob>> jobs;

    for (int i = 0; i < enginesJobs; ++i)
        jobs.push_back (std::make_unique<sampler2::StreamJob> (worker));

    // Every job played once, as after a while of playing; then the given number play on.
    for (auto& job : jobs)
    {
        job->setPoint (point, point.soundData->getPreloadStart() + 12.0);
        job->update (point.soundData->getPreloadStart() + 12.0, 0, false);
    }

    worker.processJobs();

    for (int i = playing; i < enginesJobs; ++i)
        jobs[static_cast<size_t> (i)]->reset();

    for (int i = 0; i < 3; ++i)
        worker.processJobs();

    for (auto _ : state)
        worker.processJobs();

    state.SetItemsProcessed (state.iterations() * enginesJobs);
}
} // namespace

BENCHMARK (BM_streamingAudioSide)->Arg (64)->Arg (256)->Arg (1024)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_workerPoll)->Arg (0)->Arg (128)->Unit (benchmark::kMicrosecond);
