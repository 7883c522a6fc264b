/*
 * Feeds MIDI messages to a KeyboardState and checks what it reports: listener calls, the per-note
 * table, the set of sounding notes and the sustain flag. The main test runs tables of steps
 * against one state per sequence, so each step starts from what the previous ones left behind. The
 * remaining tests cover listeners that are added twice or removed during a callback, raw messages
 * with note or velocity bytes outside the MIDI range, and heap allocation while messages are
 * processed. Expected values come from small helpers that build calls, messages and note states.
 */
#include "framework/KeyboardState.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

namespace velmora
{
// Lets failed comparisons print the state.
inline void PrintTo (const KeyboardState::NoteState& s, std::ostream* os)
{
    *os << "{" << s.pressedState << ", " << s.velocity << "}";
}
} // namespace velmora

namespace
{
using velmora::KeyboardState;
using NoteState = KeyboardState::NoteState;

//==============================================================================
struct Call
{
    bool isNoteOn;
    int note;
    NoteState state;

    bool operator== (const Call& other) const
    {
        return isNoteOn == other.isNoteOn && note == other.note && state == other.state;
    }
};

// Sits in the same namespace as Call because GoogleTest finds PrintTo by argument-dependent
// lookup; placed elsewhere it would not be used for failed comparisons.
void PrintTo (const Call& c, std::ostream* os)
{
    *os << (c.isNoteOn ? "noteOn (" : "noteOff (") << c.note << ", {" << c.state.pressedState
        << ", " << c.state.velocity << "})";
}

// Divides exactly as pressed() and held() do, so the call and the table entry for one note-on
// expect the same float, for example 100 / 127 in both.
Call on (int note, int velocity) { return { true, note, { 2, (float) velocity / 127.0f } }; }
// A release is expected to carry the default NoteState, neither the velocity the note had nor the
// release velocity of 64 that the noteOff helper sends.
Call off (int note) { return { false, note, {} }; }

std::vector<Call> offForEveryNote()
{
    std::vector<Call> calls;

    for (int note = 0; note < KeyboardState::numNotes; ++note)
        calls.push_back (off (note));

    return calls;
}

struct RecordingListener : public KeyboardState::Listener
{
    void noteOn (int note, NoteState state) override { calls.push_back ({ true, note, state }); }
    void noteOff (int note, NoteState state) override { calls.push_back ({ false, note, state }); }

    std::vector<Call> calls;
};

//==============================================================================
juce::MidiMessage noteOn (int note, int velocity, int channel = 1)
{
    return juce::MidiMessage::noteOn (channel, note, (juce::uint8) velocity);
}

juce::MidiMessage noteOff (int note, int channel = 1)
{
    return juce::MidiMessage::noteOff (channel, note, (juce::uint8) 64);
}

// Controller 64 is the MIDI sustain pedal. The steps expect values from 64 up to count as down and
// values up to 63 as up.
juce::MidiMessage pedal (int value, int channel = 1)
{
    return juce::MidiMessage::controllerEvent (channel, 64, value);
}

// One message and the complete state expected after it. A note missing from the map is checked as
// off, so leaving an entry out is an assertion too, not a gap.
struct Step
{
    juce::MidiMessage message;
    std::vector<Call> calls;                // expected listener calls, in order
    std::map<int, NoteState> notes;         // every note not off afterwards
    bool sustainDown;
};

struct Sequence
{
    const char* name;
    bool ignoreSustainPedal;
    std::vector<Step> steps;
};

// velocity as stored: v / 127
NoteState pressed (int v) { return { 2, (float) v / 127.0f }; }
// State 1 is a key that has been let go while the pedal keeps it sounding; it retains the velocity
// of its note-on.
NoteState held (int v) { return { 1, (float) v / 127.0f }; }

//==============================================================================
TEST (KeyboardState, MidiSequencesDriveTheTableAndTheListener)
{
    // With the pedal down a release changes the table but calls no listener; the call comes when
    // the pedal goes up. In the second sequence notes 60 and 72 become held, 60 is struck again
    // and returns to pressed, and 70 is held at velocity 0 because it was never on. Lifting the
    // pedal with value 63 therefore reports 70 and 72 only. That message is on channel 9 while the
    // notes came on channel 1, so channels share one table and one pedal.
    const Sequence sequences[] = {
        { "note on and off, on any channel", false, {
            { noteOn (60, 100),              { on (60, 100) },              { { 60, pressed (100) } },                         false },
            { noteOn (64, 1, 16),            { on (64, 1) },                { { 60, pressed (100) }, { 64, pressed (1) } },    false },
            { noteOn (60, 20),               { on (60, 20) },               { { 60, pressed (20) }, { 64, pressed (1) } },     false },   // retrigger
            { noteOff (60, 5),               { off (60) },                  { { 64, pressed (1) } },                           false },
            { noteOn (64, 0, 16),            { off (64) },                  {},                                                false },   // velocity 0 is a note-off
            { noteOff (61),                  { off (61) },                  {},                                                false },   // never on: still reported
            { juce::MidiMessage::pitchWheel (1, 9000),              {},     {},                                                false },
            { juce::MidiMessage::controllerEvent (1, 1, 127),       {},     {},                                                false },
        } },

        { "sustain pedal holds released keys", false, {
            { noteOn (60, 127),              { on (60, 127) },              { { 60, pressed (127) } },                         false },
            { noteOn (62, 50),               { on (62, 50) },               { { 60, pressed (127) }, { 62, pressed (50) } },   false },
            { pedal (64),                    {},                            { { 60, pressed (127) }, { 62, pressed (50) } },   true },
            { noteOff (60),                  {},                            { { 60, held (127) }, { 62, pressed (50) } },      true },
            { noteOff (70),                  {},                            { { 60, held (127) }, { 62, pressed (50) }, { 70, { 1, 0.0f } } }, true },
            { noteOn (72, 90),               { on (72, 90) },               { { 60, held (127) }, { 62, pressed (50) }, { 70, { 1, 0.0f } }, { 72, pressed (90) } }, true },
            { noteOn (72, 0),                {},                            { { 60, held (127) }, { 62, pressed (50) }, { 70, { 1, 0.0f } }, { 72, held (90) } }, true },
            { noteOn (60, 30),               { on (60, 30) },               { { 60, pressed (30) }, { 62, pressed (50) }, { 70, { 1, 0.0f } }, { 72, held (90) } }, true },   // held -> pressed
            { pedal (127),                   {},                            { { 60, pressed (30) }, { 62, pressed (50) }, { 70, { 1, 0.0f } }, { 72, held (90) } }, true },
            { pedal (63, 9),                 { off (70), off (72) },        { { 60, pressed (30) }, { 62, pressed (50) } },    false },   // ascending, pressed keys stay
            { noteOff (62),                  { off (62) },                  { { 60, pressed (30) } },                          false },
            { pedal (0),                     {},                            { { 60, pressed (30) } },                          false },
        } },

        { "all notes off and all sound off release every note and the pedal", false, {
            { juce::MidiMessage::allNotesOff (1),                   offForEveryNote(), {},                                     false },
            { noteOn (10, 10),               { on (10, 10) },               { { 10, pressed (10) } },                          false },
            { pedal (100),                   {},                            { { 10, pressed (10) } },                          true },
            { noteOff (10),                  {},                            { { 10, held (10) } },                             true },
            { juce::MidiMessage::allSoundOff (3),                   offForEveryNote(), {},                                     false },
            { noteOn (20, 20),               { on (20, 20) },               { { 20, pressed (20) } },                          false },
            { pedal (64),                    {},                            { { 20, pressed (20) } },                          true },
            { juce::MidiMessage::allNotesOff (16),                  offForEveryNote(), {},                                     false },
            { noteOff (20),                  { off (20) },                  {},                                                false },   // pedal was cleared
        } },

        { "ignoring the pedal releases at once", true, {
            { noteOn (60, 127),              { on (60, 127) },              { { 60, pressed (127) } },                         false },
            { pedal (127),                   {},                            { { 60, pressed (127) } },                         false },
            { noteOff (60),                  { off (60) },                  {},                                                false },
            { noteOn (61, 64),               { on (61, 64) },               { { 61, pressed (64) } },                          false },
            { pedal (0),                     {},                            { { 61, pressed (64) } },                          false },
            { juce::MidiMessage::allSoundOff (1),                   offForEveryNote(), {},                                     false },
        } },
    };

    for (const auto& sequence : sequences)
    {
        SCOPED_TRACE (sequence.name);

        KeyboardState state (sequence.ignoreSustainPedal);
        RecordingListener listener;
        state.addListener (&listener);

        for (size_t i = 0; i < sequence.steps.size(); ++i)
        {
            const auto& step = sequence.steps[i];
            SCOPED_TRACE ("step " + std::to_string (i) + ": " + step.message.getDescription().toStdString());

            // Cleared before each message so the comparison below sees this step's calls alone.
            listener.calls.clear();
            state.processMidiMessage (step.message);

            EXPECT_EQ (listener.calls, step.calls);
            EXPECT_EQ (state.isSustainDown(), step.sustainDown);

            // Copied and sorted because the iteration order of the set is not part of what is
            // checked; the list built in the loop below is ascending.
            std::vector<int> expectedSounding, sounding (state.getSoundingNotes().begin(),
                                                         state.getSoundingNotes().end());
            std::sort (sounding.begin(), sounding.end());

            for (int note = 0; note < KeyboardState::numNotes; ++note)
            {
                const auto expected = step.notes.count (note) != 0 ? step.notes.at (note) : NoteState {};
                EXPECT_EQ (state.getNoteState (note), expected) << "note " << note;
                // The table and the set are two views of the same notes, so held notes must be in
                // the set as well as pressed ones.
                EXPECT_EQ (state.getSoundingNotes().contains (note), expected.pressedState != 0) << "note " << note;

                if (expected.pressedState != 0)
                    expectedSounding.push_back (note);
            }

            EXPECT_EQ (sounding, expectedSounding);
            EXPECT_EQ (state.getSoundingNotes().size(), (int) expectedSounding.size());
        }
    }
}

//==============================================================================
TEST (KeyboardState, ListenersAreAddedOnceAndCanRemoveThemselvesDuringACall)
{
    struct RemovingListener : public KeyboardState::Listener
    {
        // Removes itself while the state is still reporting releases, which must neither cut off
        // the listener added after it nor call this one again.
        void noteOff (int, NoteState) override
        {
            ++offCalls;
            owner->removeListener (this);
        }

        // Must be set before the listener can be called, since noteOff dereferences it without a
        // check.
        KeyboardState* owner = nullptr;
        int offCalls = 0;
    };

    KeyboardState state (false);
    RecordingListener first, last;
    RemovingListener removing;
    removing.owner = &state;

    state.addListener (&first);
    // The second add and the null below must be ignored: a double registration would give first
    // 256 calls instead of 128.
    state.addListener (&first);
    state.addListener (nullptr);
    state.addListener (&removing);
    state.addListener (&last);

    // Reports 128 releases for one message, so the removal happens on the first of them with 127
    // notes still to go.
    state.processMidiMessage (juce::MidiMessage::allNotesOff (1));

    EXPECT_EQ (removing.offCalls, 1);
    EXPECT_EQ (first.calls, offForEveryNote());
    EXPECT_EQ (last.calls, offForEveryNote());

    state.removeListener (&first);
    last.calls.clear();
    state.processMidiMessage (noteOn (5, 127));

    EXPECT_EQ (first.calls, offForEveryNote());
    EXPECT_EQ (last.calls, std::vector<Call> { on (5, 127) });
}

//==============================================================================
juce::MidiMessage rawMessage (std::initializer_list<juce::uint8> bytes)
{
    return juce::MidiMessage (bytes.begin(), (int) bytes.size());
}

TEST (KeyboardState, RawNoteBytesOutsideTheTableChangeNothing)
{
    // A MidiMessage built from raw bytes keeps them unmasked, so note numbers reach 255; a
    // truncated note message has no note byte at all.
    EXPECT_EQ (rawMessage ({ 0x90, 200, 100 }).getNoteNumber(), 200);

    // Covers several routes into the table: note-ons above 127, a note-off (0x80), a note-on with
    // velocity 0 that acts as a release, a lone status byte, and note 60 with its velocity
    // missing. The last one names a valid note and must still be ignored, since the message is
    // incomplete.
    const std::vector<juce::MidiMessage> outOfRange = {
        rawMessage ({ 0x90, 128, 100 }),
        rawMessage ({ 0x90, 144, 127 }),    // would land on the sounding set's positions
        rawMessage ({ 0x9f, 176, 1 }),      // ... on its count
        rawMessage ({ 0x90, 255, 64 }),     // ... past the object
        rawMessage ({ 0x80, 200, 0 }),
        rawMessage ({ 0x90, 130, 0 }),
        rawMessage ({ 0x90 }),
        rawMessage ({ 0x90, 60 }),
    };

    // With the pedal down a release marks a note as held rather than off, so the bad note numbers
    // are tried against both kinds of release.
    for (const bool pedalDown : { false, true })
    {
        SCOPED_TRACE (pedalDown ? "pedal down" : "pedal up");

        // Guard bytes right behind the state catch a write past its table.
        struct Guarded
        {
            // Must stay the first member: members are laid out in declaration order, so the guard
            // lies behind the state only if it is declared second.
            KeyboardState state { false };
            std::array<juce::uint8, 2048> guard {};
        };

        auto guarded = std::make_unique<Guarded>();
        auto& state = guarded->state;
        RecordingListener listener;
        state.addListener (&listener);
        state.processMidiMessage (noteOn (5, 50));
        state.processMidiMessage (pedal (pedalDown ? 127 : 0));
        listener.calls.clear();

        for (const auto& message : outOfRange)
            state.processMidiMessage (message);

        EXPECT_TRUE (listener.calls.empty());
        EXPECT_EQ (state.isSustainDown(), pedalDown);
        // The guard bytes started at zero, so a full count of zeros means that no non-zero value
        // was written there.
        EXPECT_EQ (std::count (guarded->guard.begin(), guarded->guard.end(), 0), (long) guarded->guard.size());
        EXPECT_EQ (std::vector<int> (state.getSoundingNotes().begin(), state.getSoundingNotes().end()), std::vector<int> { 5 });

        for (int note = 0; note < KeyboardState::numNotes; ++note)
        {
            EXPECT_EQ (state.getNoteState (note), note == 5 ? pressed (50) : NoteState {}) << "note " << note;
            EXPECT_EQ (state.getSoundingNotes().contains (note), note == 5) << "note " << note;
        }
    }
}

// Unclamped, 255 / 127 would store about 2.008; the expected entry is that of velocity 127,
// exactly 1.0.
TEST (KeyboardState, RawVelocitiesAboveTheRangeCountAsFull)
{
    KeyboardState state (false);
    state.processMidiMessage (rawMessage ({ 0x90, 60, 255 }));
    EXPECT_EQ (state.getNoteState (60), pressed (127));
}

//==============================================================================
TEST (KeyboardState, MidiHandlingDoesNotAllocate)
{
    // Only bumps integers, because an allocation made by the listener, such as a growing vector,
    // would be counted against KeyboardState.
    struct CountingListener : public KeyboardState::Listener
    {
        void noteOn (int, NoteState) override { ++ons; }
        void noteOff (int, NoteState) override { ++offs; }
        int ons = 0, offs = 0;
    };

    KeyboardState state (false);
    CountingListener listener;
    state.addListener (&listener);

    // Every note pressed, held and released, in an order that reshuffles the sounding set.
    std::vector<juce::MidiMessage> messages;

    // The velocity runs from 1 to 127 and wraps to 1 for note 127; it is never 0, which would turn
    // the note-on into a release.
    for (int note = 0; note < KeyboardState::numNotes; ++note)
        messages.push_back (noteOn (note, 1 + note % 127));

    messages.push_back (pedal (127));

    for (int note = 0; note < KeyboardState::numNotes; note += 2)
        messages.push_back (noteOff (note));

    // Velocity 0 releases the notes downwards and on another channel. The even ones are already
    // held, so they get a second release.
    for (int note = KeyboardState::numNotes; --note >= 0;)
        messages.push_back (noteOn (note, 0, 2));

    messages.push_back (pedal (0));

    for (int note = 0; note < KeyboardState::numNotes; note += 3)
        messages.push_back (noteOn (note, 99));

    messages.push_back (juce::MidiMessage::allSoundOff (1));

    // Messages and listener are set up before the counter starts, and the count is read before it
    // ends, so only the processing and releaseNote are measured.
    long allocations = 0;
    {
        const velmora::test::ScopedAllocationCounter counter;

        for (const auto& m : messages)
            state.processMidiMessage (m);

        // Note 42 is already off after all sound off, yet a direct release is still reported,
        // which is the extra 1 in the count below.
        state.releaseNote (42);
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0);
    // 43 is the number of multiples of 3 from 0 to 126, the notes struck again after the pedal
    // went up.
    EXPECT_EQ (listener.ons, 128 + 43);
    // Pedal up and all sound off report 128 releases each; the releases made while the pedal was
    // down are not reported on their own.
    EXPECT_EQ (listener.offs, 128 + 128 + 1);
    EXPECT_TRUE (state.getSoundingNotes().isEmpty());
}

} // namespace
