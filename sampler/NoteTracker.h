#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

namespace sampler2
{
//==============================================================================
/** Turns MIDI into MPE note events for the engine, in legacy mode (a channel range whose
    bends apply to all their notes) or with an MPE lower zone (master channel 1, members 2 to 16,
    each member's bend for its last note).

    It stands in for juce::MPEInstrument's own tracking, whose note list grows and shrinks on
    the heap as notes come and go: here notes live in a fixed table, so nothing is allocated or
    freed on the audio thread.

    A note whose key went up while a pedal holds it stays in the table as sustained, so the
    zone's and (in legacy mode) its channel's bends still reach it, until the pedal lets it go;
    a member channel's expression goes to its last note whose key is down. The engine owns the pedal
    states and hands them in: the sustain pedal holds every note, the sostenuto pedal the notes
    whose keys were down when it was pressed. Everything runs on the audio thread. */
class NoteTracker : public juce::MPEInstrument
{
public:
    /** Notes tracked at once; a note beyond them replaces the oldest one held only by a pedal
        (else the oldest of all), which is released. */
    static constexpr int capacity = 256;

    NoteTracker() = default;

    /** Starts tracking for this listener, which hears every note event. */
    void setListener (juce::MPEInstrument::Listener* newListener) noexcept    { listener = newListener; }

    /** Legacy mode on the channels [first, last], bends scaled by the range in semitones.
        Forgets every note; the wheels are kept unless the mode changes. RT. */
    void setLegacyLayout (int firstChannel, int lastChannel, int pitchBendRange) noexcept;

    /** A lower zone of 15 member channels. Forgets every note; the wheels are kept unless the
        mode changes. RT. */
    void setLowerZoneLayout (int perNotePitchBendRange, int masterPitchBendRange) noexcept;

    /** Handles one message; what it means for notes reaches the listener. The pedal
        controllers are left to the engine, which calls the pedal setters. RT. */
    void processNextMidiEvent (const juce::MidiMessage& message) override;

    /** The sustain pedal: while down, every note is held after its key goes up; going up
        releases the held notes that the sostenuto pedal does not hold. RT. */
    void setSustainPedal (bool isDown) noexcept;

    /** The sostenuto pedal: going down captures the notes whose keys are down, which are then
        held after their keys go up until it goes up again. RT. */
    void setSostenutoPedal (bool isDown) noexcept;

    /** Whether messages on this channel reach the notes. RT. */
    bool acceptsChannel (int channel) const noexcept;

    /** Notes held now, by their keys or by a pedal. RT. */
    int getNumNotes() const noexcept                { return numNotes; }

private:
    struct Entry
    {
        juce::MPENote note;
        bool heldBySostenuto = false;
    };

    void noteOnReceived (int channel, int note, juce::MPEValue velocity) noexcept;
    void noteOffReceived (int channel, int note, juce::MPEValue velocity) noexcept;
    void pitchBendReceived (int channel, juce::MPEValue value) noexcept;
    void pressureReceived (int channel, juce::MPEValue value) noexcept;
    void timbreReceived (int channel, juce::MPEValue value) noexcept;
    void allNotesOff (int channel) noexcept;
    void allSoundOff (int channel) noexcept;
    void resetControllers (int channel) noexcept;
    void enterMode (bool legacyLayout) noexcept;

    bool isMasterChannel (int channel) const noexcept   { return ! legacy && channel == 1; }
    bool concerns (int messageChannel, int noteChannel) const noexcept;
    void updateTotalPitchBend (juce::MPENote& note) const noexcept;
    void removeNote (int index) noexcept;
    void keyUp (int index, juce::MPEValue velocity) noexcept;
    void pedalLifted() noexcept;

    template <typename Function>
    void forNotesOf (int channel, bool lastOnly, Function&& function) noexcept;

    juce::MPEInstrument::Listener* listener = nullptr;
    std::array<Entry, capacity> notes {};
    int numNotes = 0;
    juce::uint16 nextNoteID = 1;

    bool legacy = true;
    int firstChannel = 1, lastChannel = 16;
    int legacyBendRange = 2, perNoteBendRange = 48, masterBendRange = 2;
    bool sustainDown = false, sostenutoDown = false;

    std::array<juce::MPEValue, 17> channelBend {}, channelTimbre {};
    juce::MPEValue masterBend = juce::MPEValue::centreValue();
};

} // namespace sampler2
