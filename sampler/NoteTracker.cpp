#include "sampler/NoteTracker.h"

namespace sampler2
{
namespace
{
    bool isKeyDown (juce::MPENote::KeyState state) noexcept
    {
        return state == juce::MPENote::keyDown || state == juce::MPENote::keyDownAndSustained;
    }

    // The note-off velocity of a key that goes up without a note-off of its own.
    const auto impliedReleaseVelocity = juce::MPEValue::from7BitInt (64);
}

void NoteTracker::setLegacyLayout (int first, int last, int pitchBendRange) noexcept
{
    enterMode (true);
    firstChannel = juce::jlimit (1, 16, first);
    lastChannel = juce::jlimit (firstChannel, 16, last);
    legacyBendRange = pitchBendRange;

    // Channels left out are not followed from now on: their wheels may move meanwhile, so one
    // that comes back starts from the centre.
    for (int channel = 1; channel <= 16; ++channel)
    {
        if (! acceptsChannel (channel))
        {
            channelBend[static_cast<size_t> (channel)] = juce::MPEValue::centreValue();
            channelTimbre[static_cast<size_t> (channel)] = juce::MPEValue::centreValue();
        }
    }
}

void NoteTracker::setLowerZoneLayout (int perNotePitchBendRange, int masterPitchBendRange) noexcept
{
    enterMode (false);
    firstChannel = 1;
    lastChannel = 16;
    perNoteBendRange = perNotePitchBendRange;
    masterBendRange = masterPitchBendRange;
}

void NoteTracker::enterMode (bool legacyLayout) noexcept
{
    numNotes = 0;

    // A wheel held while a range or the channel changes is still where the player holds it: the
    // next notes take it, with the new range. The other mode reads the channels differently.
    if (legacyLayout == legacy)
        return;

    legacy = legacyLayout;
    channelBend.fill (juce::MPEValue::centreValue());
    channelTimbre.fill (juce::MPEValue::centreValue());
    masterBend = juce::MPEValue::centreValue();
}

bool NoteTracker::acceptsChannel (int channel) const noexcept
{
    return channel >= firstChannel && channel <= lastChannel;
}

bool NoteTracker::concerns (int messageChannel, int noteChannel) const noexcept
{
    // In a zone its master channel speaks for the whole zone.
    return noteChannel == messageChannel || isMasterChannel (messageChannel);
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
            noteOffReceived (channel, message.getNoteNumber(), impliedReleaseVelocity);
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
    else if (message.isAllNotesOff())
    {
        allNotesOff (channel);
    }
    else if (message.isAllSoundOff())
    {
        allSoundOff (channel);
    }
    else if (message.isResetAllControllers())
    {
        resetControllers (channel);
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

void NoteTracker::keyUp (int index, juce::MPEValue velocity) noexcept
{
    auto& entry = notes[static_cast<size_t> (index)];
    entry.note.noteOffVelocity = velocity;

    if (sustainDown || entry.heldBySostenuto)
    {
        entry.note.keyState = juce::MPENote::sustained;

        if (listener != nullptr)
            listener->noteKeyStateChanged (entry.note);

        return;
    }

    auto released = entry.note;
    released.keyState = juce::MPENote::off;
    removeNote (index);

    if (listener != nullptr)
        listener->noteReleased (released);
}

void NoteTracker::noteOnReceived (int channel, int noteNumber, juce::MPEValue velocity) noexcept
{
    // The same key struck again while down: the first note's key went up. A note only a pedal
    // holds keeps ringing beside the new one.
    for (int i = 0; i < numNotes; ++i)
    {
        const auto& held = notes[static_cast<size_t> (i)].note;

        if (held.midiChannel == channel && held.initialNote == noteNumber && isKeyDown (held.keyState))
        {
            keyUp (i, impliedReleaseVelocity);
            break;
        }
    }

    if (numNotes == capacity)
    {
        // Pedalled passages fill the table with notes whose keys are up: those go first.
        int index = 0;

        for (int i = 0; i < numNotes; ++i)
        {
            if (! isKeyDown (notes[static_cast<size_t> (i)].note.keyState))
            {
                index = i;
                break;
            }
        }

        auto oldest = notes[static_cast<size_t> (index)].note;
        oldest.keyState = juce::MPENote::off;
        removeNote (index);

        if (listener != nullptr)
            listener->noteReleased (oldest);
    }

    juce::MPENote note (channel, noteNumber, velocity,
                        isMasterChannel (channel) ? juce::MPEValue::centreValue() : channelBend[static_cast<size_t> (channel)],
                        juce::MPEValue::minValue(), channelTimbre[static_cast<size_t> (channel)],
                        sustainDown ? juce::MPENote::keyDownAndSustained : juce::MPENote::keyDown);
    // MPENote's own id is made of the channel and key alone: a key struck again while a pedal
    // holds its first note would share that note's id, and its release would end both.
    note.noteID = nextNoteID++;
    updateTotalPitchBend (note);
    notes[static_cast<size_t> (numNotes++)] = { note, false };

    if (listener != nullptr)
        listener->noteAdded (note);
}

void NoteTracker::noteOffReceived (int channel, int noteNumber, juce::MPEValue velocity) noexcept
{
    for (int i = numNotes; --i >= 0;)
    {
        const auto& note = notes[static_cast<size_t> (i)].note;

        if (note.midiChannel == channel && note.initialNote == noteNumber && isKeyDown (note.keyState))
        {
            keyUp (i, velocity);
            return;
        }
    }
}

template <typename Function>
void NoteTracker::forNotesOf (int channel, bool lastOnly, Function&& function) noexcept
{
    for (int i = numNotes; --i >= 0;)
    {
        auto& note = notes[static_cast<size_t> (i)].note;

        // The last note is the last one whose key is down: a member channel's expression after
        // its key went up belongs to the next note on it (an MPE controller resets the bend
        // there before that note), not to one the pedal still holds.
        if (note.midiChannel != channel || (lastOnly && ! isKeyDown (note.keyState)))
            continue;

        function (note);

        if (lastOnly)
            return;
    }
}

void NoteTracker::pitchBendReceived (int channel, juce::MPEValue value) noexcept
{
    // The zone's master bend moves every note of the zone; a member's bend its last note whose
    // key is down; in legacy mode a channel's bend moves all of its notes, those a pedal holds too.
    if (isMasterChannel (channel))
    {
        masterBend = value;

        for (int i = 0; i < numNotes; ++i)
        {
            auto& note = notes[static_cast<size_t> (i)].note;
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

//==============================================================================
void NoteTracker::allNotesOff (int channel) noexcept
{
    // Every key goes up; the pedals still hold what they hold.
    for (int i = numNotes; --i >= 0;)
    {
        const auto& note = notes[static_cast<size_t> (i)].note;

        if (concerns (channel, note.midiChannel) && isKeyDown (note.keyState))
            keyUp (i, impliedReleaseVelocity);
    }
}

void NoteTracker::allSoundOff (int channel) noexcept
{
    // The engine silences the sound itself: the notes are forgotten without a release, which
    // would start note-off sounds.
    int kept = 0;

    for (int i = 0; i < numNotes; ++i)
        if (! concerns (channel, notes[static_cast<size_t> (i)].note.midiChannel))
            notes[static_cast<size_t> (kept++)] = notes[static_cast<size_t> (i)];

    numNotes = kept;
}

void NoteTracker::resetControllers (int channel) noexcept
{
    const auto centre = juce::MPEValue::centreValue();

    if (isMasterChannel (channel))
    {
        masterBend = centre;
        channelBend.fill (centre);
        channelTimbre.fill (centre);
    }
    else
    {
        channelBend[static_cast<size_t> (channel)] = centre;
        channelTimbre[static_cast<size_t> (channel)] = centre;
    }

    for (int i = 0; i < numNotes; ++i)
    {
        auto& note = notes[static_cast<size_t> (i)].note;

        if (! concerns (channel, note.midiChannel))
            continue;

        note.pitchbend = centre;
        note.pressure = juce::MPEValue::minValue();
        note.timbre = centre;
        updateTotalPitchBend (note);

        if (listener != nullptr)
        {
            listener->notePitchbendChanged (note);
            listener->notePressureChanged (note);
            listener->noteTimbreChanged (note);
        }
    }
}

//==============================================================================
void NoteTracker::setSustainPedal (bool isDown) noexcept
{
    if (isDown == sustainDown)
        return;

    sustainDown = isDown;

    if (! isDown)
    {
        pedalLifted();
        return;
    }

    for (int i = 0; i < numNotes; ++i)
    {
        auto& note = notes[static_cast<size_t> (i)].note;

        if (note.keyState == juce::MPENote::keyDown)
        {
            note.keyState = juce::MPENote::keyDownAndSustained;

            if (listener != nullptr)
                listener->noteKeyStateChanged (note);
        }
    }
}

void NoteTracker::setSostenutoPedal (bool isDown) noexcept
{
    if (isDown == sostenutoDown)
        return;

    sostenutoDown = isDown;

    for (int i = 0; i < numNotes; ++i)
    {
        auto& entry = notes[static_cast<size_t> (i)];

        // Only what is down at the press is captured; later notes are the sustain pedal's.
        entry.heldBySostenuto = isDown && isKeyDown (entry.note.keyState);

        if (isDown && entry.note.keyState == juce::MPENote::keyDown)
        {
            entry.note.keyState = juce::MPENote::keyDownAndSustained;

            if (listener != nullptr)
                listener->noteKeyStateChanged (entry.note);
        }
    }

    if (! isDown)
        pedalLifted();
}

void NoteTracker::pedalLifted() noexcept
{
    // One pass that keeps the order: a pedal can let a whole table of notes go at once.
    int kept = 0;

    for (int i = 0; i < numNotes; ++i)
    {
        auto entry = notes[static_cast<size_t> (i)];
        const auto held = sustainDown || entry.heldBySostenuto;

        if (! held && entry.note.keyState == juce::MPENote::sustained)
        {
            entry.note.keyState = juce::MPENote::off;

            if (listener != nullptr)
                listener->noteReleased (entry.note);

            continue;
        }

        if (! held && entry.note.keyState == juce::MPENote::keyDownAndSustained)
        {
            entry.note.keyState = juce::MPENote::keyDown;

            if (listener != nullptr)
                listener->noteKeyStateChanged (entry.note);
        }

        notes[static_cast<size_t> (kept++)] = entry;
    }

    numNotes = kept;
}

} // namespace sampler2
