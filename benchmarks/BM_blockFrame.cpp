#include "instrument/CorvantideProcessor.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr double sampleRate = 48000.0;

/** The full audio-block frame of the product processor with its own parameters: 48 kHz stereo,
    no MIDI, denormals flushed as a host's audio thread does. Argument: the block size. */
void BM_processBlock (benchmark::State& state)
{
    const auto blockSize = static_cast<int> (state.range (0));

    CorvantideProcessor processor;
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const juce::ScopedNoDenormals noDenormals;

    for (auto _ : state)
    {
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    processor.releaseResources();
    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["blockSize"] = static_cast<double> (blockSize);
}
} // namespace

BENCHMARK (BM_processBlock)->Arg (64)->Arg (512);
