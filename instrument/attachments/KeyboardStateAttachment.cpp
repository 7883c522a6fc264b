/*
 * Carries notes between the page and the audio thread in both directions, each through its own
 * lock-free queue. Page notes are packed by playNote and stopNote and merged into a block's MIDI
 * by addPageNotes. Block MIDI goes through pushMidi and is replayed by processQueuedMidi into the
 * keyboard state, whose listener calls become page events. Each queue has one producing and one
 * consuming side, which the queue type requires.
 */
#include "instrument/attachments/KeyboardStateAttachment.h"

KeyboardStateAttachment::KeyboardStateAttachment (velmora::UIConnection* connectionToUse, sampler2::Sampler& samplerToUse)
    : velmora::UIAttachment (connectionToUse), sampler (samplerToUse)
{
    keyboardState.addListener (this);
    startTimerHz (timerRateHz);
}

KeyboardStateAttachment::~KeyboardStateAttachment()
{
    // The timer stops first, so no further tick replays MIDI while the object is being taken
    // apart.
    stopTimer();
    keyboardState.removeListener (this);
}

//==============================================================================
void KeyboardStateAttachment::addBindings()
{
    connection->bind ("sampler_noteOn", [this] (const velmora::Value& args)
    {
        // A missing note reads as -1, which playNote ignores.
        playNote (velmora::getArgument (args, 0, -1), velmora::getArgument (args, 1, 0.8f));
        return velmora::Value();
    });

    connection->bind ("sampler_noteOff", [this] (const velmora::Value& args)
    {
        stopNote (velmora::getArgument (args, 0, -1));
        return velmora::Value();
    });
}

namespace
{
// The page plays where the engine listens: the first member channel in MPE mode, else the
// chosen channel (0 meaning every channel).
int getPageChannel (const sampler2::Sampler& sampler)
{
    if (sampler.isMPEEnabled())
        return 2;

    // The setting 0 becomes channel 1, since a message needs a real channel from 1 to 16.
    return juce::jlimit (1, 16, sampler.midiChannel.load());
}

// The message must be at most three bytes, the size of the array; the note-on and note-off
// messages passed here are exactly three. The sample position stays 0.
KeyboardStateAttachment::RawMessage toRawMessage (const juce::MidiMessage& message)
{
    KeyboardStateAttachment::RawMessage raw;
    raw.size = static_cast<juce::uint8> (message.getRawDataSize());
    std::copy (message.getRawData(), message.getRawData() + raw.size, raw.bytes);
    return raw;
}
} // namespace

void KeyboardStateAttachment::playNote (int note, float velocity)
{
    if (note < 0 || note > 127)
        return;

    // The lower limit is 1 because a MIDI note-on with velocity 0 means note-off. The default 0.8
    // gives 101.6, rounded to 102; 0.0 gives 1 and 1.5 gives 127.
    const auto midiVelocity = static_cast<juce::uint8> (juce::jlimit (1, 127, juce::roundToInt (velocity * 127.0f)));
    // Unlike try_enqueue, enqueue may allocate when the queue is full, so this belongs on the
    // message thread and not on the audio thread.
    pageNotes.enqueue (toRawMessage (juce::MidiMessage::noteOn (getPageChannel (sampler), note, midiVelocity)));
}

void KeyboardStateAttachment::stopNote (int note)
{
    if (note < 0 || note > 127)
        return;

    pageNotes.enqueue (toRawMessage (juce::MidiMessage::noteOff (getPageChannel (sampler), note)));
}

void KeyboardStateAttachment::addPageNotes (juce::MidiBuffer& midi, int reservedBytes) noexcept
{
    // Room is checked before a note is taken, so one that does not fit stays queued in order. With
    // 2048 reserved bytes, notes go in while the buffer holds 2032 or fewer.
    while (midi.data.size() + pageNoteBytes <= reservedBytes)
    {
        RawMessage message;

        if (! pageNotes.try_dequeue (message))
            return;

        midi.addEvent (message.bytes, message.size, 0);
    }
}

//==============================================================================
void KeyboardStateAttachment::pushMidi (const juce::MidiBuffer& midi) noexcept
{
    for (const auto metadata : midi)
    {
        // This check must come before the copy below, which writes into a three-byte array.
        if (metadata.numBytes <= 0 || metadata.numBytes > 3)
            continue;

        RawMessage message;
        message.size = static_cast<juce::uint8> (metadata.numBytes);
        message.samplePosition = metadata.samplePosition;
        std::copy (metadata.data, metadata.data + metadata.numBytes, message.bytes);

        // try_enqueue never allocates: a full queue drops the message for the display only.
        queue.try_enqueue (message);
    }
}

void KeyboardStateAttachment::processQueuedMidi()
{
    RawMessage message;
    bool any = false;

    while (queue.try_dequeue (message))
    {
        any = true;
        keyboardState.processMidiMessage (juce::MidiMessage (message.bytes, message.size, message.samplePosition));
    }

    // One picture is sent however many messages were replayed, and also when they changed no key,
    // such as a controller move. An idle tick sends nothing.
    if (any)
        connection->eventCallback ("window.ui.notesChanged", { makeKeyArray() });
}

void KeyboardStateAttachment::timerCallback()
{
    processQueuedMidi();
}

//==============================================================================
velmora::Value KeyboardStateAttachment::makeNoteState (const velmora::KeyboardState::NoteState& state) const
{
    // The curves are chained: the sampler's curve shapes the played velocity, then the mapping's
    // curve shapes that result. Without a mapping curve, "preSamplerVelocity" and "velocity" are
    // equal.
    const auto preSampler = sampler.getVelocityCurve()->getValue (state.velocity);
    const auto mappingCurve = sampler.getMappingManager().getState (false).velocityCurve;
    const auto velocity = mappingCurve != nullptr ? mappingCurve->getValue (preSampler) : preSampler;

    return { { "pressedState", state.pressedState },
             { "initialVelocity", state.velocity },
             { "preSamplerVelocity", preSampler },
             { "velocity", velocity } };
}

velmora::Value KeyboardStateAttachment::makeKeyArray() const
{
    auto keys = velmora::Value::array();
    const auto& states = keyboardState.getNoteStates();

    // Only keys that are not free are listed, so a key's absence means it is free and an empty
    // array means that all are.
    for (int note = 0; note < velmora::KeyboardState::numNotes; ++note)
        if (const auto& state = states[static_cast<size_t> (note)]; state.pressedState != 0)
            keys.push_back ({ { "note", note }, { "state", makeNoteState (state) } });

    return keys;
}

void KeyboardStateAttachment::noteOn (int note, velmora::KeyboardState::NoteState state)
{
    connection->eventCallback ("window.ui.noteOn", { velmora::Value (note), makeNoteState (state) });
}

void KeyboardStateAttachment::noteOff (int note, velmora::KeyboardState::NoteState state)
{
    connection->eventCallback ("window.ui.noteOff", { velmora::Value (note), makeNoteState (state) });
}
