#include "framework/KeyboardState.h"

namespace velmora
{
namespace
{
constexpr bool isValidNote (int note) noexcept { return note >= 0 && note < KeyboardState::numNotes; }
} // namespace

//==============================================================================
KeyboardState::SoundingNotes::SoundingNotes() noexcept
{
    positions.fill (-1);
}

bool KeyboardState::SoundingNotes::contains (int note) const noexcept
{
    return isValidNote (note) && positions[(size_t) note] >= 0;
}

void KeyboardState::SoundingNotes::insert (int note) noexcept
{
    if (! isValidNote (note) || contains (note))
        return;

    positions[(size_t) note] = (std::int16_t) count;
    notes[(size_t) count] = (std::uint8_t) note;
    ++count;
}

void KeyboardState::SoundingNotes::remove (int note) noexcept
{
    if (! contains (note))
        return;

    // Move the last entry into the gap so the set stays packed.
    const auto gap = (size_t) positions[(size_t) note];
    const auto last = notes[(size_t) (count - 1)];
    notes[gap] = last;
    positions[last] = (std::int16_t) gap;
    positions[(size_t) note] = -1;
    --count;
}

//==============================================================================
KeyboardState::KeyboardState (bool shouldIgnoreSustainPedal)
    : ignoreSustainPedal (shouldIgnoreSustainPedal)
{
}

void KeyboardState::processMidiMessage (const juce::MidiMessage& message) noexcept
{
    // Every message handled here is three bytes long; a shorter one has no data bytes to read.
    if (message.getRawDataSize() < 3)
        return;

    if (message.isSustainPedalOn())
    {
        if (! ignoreSustainPedal)
            sustainDown = true;
    }
    else if (message.isSustainPedalOff())
    {
        if (! ignoreSustainPedal)
            releaseSustainedNotes();
    }
    else if (message.isNoteOn())
    {
        // A message built from raw bytes keeps them unmasked: note and velocity can reach 255.
        const auto note = message.getNoteNumber();

        if (! isValidNote (note))
            return;

        auto& state = noteStates[(size_t) note];
        state = { 2, (float) juce::jmin (127, (int) message.getVelocity()) / 127.0f };
        soundingNotes.insert (note);
        const auto newState = state;
        callListeners ([note, newState] (Listener& l) { l.noteOn (note, newState); });
    }
    else if (message.isNoteOff (true))
    {
        const auto note = message.getNoteNumber();

        if (! isValidNote (note))
            return;

        if (sustainDown)
        {
            // Held by the pedal from now on; a key released without a note-on is held as well,
            // so the next pedal-up reports it.
            noteStates[(size_t) note].pressedState = 1;
            soundingNotes.insert (note);
        }
        else
        {
            releaseNote (note);
        }
    }
    else if (message.isAllNotesOff() || message.isAllSoundOff())
    {
        releaseAllNotes();
    }
}

void KeyboardState::releaseNote (int note) noexcept
{
    jassert (isValidNote (note));

    if (! isValidNote (note))
        return;

    soundingNotes.remove (note);
    noteStates[(size_t) note] = {};
    callListeners ([note] (Listener& l) { l.noteOff (note, {}); });
}

void KeyboardState::releaseSustainedNotes() noexcept
{
    for (int note = 0; note < numNotes; ++note)
        if (noteStates[(size_t) note].pressedState == 1)
            releaseNote (note);

    sustainDown = false;
}

void KeyboardState::releaseAllNotes() noexcept
{
    // Every note is reported, sounding or not, so a listener that missed a note-off recovers.
    for (int note = 0; note < numNotes; ++note)
        releaseNote (note);

    sustainDown = false;
}

//==============================================================================
const KeyboardState::NoteState& KeyboardState::getNoteState (int note) const noexcept
{
    jassert (isValidNote (note));
    return noteStates[(size_t) juce::jlimit (0, numNotes - 1, note)];
}

void KeyboardState::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere (listener);
}

void KeyboardState::removeListener (Listener* listener)
{
    listeners.removeAllInstancesOf (listener);
}

} // namespace velmora
