#include "sampler/NoteTracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace sampler2;

struct Recorder : juce::MPEInstrument::Listener
{
    void noteAdded (juce::MPENote n) override              { add ("on", n); }
    void noteReleased (juce::MPENote n) override           { add ("off", n); }
    void notePitchbendChanged (juce::MPENote n) override   { add ("bend", n); }
    void notePressureChanged (juce::MPENote n) override    { add ("pressure", n); }
    void noteTimbreChanged (juce::MPENote n) override      { add ("timbre", n); }

    void add (const char* what, const juce::MPENote& n)
    {
        events.push_back (std::string (what) + " " + std::to_string (n.midiChannel) + ":" + std::to_string (n.initialNote));
        lastBend = static_cast<float> (n.totalPitchbendInSemitones);
    }

    std::vector<std::string> events;
    float lastBend = 0.0f;
};

using Messages = std::vector<juce::MidiMessage>;

TEST (NoteTracker, TurnsMidiIntoNoteEvents)
{
    struct Case
    {
        const char* name;
        bool mpe;
        int firstChannel, lastChannel;
        Messages messages;
        std::vector<std::string> expected;
        float lastBend;
    };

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
        { "pressure and timbre reach the notes", false, 1, 16,
          { juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::channelPressureChange (1, 90), juce::MidiMessage::controllerEvent (1, 74, 20) },
          { "on 1:60", "pressure 1:60", "timbre 1:60" }, 0.0f },
    };

    for (const auto& c : cases)
    {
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
        EXPECT_NEAR (recorder.lastBend, c.lastBend, 0.01f) << c.name;
    }
}

TEST (NoteTracker, ANoteBeyondTheTableReleasesTheOldest)
{
    NoteTracker tracker;
    Recorder recorder;
    tracker.setListener (&recorder);
    tracker.setLegacyLayout (1, 16, 2);

    for (int i = 0; i <= NoteTracker::capacity; ++i)
        tracker.processNextMidiEvent (juce::MidiMessage::noteOn (1 + i / 128, i % 128, 0.5f));

    EXPECT_EQ (tracker.getNumNotes(), NoteTracker::capacity);
    ASSERT_GE (recorder.events.size(), 2u);
    EXPECT_EQ (recorder.events[recorder.events.size() - 2], "off 1:0");
    EXPECT_EQ (recorder.events.back(), "on 3:0");
}
} // namespace
