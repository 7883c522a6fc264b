#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>

namespace velmora
{
//==============================================================================
/**
    The state of the 128 MIDI notes as seen through a stream of MIDI messages: pressed, held
    only by the sustain pedal, or off, with the velocity of the last note-on. Listeners hear
    when a note starts and when it ends.

    No locking: an instance belongs to the one thread that feeds it (the message thread for the
    page's keyboard view, the audio thread inside the sampler's MIDI handling). Listener calls
    arrive synchronously on that thread. Nothing in the MIDI handling allocates, so the audio
    thread can own an instance.
*/
class KeyboardState
{
public:
    //==============================================================================
    static constexpr int numNotes = 128;

    /** The state of one note. */
    struct NoteState
    {
        /** 0: off, 1: key released while the sustain pedal is down (held by the pedal), 2: key pressed. */
        int pressedState = 0;

        /** The note-on velocity divided by 127. */
        float velocity = 0.0f;

        bool operator== (const NoteState& other) const noexcept
        {
            return pressedState == other.pressedState && velocity == other.velocity;
        }

        bool operator!= (const NoteState& other) const noexcept { return ! operator== (other); }
    };

    //==============================================================================
    /** Told when a note starts and ends; called on the thread that feeds the state (see the
        class doc), so on the audio thread an implementation must not block or allocate. */
    class Listener
    {
    public:
        /** A note-on arrived; state is the note's new state. */
        virtual void noteOn (int note, NoteState state) { juce::ignoreUnused (note, state); }

        /** The note is no longer sounding; state is always off. */
        virtual void noteOff (int note, NoteState state) { juce::ignoreUnused (note, state); }

    protected:
        ~Listener() = default;
    };

    //==============================================================================
    /**
        The notes whose state is not off, without allocation. Membership is constant time;
        iteration visits the notes in no particular order.
    */
    class SoundingNotes
    {
    public:
        SoundingNotes() noexcept;

        bool contains (int note) const noexcept;
        int size() const noexcept { return count; }
        bool isEmpty() const noexcept { return count == 0; }

        const std::uint8_t* begin() const noexcept { return notes.data(); }
        const std::uint8_t* end() const noexcept { return notes.data() + count; }

    private:
        friend class KeyboardState;

        void insert (int note) noexcept;
        void remove (int note) noexcept;

        std::array<std::uint8_t, numNotes> notes {};   // the first 'count' entries are the set
        std::array<std::int16_t, numNotes> positions;  // index into notes, or -1
        int count = 0;
    };

    //==============================================================================
    /** With ignoreSustainPedal, controller 64 changes nothing and note-offs release at once. */
    explicit KeyboardState (bool ignoreSustainPedal);

    /** Applies one message, on any channel: sustain pedal, note-on, note-off (or note-on with
        velocity 0), all notes off or all sound off; other messages change nothing, and so do
        note numbers above 127 and messages shorter than three bytes. Velocities above 127 count
        as 127. */
    void processMidiMessage (const juce::MidiMessage& message) noexcept;

    /** Sets the note off and calls noteOff for it, whether or not it was sounding. */
    void releaseNote (int note) noexcept;

    //==============================================================================
    const NoteState& getNoteState (int note) const noexcept;
    const std::array<NoteState, numNotes>& getNoteStates() const noexcept { return noteStates; }
    const SoundingNotes& getSoundingNotes() const noexcept { return soundingNotes; }
    bool isSustainDown() const noexcept { return sustainDown; }
    bool isIgnoringSustainPedal() const noexcept { return ignoreSustainPedal; }

    //==============================================================================
    /** Ignores null and listeners already added. UI, never while another thread feeds the state. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

private:
    //==============================================================================
    void releaseSustainedNotes() noexcept;
    void releaseAllNotes() noexcept;

    template <typename Callback>
    void callListeners (Callback&& callback)
    {
        // Indexed, so a listener may remove itself from inside its call.
        for (int i = listeners.size(); --i >= 0;)
            if (auto* l = listeners[i])
                callback (*l);
    }

    //==============================================================================
    const bool ignoreSustainPedal;
    bool sustainDown = false;
    std::array<NoteState, numNotes> noteStates {};
    SoundingNotes soundingNotes;
    juce::Array<Listener*> listeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyboardState)
};

} // namespace velmora
