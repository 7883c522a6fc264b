/*
 * Feeds MIDI messages to a NoteTracker and compares the note events it reports, in exact order,
 * with lists of short strings. A Recorder registered as listener turns each callback into a string
 * such as "on 1:60", channel before note, and keeps the last bend it saw. The tracker must have
 * its listener and its layout before the first message, and each test sets them in that order. One
 * test runs independent message lists, one walks a single tracker through pedal steps that build
 * on each other, and one overfills the note table.
 */
#include "sampler/NoteTracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using namespace sampler2;

struct Recorder : juce::MPEInstrument::Listener
{
    // Each callback gets its own word, so a test sees which kind of change was reported and not
    // only that something changed.
    void noteAdded (juce::MPENote n) override              { add ("on", n); }
    void noteReleased (juce::MPENote n) override           { add ("off", n); }
    void notePitchbendChanged (juce::MPENote n) override   { add ("bend", n); }
    void notePressureChanged (juce::MPENote n) override    { add ("pressure", n); }
    void noteTimbreChanged (juce::MPENote n) override      { add ("timbre", n); }

    void noteKeyStateChanged (juce::MPENote n) override
    {
        // Indexed by the numeric value of JUCE's key state: 0 off, 1 key down, 2 sustained by a
        // pedal, 3 both. The order of the words must follow that enum.
        const char* names[] = { "off", "down", "held", "down+held" };
        add (names[n.keyState], n);
    }

    void add (const char* what, const juce::MPENote& n)
    {
        // The initial note is the key that was struck, so the text stays the same when a bend
        // moves the pitch.
        events.push_back (std::string (what) + " " + std::to_string (n.midiChannel) + ":" + std::to_string (n.initialNote));
        // Taken on each event, not only on bends, so a note-on also shows the bend the note starts
        // with.
        lastBend = static_cast<float> (n.totalPitchbendInSemitones);
    }

    std::vector<std::string> events;
    float lastBend = 0.0f;
};

using Messages = std::vector<juce::MidiMessage>;

TEST (NoteTracker, TurnsMidiIntoNoteEvents)
{
    // A legacy row uses the channel range and a bend range of 2 semitones. An MPE row gets a lower
    // zone and ignores the two channel fields.
    struct Case
    {
        const char* name;
        bool mpe;
        int firstChannel, lastChannel;
        Messages messages;
        std::vector<std::string> expected;
        // The total bend in semitones carried by the row's last event, whatever kind of event that
        // is.
        float lastBend;
    };

    // The bends can be worked out by hand. 8192 is the centre, so 8192 + 2048 is a quarter of the
    // way up, and a quarter of the 48 semitones per note is 12. A full wheel on the master channel
    // gives its range of 2. In the zone reset row the closing note-on matters: it must start at
    // bend 0, which shows that the member channel's stored bend was cleared and not just that of
    // the sounding note.
    const Case cases[] = {
        { "legacy: a channel's bend moves all its notes", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::noteOn (1, 64, 0.5f), juce::MidiMessage::pitchWheel (1, 16383) },
          { "on 1:60", "on 1:64", "bend 1:64", "bend 1:60" }, 2.0f },
        { "legacy: channels outside the range are ignored", false, 3, 3,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::noteOn (3, 62, 0.5f), juce::MidiMessage::noteOff (3, 62) },
          { "on 3:62", "off 3:62" }, 0.0f },
        { "a key struck again replaces its note; velocity 0 is a note-off", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::noteOn (1, 60, 0.7f), juce::MidiMessage::noteOn (1, 60, (juce::uint8) 0) },
          { "on 1:60", "off 1:60", "on 1:60", "off 1:60" }, 0.0f },
        { "zone: a member's bend moves its last note only", true, 1, 16,
          { juce::MidiMessage::noteOn (2, 60, 0.5f), juce::MidiMessage::noteOn (2, 62, 0.5f), juce::MidiMessage::pitchWheel (2, 8192 + 2048) },
          { "on 2:60", "on 2:62", "bend 2:62" }, 12.0f },
        { "zone: the master bend moves every note", true, 1, 16,
          { juce::MidiMessage::noteOn (2, 60, 0.5f), juce::MidiMessage::noteOn (3, 62, 0.5f), juce::MidiMessage::pitchWheel (1, 16383) },
          { "on 2:60", "on 3:62", "bend 2:60", "bend 3:62" }, 2.0f },
        { "all notes off releases the channel's notes", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::noteOn (2, 61, 0.5f), juce::MidiMessage::allNotesOff (1) },
          { "on 1:60", "on 2:61", "off 1:60" }, 0.0f },
        { "all sound off forgets the notes without releasing them", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::allSoundOff (1), juce::MidiMessage::noteOff (1, 60) },
          { "on 1:60" }, 0.0f },
        { "reset all controllers centres the channel's bend", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::pitchWheel (1, 16383), juce::MidiMessage::allControllersOff (1) },
          { "on 1:60", "bend 1:60", "bend 1:60", "pressure 1:60", "timbre 1:60" }, 0.0f },
        { "zone: reset all controllers on the master channel centres every bend", true, 1, 16,
          { juce::MidiMessage::noteOn (2, 60, 0.5f), juce::MidiMessage::pitchWheel (2, 16383), juce::MidiMessage::pitchWheel (1, 16383),
            juce::MidiMessage::allControllersOff (1), juce::MidiMessage::noteOn (2, 62, 0.5f) },
          { "on 2:60", "bend 2:60", "bend 2:60", "bend 2:60", "pressure 2:60", "timbre 2:60", "on 2:62" }, 0.0f },
        { "pressure and timbre reach the notes", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::channelPressureChange (1, 90), juce::MidiMessage::controllerEvent (1, 74, 20) },
          { "on 1:60", "pressure 1:60", "timbre 1:60" }, 0.0f },
    };

    for (const auto& c : cases)
    {
        // A fresh tracker and recorder for each row, so no note, bend or event carries over.
        NoteTracker tracker;
        Recorder recorder;
        tracker.setListener (&recorder);

        if (c.mpe)
            tracker.setLowerZoneLayout (48, 2);
        else
            tracker.setLegacyLayout (c.firstChannel, c.lastChannel, 2);

        for (const auto& m : c.messages)
            tracker.processNextMidiEvent (m);

        EXPECT_EQ (recorder.events, c.expected) << c.name;
        // The tolerance leaves room for the wheel's 14-bit steps and for float rounding.
        EXPECT_NEAR (recorder.lastBend, c.lastBend, 0.01f) << c.name;
    }
}

TEST (NoteTracker, PedalsHoldNotesAfterTheirKeysGoUp)
{
    NoteTracker tracker;
    Recorder recorder;
    tracker.setListener (&recorder);
    tracker.setLegacyLayout (1, 16, 2);

    // These helpers return a closure instead of acting at once, because the whole table is built
    // before the first step runs. The message or pedal state is captured by value, the tracker by
    // reference.
    const auto midi = [&tracker] (const juce::MidiMessage& m) { return [&tracker, m] { tracker.processNextMidiEvent (m); }; };
    const auto sustain = [&tracker] (bool down) { return [&tracker, down] { tracker.setSustainPedal (down); }; };
    const auto sostenuto = [&tracker] (bool down) { return [&tracker, down] { tracker.setSostenutoPedal (down); }; };

    struct Step { std::function<void()> action; std::vector<std::string> events; const char* what; };

    // The order of the rows is part of the test. The second note-on for 60 arrives while the first
    // is held by the sostenuto, so two notes share channel and key. All notes off then reports
    // only the newer one, as the older is already held, and both end when the last pedal goes up.
    const Step steps[] = {
        { midi (juce::MidiMessage::noteOn (1, 60, 0.5f)),   { "on 1:60" },                "" },
        { sostenuto (true),                                  { "down+held 1:60" },         "the sostenuto captures the key that is down" },
        { midi (juce::MidiMessage::noteOn (1, 64, 0.5f)),   { "on 1:64" },                "" },
        { midi (juce::MidiMessage::noteOff (1, 60)),        { "held 1:60" },              "" },
        { midi (juce::MidiMessage::noteOff (1, 64)),        { "off 1:64" },               "a note after the press is not captured" },
        { midi (juce::MidiMessage::pitchWheel (1, 16383)),  { "bend 1:60" },              "a held note follows its channel's bend" },
        { sustain (true),                                    {},                           "" },
        { midi (juce::MidiMessage::noteOn (1, 60, 0.5f)),   { "on 1:60" },                "the held note stays beside the new one" },
        { midi (juce::MidiMessage::allNotesOff (1)),        { "held 1:60" },              "all notes off is a key-up: the pedal holds" },
        { sostenuto (false),                                 {},                           "the sustain pedal still holds both" },
        { sustain (false),                                   { "off 1:60", "off 1:60" },   "" },
        { sustain (true),                                    {},                           "" },
        { midi (juce::MidiMessage::noteOn (1, 62, 0.5f)),   { "on 1:62" },                "" },
        { sustain (false),                                   { "down 1:62" },              "the key is still down" },
    };

    for (const auto& step : steps)
    {
        // Cleared before the action, so a step is compared with its own events only and an empty
        // list means nothing was reported.
        recorder.events.clear();
        step.action();
        EXPECT_EQ (recorder.events, step.events) << step.what;
    }

    // Only 62 is left: its key never went up.
    EXPECT_EQ (tracker.getNumNotes(), 1);
}

TEST (NoteTracker, ANoteBeyondTheTableReleasesTheOldest)
{
    NoteTracker tracker;
    Recorder recorder;
    tracker.setListener (&recorder);
    tracker.setLegacyLayout (1, 16, 2);

    // The bound is inclusive, so this plays one note more than the table holds. Channel and note
    // come from i, so no key repeats, as a repeat would replace its note. The strings below fit a
    // capacity of 256: the last i is 256, which is channel 3, note 0.
    for (int i = 0; i <= NoteTracker::capacity; ++i)
        tracker.processNextMidiEvent (juce::MidiMessage::noteOn (1 + i / 128, i % 128, 0.5f));

    EXPECT_EQ (tracker.getNumNotes(), NoteTracker::capacity);
    // Stops the test before the index size() - 2 could wrap below zero.
    ASSERT_GE (recorder.events.size(), 2u);
    EXPECT_EQ (recorder.events[recorder.events.size() - 2], "off 1:0");
    EXPECT_EQ (recorder.events.back(), "on 3:0");

    // With a pedalled passage in the table, a key still down outlasts the notes only the pedal holds.
    tracker.setLegacyLayout (1, 16, 2);
    // With the pedal down, each note-off below leaves its note in the table, held. Only note 0 on
    // channel 1 keeps its key down, and it is also the oldest.
    tracker.setSustainPedal (true);
    tracker.processNextMidiEvent (juce::MidiMessage::noteOn (1, 0, 0.5f));

    for (int i = 1; i <= NoteTracker::capacity; ++i)
    {
        tracker.processNextMidiEvent (juce::MidiMessage::noteOn (1 + i / 128, i % 128, 0.5f));
        tracker.processNextMidiEvent (juce::MidiMessage::noteOff (1 + i / 128, i % 128));
    }

    // The last pass reports three events: the release that makes room, "on 3:0" and "held 3:0".
    // The release is therefore third from the end, and it names 1:1, the oldest note without a key
    // down, not 1:0.
    EXPECT_EQ (recorder.events[recorder.events.size() - 3], "off 1:1");
    recorder.events.clear();
    // A held event here proves that 1:0 is still in the table.
    tracker.processNextMidiEvent (juce::MidiMessage::noteOff (1, 0));
    EXPECT_EQ (recorder.events, (std::vector<std::string> { "held 1:0" }));
}
} // namespace
