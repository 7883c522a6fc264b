#pragma once

#include "framework/KeyboardState.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace sampler2
{
//==============================================================================
/**
    Decides from which pitch a new note glides. Keeps its own set of held keys, fed from the
    MIDI stream (sustain pedal ignored) but changed only once the keyboard has been quiet for
    the settle time of 0.12 s: presses enter the set at the first quiet moment, releases leave
    it at the quiet moment after the next key event. So a key let go just before a new note,
    or before a pause, still counts as held for that note.

    Everything runs on the audio thread except the mode, which any thread may set. Nothing
    allocates after construction.
*/
class PortamentoManager : private velmora::KeyboardState::Listener
{
public:
    /** The glide source modes. */
    static constexpr int noGlide = 0;
    static constexpr int fromBelow = 1;
    static constexpr int fromNearestHeldKey = 2;
    static constexpr int fromFixedOffset = 3;

    static constexpr double settleTimeSeconds = 0.12;

    //==============================================================================
    /** Mode 2, offset -5 semitones, no keys held, settle time for 44.1 kHz. UI. */
    PortamentoManager();
    ~PortamentoManager();

    //==============================================================================
    /** Feeds one MIDI message to the key tracking. RT. */
    void processMidiMessage (const juce::MidiMessage& message) noexcept;

    /** Sets the settle time to 0.12 s at this rate, in whole samples. RT. */
    void setSampleRate (double sampleRate) noexcept;

    /** Moves the clock on by a rendered block; once it is past the newest key event by more
        than the settle time, the waiting key events are applied. RT. */
    void advanceClock (int numSamples) noexcept;

    /** The pitch a new note glides from: the note itself while no key is held, else by
        mode: the nearest held key (the lower one on a tie), the note plus the offset, -1 (far
        below, for the caller to clamp) or, in any other mode, the note itself. RT. */
    float getGlideSource (int note) const noexcept;

    //==============================================================================
    void setPortamentoMode (int newMode) noexcept       { portamentoMode.store (newMode, std::memory_order_relaxed); }
    int getPortamentoMode() const noexcept              { return portamentoMode.load (std::memory_order_relaxed); }
    float getPortamentoOffset() const noexcept          { return portamentoOffset; }

    /** Keys in the held set. RT. */
    bool isKeyHeld (int note) const noexcept;
    int getNumHeldKeys() const noexcept                 { return numHeldKeys; }

    std::int64_t getClock() const noexcept              { return clock; }
    std::int64_t getSettleTime() const noexcept         { return settleTime; }

private:
    //==============================================================================
    using KeySet = std::array<bool, velmora::KeyboardState::numNotes>;

    void noteOn (int note, velmora::KeyboardState::NoteState) override;
    void noteOff (int note, velmora::KeyboardState::NoteState) override;
    void keyEvent (KeySet& set, int note) noexcept;
    void applyEvents() noexcept;

    //==============================================================================
    velmora::KeyboardState keyboardState { true };
    std::atomic<int> portamentoMode { fromNearestHeldKey };
    const float portamentoOffset = -5.0f;

    KeySet heldKeys {};
    int numHeldKeys = 0;

    // The waiting key events, kept as sets: applying them in order only ever inserts the
    // pressed keys and erases the released ones, so the order within a window never matters.
    KeySet pressedSinceApplied {}, releasedSinceApplied {}, releasesToApply {};

    std::int64_t clock = 0, lastEventTime = 0, settleTime = 0;
    bool applied = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PortamentoManager)
};

} // namespace sampler2
