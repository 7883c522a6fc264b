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
    freed on the audio thread. Sustain is the engine's own business and is not tracked here.
    Everything runs on the audio thread. */
class NoteTracker : public juce::MPEInstrument
{
public:
    /** Notes tracked at once; a note beyond them replaces the oldest, which is released. */
    static constexpr int capacity = 256;

    NoteTracker() = default;

    /** Starts tracking for this listener, which hears every note event. */
    void setListener (juce::MPEInstrument::Listener* newListener) noexcept    { listener = newListener; }

    /** Legacy mode on the channels [first, last], bends scaled by the range in semitones.
        Forgets every note. RT. */
    void setLegacyLayout (int firstChannel, int lastChannel, int pitchBendRange) noexcept;

    /** A lower zone of 15 member channels. Forgets every note. RT. */
    void setLowerZoneLayout (int perNotePitchBendRange, int masterPitchBendRange) noexcept;

    /** Handles one message; what it means for notes reaches the listener. RT. */
    void processNextMidiEvent (const juce::MidiMessage& message) override;

    /** Notes held now. RT. */
    int getNumNotes() const noexcept                { return numNotes; }

private:
    void noteOnReceived (int channel, int note, juce::MPEValue velocity) noexcept;
    void noteOffReceived (int channel, int note, juce::MPEValue velocity) noexcept;
    void pitchBendReceived (int channel, juce::MPEValue value) noexcept;
    void pressureReceived (int channel, juce::MPEValue value) noexcept;
    void timbreReceived (int channel, juce::MPEValue value) noexcept;
    void allNotesOff (int channel) noexcept;

    bool acceptsChannel (int channel) const noexcept;
    bool isMasterChannel (int channel) const noexcept   { return ! legacy && channel == 1; }
    void updateTotalPitchBend (juce::MPENote& note) const noexcept;
    void removeNote (int index) noexcept;

    template <typename Function>
    void forNotesOf (int channel, bool lastOnly, Function&& function) noexcept;

    juce::MPEInstrument::Listener* listener = nullptr;
    std::array<juce::MPENote, capacity> notes {};
    int numNotes = 0;

    bool legacy = true;
    int firstChannel = 1, lastChannel = 16;
    int legacyBendRange = 2, perNoteBendRange = 48, masterBendRange = 2;

    std::array<juce::MPEValue, 17> channelBend {}, channelTimbre {};
    juce::MPEValue masterBend = juce::MPEValue::centreValue();
};

} // namespace sampler2
