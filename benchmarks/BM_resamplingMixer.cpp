/*
    The voices' inner loop alone, by implementation: 128 stereo players, cubic, each at its own
    pitch ratio near 1, mixing one block each into the same two outputs. Their sources either
    fit the caches (a block's worth each) or stream from memory through 4 seconds each, as a
    real passage does; the gap between the two is what waiting for memory costs.

    Items are player-samples: items_per_second is how many the loop mixes per second.
*/

#include "sampler/ResamplingMixer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace
{
using sampler2::ResamplingMixer;

constexpr int players = 128;

void BM_resamplingMixer (benchmark::State& state)
{
    const auto set = static_cast<ResamplingMixer::InstructionSet> (state.range (0));
    const auto fromMemory = state.range (1) != 0;
    const auto blockSize = static_cast<int> (state.range (2));
    const auto inUse = ResamplingMixer::getInstructionSet();

    if (! ResamplingMixer::setInstructionSet (set))
    {
        state.SkipWithError ("this processor cannot run the implementation");
        return;
    }

    const auto length = static_cast<size_t> (fromMemory ? 48000 * 4 : 2 * blockSize + 64);
    std::vector<float> source (static_cast<size_t> (players) * 2 * length);

    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float> ((i * 2654435761u) % 1000) * 0.001f - 0.5f;

    std::vector<float> amplitude (static_cast<size_t> (blockSize), 0.5f), left (amplitude.size()), right (amplitude.size());
    const auto blocks = fromMemory ? static_cast<int> ((static_cast<double> (length) - 64.0) / (blockSize * 1.1)) : 1;
    int block = 0;
    std::int64_t playerSamples = 0;

    for (auto _ : state)
    {
        for (int p = 0; p < players; ++p)
        {
            const auto ratio = 1.0007 + 0.0007 * p;
            const auto* in = source.data() + static_cast<size_t> (p) * 2 * length;
            ResamplingMixer::add (in, in + length, left.data(), right.data(), amplitude.data(), 4.3 + block * blockSize * ratio, ratio,
                                  blockSize, true);
        }

        block = (block + 1) % blocks;
        playerSamples += players * blockSize;
        benchmark::DoNotOptimize (left.data());
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (playerSamples);
    ResamplingMixer::setInstructionSet (inUse);
}

BENCHMARK (BM_resamplingMixer)
    ->ArgNames ({ "set", "fromMemory", "block" })
    ->ArgsProduct ({ { 0, 1, 2 }, { 0, 1 }, { 64, 256 } });
} // namespace
