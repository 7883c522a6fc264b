#include "sampler/NoteTracker.h"

namespace sampler2
{
void NoteTracker::setLegacyLayout (int first, int last, int pitchBendRange) noexcept
{
    legacy = true;
    firstChannel = juce::jlimit (1, 16, first);
    lastChannel = juce::jlimit (firstChannel, 16, last);
    legacyBendRange = pitchBendRange;
    numNotes = 0;
    channelBend.fill (juce::MPEValue::centreValue());
    channelTimbre.fill (juce::MPEValue::centreValue());
    masterBend = juce::MPEValue::centreValue();
}

void NoteTracker::setLowerZoneLayout (int perNotePitchBendRange, int masterPitchBendRange) noexcept
{
    legacy = false;
    firstChannel = 1;
    lastChannel = 16;
    perNoteBendRange = perNotePitchBendRange;
    masterBendRange = masterPitchBendRange;
    numNotes = 0;
    channelBend.fill (juce::MPEValue::centreValue());
    channelTimbre.fill (juce::MPEValue::centreValue());
    masterBend = juce::MPEValue::centreValue();
}

bool NoteTracker::acceptsChannel (int channel) const noexcept
{
    return channel >= firstChannel && channel <= lastChannel;
}

//==============================================================================
void NoteTracker::processNextMidiEvent (const juce::MidiMessage& message)
{
    const auto channel = message.getChannel();

    if (channel < 1 || ! acceptsChannel (channel))
        return;

    if (message.isNoteOn (true))
    {
        if (message.getVelocity() == 0)
            noteOffReceived (channel, message.getNoteNumber(), juce::MPEValue::from7BitInt (64));
        else
            noteOnReceived (channel, message.getNoteNumber(), juce::MPEValue::from7BitInt (message.getVelocity()));
    }
    else if (message.isNoteOff (false))
    {
        noteOffReceived (channel, message.getNoteNumber(), juce::MPEValue::from7BitInt (message.getVelocity()));
    }
    else if (message.isPitchWheel())
    {
        pitchBendReceived (channel, juce::MPEValue::from14BitInt (message.getPitchWheelValue()));
    }
    else if (message.isChannelPressure())
    {
        pressureReceived (channel, juce::MPEValue::from7BitInt (message.getChannelPressureValue()));
    }
    else if (message.isController() && message.getControllerNumber() == 74)
    {
        timbreReceived (channel, juce::MPEValue::from7BitInt (message.getControllerValue()));
    }
    else if (message.isAllNotesOff() || message.isAllSoundOff())
    {
        allNotesOff (channel);
    }
}

//==============================================================================
void NoteTracker::updateTotalPitchBend (juce::MPENote& note) const noexcept
{
    if (legacy)
    {
        note.totalPitchbendInSemitones = note.pitchbend.asSignedFloat() * static_cast<float> (legacyBendRange);
        return;
    }

    note.totalPitchbendInSemitones = note.pitchbend.asSignedFloat() * static_cast<float> (perNoteBendRange)
                                   + masterBend.asSignedFloat() * static_cast<float> (masterBendRange);
}

void NoteTracker::removeNote (int index) noexcept
{
    // Kept in the order played, so the last note of a channel is the one found last.
    std::move (notes.begin() + index + 1, notes.begin() + numNotes, notes.begin() + index);
    --numNotes;
}

void NoteTracker::noteOnReceived (int channel, int noteNumber, juce::MPEValue velocity) noexcept
{
    // The same key again on the same channel replaces the note that held it.
    for (int i = 0; i < numNotes; ++i)
    {
        if (notes[static_cast<size_t> (i)].midiChannel == channel && notes[static_cast<size_t> (i)].initialNote == noteNumber)
        {
            auto replaced = notes[static_cast<size_t> (i)];
            replaced.keyState = juce::MPENote::off;
            removeNote (i);

            if (listener != nullptr)
                listener->noteReleased (replaced);

            break;
        }
    }

    if (numNotes == capacity)
    {
        auto oldest = notes[0];
        oldest.keyState = juce::MPENote::off;
        removeNote (0);

        if (listener != nullptr)
            listener->noteReleased (oldest);
    }

    juce::MPENote note (channel, noteNumber, velocity,
                        isMasterChannel (channel) ? juce::MPEValue::centreValue() : channelBend[static_cast<size_t> (channel)],
                        juce::MPEValue::minValue(), channelTimbre[static_cast<size_t> (channel)], juce::MPENote::keyDown);
    updateTotalPitchBend (note);
    notes[static_cast<size_t> (numNotes++)] = note;

    if (listener != nullptr)
        listener->noteAdded (note);
}

void NoteTracker::noteOffReceived (int channel, int noteNumber, juce::MPEValue velocity) noexcept
{
    for (int i = numNotes; --i >= 0;)
    {
        auto note = notes[static_cast<size_t> (i)];

        if (note.midiChannel != channel || note.initialNote != noteNumber)
            continue;

        note.keyState = juce::MPENote::off;
        note.noteOffVelocity = velocity;
        removeNote (i);

        if (listener != nullptr)
            listener->noteReleased (note);

        return;
    }
}

template <typename Function>
void NoteTracker::forNotesOf (int channel, bool lastOnly, Function&& function) noexcept
{
    for (int i = numNotes; --i >= 0;)
    {
        auto& note = notes[static_cast<size_t> (i)];

        if (note.midiChannel != channel)
            continue;

        function (note);

        if (lastOnly)
            return;
    }
}

void NoteTracker::pitchBendReceived (int channel, juce::MPEValue value) noexcept
{
    // The zone's master bend moves every note of the zone; a member's bend its last note;
    // in legacy mode a channel's bend moves all of its notes.
    if (isMasterChannel (channel))
    {
        masterBend = value;

        for (int i = 0; i < numNotes; ++i)
        {
            auto& note = notes[static_cast<size_t> (i)];
            updateTotalPitchBend (note);

            if (listener != nullptr)
                listener->notePitchbendChanged (note);
        }

        return;
    }

    channelBend[static_cast<size_t> (channel)] = value;

    forNotesOf (channel, ! legacy, [this, value] (juce::MPENote& note)
    {
        note.pitchbend = value;
        updateTotalPitchBend (note);

        if (listener != nullptr)
            listener->notePitchbendChanged (note);
    });
}

void NoteTracker::pressureReceived (int channel, juce::MPEValue value) noexcept
{
    forNotesOf (channel, ! legacy, [this, value] (juce::MPENote& note)
    {
        note.pressure = value;

        if (listener != nullptr)
            listener->notePressureChanged (note);
    });
}

void NoteTracker::timbreReceived (int channel, juce::MPEValue value) noexcept
{
    channelTimbre[static_cast<size_t> (channel)] = value;

    forNotesOf (channel, ! legacy, [this, value] (juce::MPENote& note)
    {
        note.timbre = value;

        if (listener != nullptr)
            listener->noteTimbreChanged (note);
    });
}

void NoteTracker::allNotesOff (int channel) noexcept
{
    for (int i = numNotes; --i >= 0;)
    {
        auto note = notes[static_cast<size_t> (i)];

        // In a zone its master channel speaks for the whole zone.
        if (note.midiChannel != channel && ! isMasterChannel (channel))
            continue;

        note.keyState = juce::MPENote::off;
        removeNote (i);

        if (listener != nullptr)
            listener->noteReleased (note);
    }
}

} // namespace sampler2
