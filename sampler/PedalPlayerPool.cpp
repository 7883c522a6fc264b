/*
 * Plays one-shots on players allocated once in the constructor, so a trigger only reuses an idle
 * one. Each trigger spares the player started last and soft-stops the others, and rendering mixes
 * whichever players are sounding into the caller's buffer. The index of the last started player is
 * what links one trigger to the next.
 */
#include "sampler/PedalPlayerPool.h"

#include "sampler/LevelGain.h"
#include "sampler/SoundData.h"

#include <cmath>

namespace sampler2
{
PedalPlayerPool::PedalPlayerPool (PlayerContext& context)
{
    for (auto& player : players)
        player = std::make_unique<SoundPointPlayer> (context);
}

void PedalPlayerPool::trigger (const SoundPoint& point, const Layer& layer, const MappingState& state,
                               juce::uint64 generation) noexcept
{
    int started = -1;

    for (int i = 0; i < numPlayers; ++i)
    {
        auto& player = *players[static_cast<size_t> (i)];

        // An active player is never taken over: with both active, or without sound data, nothing
        // starts and lastStarted keeps its value.
        if (player.isActive() || point.soundData == nullptr)
            continue;

        // Starting 2 samples in leaves room for the samples an interpolating read touches before
        // its span.
        player.start (point, point.soundData->getPreloadStart() + 2, generation);
        player.setPlayerGain (levelGain (layer.layerGainDB) * levelGain (layer.layerGainPlaybackDB)
                              * levelGain (state.gainDB));
        player.play (layer.adsr.release);
        started = i;
        break;
    }

    if (started >= 0)
        lastStarted = started;

    for (int i = 0; i < numPlayers; ++i)
        if (i != lastStarted)
            players[static_cast<size_t> (i)]->softStop();
}

void PedalPlayerPool::softStopAll() noexcept
{
    for (auto& player : players)
        player->softStop();
}

void PedalPlayerPool::stopAll() noexcept
{
    for (auto& player : players)
        player->stop();
}

bool PedalPlayerPool::render (juce::AudioBuffer<float>& mix, int start, int count) noexcept
{
    if (! isActive())
        return false;

    // The result stays true for an active pool even if no player is sounding and the mix is left
    // untouched.
    for (auto& player : players)
        if (player->isSounding())
            player->renderNextBlock (mix, start, count);

    return true;
}

void PedalPlayerPool::setSampleRate (double rate) noexcept
{
    for (auto& player : players)
        player->setSampleRate (rate);
}

void PedalPlayerPool::prepare (int samplesPerBlock, int numOutputChannels)
{
    for (auto& player : players)
        player->prepare (samplesPerBlock, numOutputChannels);
}

bool PedalPlayerPool::isActive() const noexcept
{
    for (const auto& player : players)
        if (player->isActive())
            return true;

    return false;
}

juce::uint64 PedalPlayerPool::getOldestGeneration (juce::uint64 current) const noexcept
{
    // An idle pool returns current unchanged; with current 9 and active players at 7 and 8, the
    // result is 7.
    auto oldest = current;

    for (const auto& player : players)
        if (player->isActive())
            oldest = std::min (oldest, player->getGeneration());

    return oldest;
}

} // namespace sampler2
