#pragma once

#include "sampler/NoteSoundPlayer.h"
#include "sampler/Prefetch.h"

#include <array>
#include <cstddef>
#include <new>

namespace sampler2
{
//==============================================================================
/** One played note: a sound point per layer the note reaches, each on one of its sixteen
    players. Built once with the engine and reused; everything after prepare runs on the
    audio thread. */
class alignas (64) Voice : private SoundPointPlayer::Owner
{
public:
    /** Hears when a voice becomes active (its first player started) and idle (its last
        stopped). RT. */
    struct Owner
    {
        virtual void voiceStarted (Voice&) noexcept {}
        virtual void voiceStopped (Voice&) noexcept {}

    protected:
        ~Owner() = default;
    };

    static constexpr int numPlayers = 16;
    static constexpr int maxLayerCounters = 128;

    /** The counters are the engine's round-robin counters, shared by all voices; counters
        0 to 7 are set to 0. */
    Voice (PlayerContext& context, NoteSoundPlayer::Engine& engine, Owner& owner,
           std::array<int, maxLayerCounters>& layerCounters);
    ~Voice();

    //==============================================================================
    /** Starts the note in this state: one point per note-on and note-off layer it reaches. RT. */
    void start (const PlayedNote& note, int startOrder, float glideStart,
                const MappingState& state, juce::uint64 generation, int tone) noexcept;

    void noteReleased (const PlayedNote& note) noexcept;
    void noteUpdated (const PlayedNote& note) noexcept;

    /** Fades every player out. RT. */
    /** Drops the release sounds still waiting for this note's key or pedal to go up. RT. */
    void dropWaitingReleases() noexcept;

    void stop() noexcept;

    /** Stops every player at once. RT. */
    void stopNow() noexcept;

    /** Adds the active players' sound into the mix and returns the oldest of current and the
        mapping generations its players still play afterwards, read while their state is at hand. RT. */
    juce::uint64 render (juce::AudioBuffer<float>& mix, int start, int count, juce::uint64 current) noexcept;

    /** Asks for what rendering will read, in three stages that a caller runs a few voices
        ahead of the one it renders, so that each stage's lines have arrived when the next one
        follows the pointers in them: 0 the voice itself, 1 its players, 2 what they read. RT. */
    template <int stage>
    void prefetch() const noexcept;

    void setSampleRate (double newRate) noexcept;
    void prepare (int samplesPerBlock, int numOutputChannels);
    void setGlideTime (float seconds) noexcept;

    /** The note group to weigh against group 0 for a layer: round robin or random. RT. */
    int chooseNoteGroup (const Layer& layer, int layerIndex) noexcept;

    //==============================================================================
    bool isActive() const noexcept                      { return activeMask != 0; }
    int getStartOrder() const noexcept                  { return startOrder.load (std::memory_order_relaxed); }
    const PlayedNote& getStartNote() const noexcept     { return startNote; }
    const PlayedNote& getCurrentNote() const noexcept   { return currentNote; }
    NoteSoundPlayer& getPlayer (int index) noexcept     { return player (static_cast<size_t> (index)); }
    const NoteSoundPlayer& getPlayer (int index) const noexcept  { return player (static_cast<size_t> (index)); }
    bool isPlayerActive (int index) const noexcept      { return (activeMask & (1u << index)) != 0; }

    /** The oldest mapping generation one of its players still plays. RT. */
    juce::uint64 getOldestGeneration (juce::uint64 current) const noexcept;

private:
    void playerStarted (SoundPointPlayer& player) noexcept override;
    void playerStopped (SoundPointPlayer& player) noexcept override;
    int indexOf (const SoundPointPlayer& player) const noexcept;

    NoteSoundPlayer& player (size_t index) noexcept
    {
        return *std::launder (reinterpret_cast<NoteSoundPlayer*> (playerSlots[index].bytes));
    }

    const NoteSoundPlayer& player (size_t index) const noexcept
    {
        return *std::launder (reinterpret_cast<const NoteSoundPlayer*> (playerSlots[index].bytes));
    }

    // What rendering reads first, in the voice's first line: the active players' mask. The
    // players lie inside the voice, so finding one reads no pointer.
    juce::uint32 activeMask = 0;
    Owner& owner;
    std::array<int, maxLayerCounters>& layerCounters;
    PlayedNote startNote, currentNote;
    std::atomic<int> startOrder { 0 };
    juce::Random random;

    struct alignas (NoteSoundPlayer) PlayerSlot
    {
        std::byte bytes[sizeof (NoteSoundPlayer)];
    };

    std::array<PlayerSlot, numPlayers> playerSlots;

    JUCE_DECLARE_NON_COPYABLE (Voice)
};

//==============================================================================
// Inline: called for every player ahead of every block.
template <int stage>
inline void Voice::prefetch() const noexcept
{
    static_assert (stage >= 0 && stage <= 2);

    if constexpr (stage == 0)
    {
        // Only the line rendering reads: the active players' mask.
        prefetchStartOf (this, sizeof (activeMask));
    }
    else
    {
        for (auto active = activeMask; active != 0; active &= active - 1)
        {
            const auto& p = player (static_cast<size_t> (__builtin_ctz (active)));

            if constexpr (stage == 1)
                p.prefetchState();
            else
                p.prefetchReads();
        }
    }
}

} // namespace sampler2
