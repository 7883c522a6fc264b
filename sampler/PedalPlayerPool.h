#pragma once

#include "sampler/Layer.h"
#include "sampler/MappingState.h"
#include "sampler/SoundPointPlayer.h"

#include <array>

namespace sampler2
{
//==============================================================================
/** The two players of one sustain-pedal layer: each press (or release) plays the next sound
    as a one-shot and fades the one before. RT after construction. */
class PedalPlayerPool
{
public:
    static constexpr int numPlayers = 2;

    explicit PedalPlayerPool (PlayerContext& context);

    /** Plays the point as a one-shot at its preload start with the layer's and the state's
        gains, and fades every other player of the pool. */
    void trigger (const SoundPoint& point, const Layer& layer, const MappingState& state, juce::uint64 generation) noexcept;

    void softStopAll() noexcept;
    void stopAll() noexcept;

    /** Renders the sounding players; false when none is active. */
    bool render (juce::AudioBuffer<float>& mix, int start, int count) noexcept;

    void setSampleRate (double rate) noexcept;
    void prepare (int samplesPerBlock, int numOutputChannels);

    bool isActive() const noexcept;
    juce::uint64 getOldestGeneration (juce::uint64 current) const noexcept;
    SoundPointPlayer& getPlayer (int index) noexcept    { return *players[static_cast<size_t> (index)]; }

private:
    std::array<std::unique_ptr<SoundPointPlayer>, numPlayers> players;
    int lastStarted = -1;
};

} // namespace sampler2
