/*
 * Plays one note by giving each layer that matches it a free player from a fixed set built in raw
 * storage. Players report back through playerStarted and playerStopped, which keep one bit per
 * player in activeMask; rendering and generation queries walk those bits. The owner hears of the
 * voice when the first bit is set and when the last is cleared, so its callbacks can come from
 * inside start, render or a stop. Releases and updates go through currentNote, which remembers the
 * key state.
 */
#include "sampler/Voice.h"

namespace sampler2
{
Voice::Voice (PlayerContext& context, NoteSoundPlayer::Engine& engine, Owner& voiceOwner,
              std::array<int, maxLayerCounters>& counters)
    : owner (voiceOwner), layerCounters (counters)
{
    for (size_t i = 0; i < numPlayers; ++i)
    {
        try
        {
            new (playerSlots[i].bytes) NoteSoundPlayer (context, engine, static_cast<SoundPointPlayer::Owner*> (this));
        }
        catch (...)
        {
            // The destructor does not run for a voice whose constructor throws, so the players
            // already built are destroyed here, last first. A throw at slot 2 destroys 1, then 0.
            while (i > 0)
                player (--i).~NoteSoundPlayer();

            throw;
        }
    }

    for (int i = 0; i < 8; ++i)
        layerCounters[static_cast<size_t> (i)] = 0;
}

Voice::~Voice()
{
    for (auto i = static_cast<size_t> (numPlayers); i > 0;)
        player (--i).~NoteSoundPlayer();
}

//==============================================================================
void Voice::start (const PlayedNote& note, int order, float glideStart,
                   const MappingState& state, juce::uint64 generation, int tone) noexcept
{
    // Only currentNote follows later releases and updates.
    startNote = currentNote = note;
    startOrder.store (order, std::memory_order_relaxed);

    const auto velocity = note.note.noteOnVelocity.asUnsignedFloat();
    // The cast drops the fraction: a tuned note of 60.7 looks up key 60.
    const auto playedNote = static_cast<int> (note.getTunedNote());
    const auto& layers = state.getLayers();

    for (int i = 0; i < static_cast<int> (layers.size()); ++i)
    {
        const auto& layer = layers[static_cast<size_t> (i)];

        if (layer.type != static_cast<int> (LayerType::noteOn) && layer.type != static_cast<int> (LayerType::noteOff))
            continue;

        if (velocity < layer.minVelocityThreshold)
            continue;

        // Chosen before the lookup, so a layer's counter moves on even when no sound point is
        // found; a layer skipped for its velocity leaves it alone.
        const auto group = chooseNoteGroup (layer, i);
        const auto point = layer.findSoundPoint (playedNote, static_cast<float> (tone), velocity, group);

        // A gap in one layer must not silence the layers after it.
        if (! point.has_value())
            continue;

        for (size_t slot = 0; slot < numPlayers; ++slot)
        {
            auto& p = player (slot);

            // The first idle slot takes the layer. With every slot busy the loop runs out and the
            // layer stays silent; no playing sound is cut off.
            if (p.isActive())
                continue;

            p.start (*point, layer, state, generation, note, glideStart);
            p.noteOn (note);
            break;
        }
    }
}

int Voice::chooseNoteGroup (const Layer& layer, int layerIndex) noexcept
{
    const auto n = layer.getNumNoteGroups();

    // Also keeps a layer without groups away from the modulo below.
    if (n < 2)
        return 0;

    if (layer.groupMode != 0)
        return random.nextInt (n);

    // Layers past the last counter share it. The modulo brings a count left by a layer with more
    // groups back into range; from 0, three groups give 1, 2, 0.
    auto& counter = layerCounters[static_cast<size_t> (juce::jlimit (0, maxLayerCounters - 1, layerIndex))];
    counter = (counter + 1) % n;
    return counter;
}

void Voice::noteReleased (const PlayedNote& note) noexcept
{
    // A sustained key is up but held by the pedal, so its players play on until a later release.
    // The stored off state makes a second release do nothing. No note ID is compared here: the
    // caller picks the voice.
    if (! currentNote.note.isValid() || currentNote.note.keyState == juce::MPENote::off
        || note.note.keyState == juce::MPENote::sustained)
        return;

    currentNote.note.keyState = note.note.keyState;

    for (int i = 0; i < numPlayers; ++i)
        if (isPlayerActive (i))
            player (static_cast<size_t> (i)).release (note);
}

void Voice::noteUpdated (const PlayedNote& note) noexcept
{
    if (note.note.noteID != currentNote.note.noteID)
        return;

    // The current note follows its bends and pressure too, so the engine's own pedal updates
    // never send a stale bend.
    currentNote.note.keyState = note.note.keyState;
    currentNote.note.pitchbend = note.note.pitchbend;
    currentNote.note.totalPitchbendInSemitones = note.note.totalPitchbendInSemitones;
    currentNote.note.pressure = note.note.pressure;
    currentNote.note.timbre = note.note.timbre;

    for (size_t i = 0; i < numPlayers; ++i)
        player (i).noteUpdated (note);
}

void Voice::dropWaitingReleases() noexcept
{
    // Waiting, they make no sound yet: stopping them is silent.
    for (auto active = activeMask; active != 0; active &= active - 1)
        if (auto& p = player (static_cast<size_t> (__builtin_ctz (active))); p.isWaitingToRelease())
            p.stop();
}

void Voice::stop() noexcept
{
    for (size_t i = 0; i < numPlayers; ++i)
        player (i).softStop();
}

void Voice::stopNow() noexcept
{
    for (size_t i = 0; i < numPlayers; ++i)
        player (i).stop();
}

// Returns the lowest generation still in use after the block, or current when no player is left.
// With current 9 and players at 7 and 8 it gives 7, or 8 if the first one ends in this block.
juce::uint64 Voice::render (juce::AudioBuffer<float>& mix, int start, int count, juce::uint64 current) noexcept
{
    auto oldest = current;

    // Players stop while rendering: walk a copy of the set, one set bit after the other.
    for (auto active = activeMask; active != 0; active &= active - 1)
    {
        auto& p = player (static_cast<size_t> (__builtin_ctz (active)));
        p.renderNextBlock (mix, start, count);

        if (p.isActive())
            oldest = std::min (oldest, p.getGeneration());
    }

    return oldest;
}

//==============================================================================
void Voice::setSampleRate (double newRate) noexcept
{
    for (size_t i = 0; i < numPlayers; ++i)
        player (i).setSampleRate (newRate);
}

void Voice::prepare (int samplesPerBlock, int numOutputChannels)
{
    for (size_t i = 0; i < numPlayers; ++i)
        player (i).prepare (samplesPerBlock, numOutputChannels);
}

void Voice::setGlideTime (float seconds) noexcept
{
    for (size_t i = 0; i < numPlayers; ++i)
        player (i).setGlideTime (seconds);
}

juce::uint64 Voice::getOldestGeneration (juce::uint64 current) const noexcept
{
    auto oldest = current;

    for (auto active = activeMask; active != 0; active &= active - 1)
        oldest = std::min (oldest, player (static_cast<size_t> (__builtin_ctz (active))).getGeneration());

    return oldest;
}

//==============================================================================
int Voice::indexOf (const SoundPointPlayer& p) const noexcept
{
    // Compares addresses, so a player of another voice gives -1 and both callbacks ignore it.
    for (int i = 0; i < numPlayers; ++i)
        if (&player (static_cast<size_t> (i)) == &p)
            return i;

    return -1;
}

void Voice::playerStarted (SoundPointPlayer& p) noexcept
{
    const auto index = indexOf (p);

    if (index < 0)
        return;

    // Read before the bit is set, so that only the first player reports the voice: player 2
    // joining mask 001 gives 101 and no call.
    const auto wasActive = isActive();
    activeMask |= 1u << index;

    if (! wasActive)
        owner.voiceStarted (*this);
}

void Voice::playerStopped (SoundPointPlayer& p) noexcept
{
    const auto index = indexOf (p);

    // A player whose bit is already clear is ignored, so stopping an idle one cannot report the
    // voice stopped again.
    if (index < 0 || ! isPlayerActive (index))
        return;

    activeMask &= ~(1u << index);

    if (! isActive())
        owner.voiceStopped (*this);
}

} // namespace sampler2
