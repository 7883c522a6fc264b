/*
 * Feeds hand-made MIDI to a KeyboardStateAttachment and checks what it tells the page, using a
 * FakeConnection that records the events. MIDI is first queued with pushMidi; a later
 * processQueuedMidi turns the queue into noteOn, noteOff and notesChanged events. The tests read
 * either the single note events or the key list of the last notesChanged, and one test checks the
 * queuing step alone for allocations.
 */
#include "instrument/attachments/KeyboardStateAttachment.h"

#include "support/FakeConnection.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
class KeyboardStateAttachmentTest : public ::testing::Test
{
protected:
    // Gives the messages positions 0, 1, 2 and so on, so the buffer keeps the order of the list.
    // It only queues: a test must call processQueuedMidi before it looks for events.
    void send (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer midi;
        int position = 0;

        for (const auto& m : messages)
            midi.addEvent (m, position++);

        attachment.pushMidi (midi);
    }

    /** The notes of the last notesChanged event with their pressed states. */
    std::map<int, int> lastKeys() const
    {
        std::map<int, int> keys;
        const auto events = connection.getEvents ("window.ui.notesChanged");

        // An empty map means either that no event has come yet or that the last one listed no
        // keys.
        if (! events.empty())
            for (const auto& key : events.back().args.at (0))
                keys[key["note"].get<int>()] = key["state"]["pressedState"].get<int>();

        return keys;
    }

    velmora::test::FakeConnection connection;
    sampler2::Sampler sampler { false };
    // Declared last because it is built from the connection and the sampler, and so is destroyed
    // before them.
    KeyboardStateAttachment attachment { &connection, sampler };
};

TEST_F (KeyboardStateAttachmentTest, ReportsKeysWithTheirVelocities)
{
    send ({ juce::MidiMessage::noteOn (1, 127, static_cast<juce::uint8> (127)) });
    attachment.processQueuedMidi();

    const auto on = connection.getEvents ("window.ui.noteOn");
    ASSERT_EQ (on.size(), 1u);
    EXPECT_EQ (on[0].args.at (0), 127);
    // State 2 is a key held down; the pedal test below sees 1 for a key that is released but still
    // sustained.
    EXPECT_EQ (on[0].args.at (1)["pressedState"], 2);
    EXPECT_FLOAT_EQ (on[0].args.at (1)["initialVelocity"].get<float>(), 1.0f);
    EXPECT_TRUE (on[0].args.at (1).contains ("preSamplerVelocity"));
    EXPECT_TRUE (on[0].args.at (1).contains ("velocity"));
    EXPECT_EQ (lastKeys(), (std::map<int, int> { { 127, 2 } }));

    // A tick without MIDI sends nothing.
    connection.clearEvents();
    attachment.processQueuedMidi();
    EXPECT_TRUE (connection.getAllEvents().empty());
}

TEST_F (KeyboardStateAttachmentTest, TheSustainPedalHoldsReleasedKeys)
{
    send ({ juce::MidiMessage::controllerEvent (1, 64, 127), juce::MidiMessage::noteOn (1, 60, 0.5f),
            juce::MidiMessage::noteOff (1, 60) });
    attachment.processQueuedMidi();
    EXPECT_TRUE (connection.getEvents ("window.ui.noteOff").empty());
    EXPECT_EQ (lastKeys(), (std::map<int, int> { { 60, 1 } }));

    send ({ juce::MidiMessage::controllerEvent (1, 64, 0) });
    attachment.processQueuedMidi();
    ASSERT_EQ (connection.getEvents ("window.ui.noteOff").size(), 1u);
    EXPECT_EQ (connection.getEvents ("window.ui.noteOff")[0].args.at (0), 60);
    EXPECT_TRUE (lastKeys().empty());
}

TEST_F (KeyboardStateAttachmentTest, EveryMessageOfABusyTickIsShown)
{
    // Far more than a block carries: each of them reaches the display.
    juce::MidiBuffer midi;

    for (int i = 0; i < 1500; ++i)
    {
        // Pair i sits at positions 2i and 2i + 1, so the last pair takes 2998 and 2999 and the
        // closing note at 4000 follows them all. That makes 1500 + 1 note-ons, with only key 42
        // left down.
        midi.addEvent (juce::MidiMessage::noteOn (1, i % 128, 0.8f), 2 * i);
        midi.addEvent (juce::MidiMessage::noteOff (1, i % 128), 2 * i + 1);
    }

    midi.addEvent (juce::MidiMessage::noteOn (1, 42, 0.8f), 4000);
    attachment.pushMidi (midi);
    attachment.processQueuedMidi();

    EXPECT_EQ (connection.getEvents ("window.ui.noteOn").size(), 1501u);
    EXPECT_EQ (lastKeys(), (std::map<int, int> { { 42, 2 } }));
}

TEST_F (KeyboardStateAttachmentTest, QueuingMidiAllocatesNothing)
{
    juce::MidiBuffer midi;

    for (int i = 0; i < 64; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, i, 0.8f), i);

    const std::vector<juce::uint8> sysex (300, 0x11);
    midi.addEvent (juce::MidiMessage::createSysExMessage (sysex.data(), static_cast<int> (sysex.size())), 70);

    // Counting starts after the buffer and the 300-byte SysEx are built, so their own allocations
    // stay out of the result.
    velmora::test::ScopedAllocationCounter counter;
    attachment.pushMidi (midi);
    EXPECT_EQ (counter.getCount(), 0);
}

} // namespace
