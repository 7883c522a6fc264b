#include "SamplerFixtures.h"

#include <functional>
#include <set>

namespace
{
using namespace sampler2;
using namespace sampler2::test;

juce::MidiMessage on (int note, int channel = 1)             { return juce::MidiMessage::noteOn (channel, note, 0.8f); }
juce::MidiMessage off (int note, int channel = 1)            { return juce::MidiMessage::noteOff (channel, note); }
juce::MidiMessage cc (int number, int value, int channel = 1) { return juce::MidiMessage::controllerEvent (channel, number, value); }

double pitchOf (double semitonesFromA440)    { return 440.0 * std::pow (2.0, semitonesFromA440 / 12.0); }

/** Two seconds of 440 Hz recorded at note 69, and a pedal noise on the sustain pedal. */
class SamplerPedalTest : public SamplerTest
{
protected:
    SamplerPedalTest()
    {
        load ({ makeLayer ({ makePoint (1, sine ("a.wav", 440.0, 96000), 96000, 69) }),
                makeLayer ({ makePoint (2, sine ("pedal.wav", 200.0), 48000, 60) }, LayerType::pedalDown, "pedal") });
    }

    /** The notes whose voices sound once released ones have died away (their release is 50 ms). */
    std::multiset<int> soundingNotes()
    {
        render (20);
        std::multiset<int> notes;

        for (int v = 0; v < Sampler::maxVoices; ++v)
            if (auto& voice = sampler.getVoice (v); voice.isActive())
                notes.insert (voice.getStartNote().note.initialNote);

        return notes;
    }

    /** Frequency of the last 30 blocks rendered from now. */
    double measurePitch()
    {
        const auto out = render (30);
        return measureFrequency (out, 0, 10 * blockSize, out.getNumSamples());
    }

    void releaseEverything()
    {
        render (1, midi ({ cc (64, 0), cc (66, 0), juce::MidiMessage::allNotesOff (1) }));
        render (40);
    }
};

//==============================================================================
TEST_F (SamplerPedalTest, NotesHeldByAPedalFollowTheZonesAndTheirChannelsBends)
{
    // slide: a bend while the key is down; bend: one after the key went up.
    struct Case { const char* what; bool mpe; int channel; juce::MidiMessage slide, hold, bend; double semitones; };
    const auto centre = [] (int channel) { return juce::MidiMessage::pitchWheel (channel, 8192); };

    const Case cases[] = {
        { "sustain, legacy channel bend",   false, 1, centre (1), cc (64, 127), juce::MidiMessage::pitchWheel (1, 16383), 2.0 },
        { "sostenuto, legacy channel bend", false, 1, centre (1), cc (66, 127), juce::MidiMessage::pitchWheel (1, 16383), 2.0 },
        { "sostenuto, the zone's bend",     true,  2, centre (2), cc (66, 127), juce::MidiMessage::pitchWheel (1, 16383), 2.0 },
        // An MPE controller centres a member's bend before its next note there: the held note
        // keeps the pitch its finger slid it to.
        { "sustain, its member's next note", true, 2, juce::MidiMessage::pitchWheel (2, 8192 + 2048), cc (64, 127), centre (2), 12.0 },
    };

    for (const auto& c : cases)
    {
        sampler.setMPEEnabled (c.mpe);
        render (20);

        render (2, midi ({ on (69, c.channel) }));
        render (1, midi ({ c.slide }));
        render (1, midi ({ c.hold }));
        render (1, midi ({ off (69, c.channel) }));
        render (1, midi ({ c.bend }));

        EXPECT_NEAR (measurePitch(), pitchOf (c.semitones), 2.0) << c.what;

        render (1, midi ({ juce::MidiMessage::pitchWheel (1, 8192), juce::MidiMessage::pitchWheel (c.channel, 8192) }));
        releaseEverything();
    }
}

TEST_F (SamplerPedalTest, SostenutoHoldsOnlyTheNotesDownAtItsPress)
{
    struct Step { juce::MidiMessage message; std::multiset<int> sounding; bool pedalNoise; const char* what; };

    const Step steps[] = {
        { on (60),       { 60 },         false, "C down" },
        { cc (66, 127),  { 60 },         false, "sostenuto down while C is down: no pedal noise" },
        { on (64),       { 60, 64 },     false, "E after the press" },
        { off (60),      { 60, 64 },     false, "C up: the sostenuto holds it" },
        { off (64),      { 60 },         false, "E up: played after the press, not held" },
        { cc (64, 127),  { 60 },         true,  "sustain down" },
        { on (67),       { 60, 67 },     false, "G" },
        { off (67),      { 60, 67 },     false, "G up: held by the sustain pedal" },
        { cc (66, 0),    { 60, 67 },     false, "sostenuto up: the sustain pedal still holds C" },
        { cc (64, 0),    {},             false, "sustain up lets both go" },
        { on (62),       { 62 },         false, "D down" },
        { cc (66, 127),  { 62 },         false, "sostenuto captures D" },
        { cc (64, 127),  { 62 },         true,  "sustain down" },
        { cc (64, 0),    { 62 },         false, "sustain up: D's key is still down" },
        { off (62),      { 62 },         false, "D up: the sostenuto holds it" },
        { on (62),       { 62, 62 },     false, "D struck again rings beside the held one" },
        { off (62),      { 62 },         false, "the new D was not captured" },
        { cc (66, 0),    {},             false, "sostenuto up" },
    };

    for (const auto& step : steps)
    {
        render (1, midi ({ step.message }));
        EXPECT_EQ (sampler.getSustainDownPool (1).isActive(), step.pedalNoise) << step.what;
        EXPECT_EQ (soundingNotes(), step.sounding) << step.what;
    }
}

TEST_F (SamplerPedalTest, AReleaseSoundStartedUnderThePedalPlaysOnce)
{
    // A note-off layer alone, sounding at the key's release even while the pedal holds the note.
    auto release = makeLayer ({ makePoint (3, sine ("release.wav", 300.0), 48000, 69) }, LayerType::noteOff, "release");
    release.ignoreSustain = true;
    release.adsr.release = 0.5f;
    load ({ release });

    render (1, midi ({ cc (64, 127), on (69) }));
    render (4, midi ({ off (69) }));
    const auto beforePedalUp = peak (render (10), 0, 8 * blockSize, 10 * blockSize);
    ASSERT_GT (beforePedalUp, 0.05f) << "it sounds at the key's release";

    const auto afterPedalUp = peak (render (10, midi ({ cc (64, 0) })), 0, 0, 10 * blockSize);
    EXPECT_LE (afterPedalUp, beforePedalUp) << "the pedal going up does not start it again";
}

TEST_F (SamplerPedalTest, AKeyStruckAgainUnderThePedalSoundsOneReleaseWhenThePedalLifts)
{
    // A release noise that waits for the pedal, as converted sets' "Note Off" layers do.
    // Short, so one case's has ended before the next.
    auto release = makeLayer ({ makePoint (3, sine ("release.wav", 300.0, 4800), 4800, 69) }, LayerType::noteOff, "release");
    load ({ makeLayer ({ makePoint (1, sine ("a.wav", 440.0, 96000), 96000, 69) }), release });

    const auto releasesSounding = [this]
    {
        int count = 0;

        for (int v = 0; v < Sampler::maxVoices; ++v)
            for (int i = 0; i < Voice::numPlayers; ++i)
                if (auto& voice = sampler.getVoice (v); voice.isPlayerActive (i) && voice.getPlayer (i).isSounding()
                                                        && voice.getPlayer (i).getLayer()->getName() == "release")
                    ++count;

        return count;
    };

    struct Case { const char* what; std::vector<int> keys; int releases; };
    const Case cases[] = {
        { "one strike",                         { 69 },                 1 },
        { "one key struck eight times",         { 69, 69, 69, 69, 69, 69, 69, 69 }, 1 },
        { "two keys struck three times each",   { 69, 72, 69, 72, 69, 72 }, 2 },
    };

    for (const auto& c : cases)
    {
        render (1, midi ({ cc (64, 127) }));

        for (const auto key : c.keys)
        {
            render (2, midi ({ on (key) }));
            render (2, midi ({ off (key) }));
        }

        ASSERT_EQ (releasesSounding(), 0) << c.what << ": nothing before the pedal lifts";
        render (1, midi ({ cc (64, 0) }));
        EXPECT_EQ (releasesSounding(), c.releases) << c.what;
        releaseEverything();
    }
}

//==============================================================================
TEST_F (SamplerPedalTest, AllNotesOffLetsTheKeysGoAndThePedalsHold)
{
    // Without a pedal the notes are released and the engine goes on listening.
    render (2, midi ({ on (60), on (64) }));
    render (1, midi ({ juce::MidiMessage::allNotesOff (1), on (67) }));
    EXPECT_FALSE (sampler.isResetPending());
    EXPECT_EQ (soundingNotes(), (std::multiset<int> { 67 })) << "a note right after it plays";
    releaseEverything();

    // With the sustain pedal down, they ring on until it goes up.
    render (1, midi ({ on (60), cc (64, 127), on (64) }));
    render (1, midi ({ juce::MidiMessage::allNotesOff (1) }));
    EXPECT_EQ (soundingNotes(), (std::multiset<int> { 60, 64 }));
    render (1, midi ({ cc (64, 0) }));
    EXPECT_TRUE (soundingNotes().empty());

    // On a channel the engine does not listen to, nothing happens.
    sampler.midiChannel = 2;
    sampler.updateMPELayout();
    render (20);
    render (2, midi ({ on (60, 2) }));
    render (1, midi ({ juce::MidiMessage::allNotesOff (1) }));
    EXPECT_EQ (soundingNotes(), (std::multiset<int> { 60 }));
}

TEST_F (SamplerPedalTest, ResetAllControllersCentresTheBendAndLiftsThePedals)
{
    render (1, midi ({ on (57), cc (64, 127), cc (66, 127) }));
    render (1, midi ({ off (57), on (69), juce::MidiMessage::pitchWheel (1, 16383) }));
    ASSERT_EQ (soundingNotes(), (std::multiset<int> { 57, 69 }));

    render (1, midi ({ juce::MidiMessage::allControllersOff (1) }));
    EXPECT_FALSE (sampler.isSustainDown());
    EXPECT_EQ (soundingNotes(), (std::multiset<int> { 69 })) << "the held note went, the one under a finger stays";
    EXPECT_NEAR (measurePitch(), 440.0, 1.0) << "the bend is centred";

    render (1, midi ({ off (69) }));
    EXPECT_TRUE (soundingNotes().empty()) << "neither pedal still holds";
}

TEST_F (SamplerPedalTest, AllSoundOffFadesEverythingWithoutAClick)
{
    // The pedal's noise has died away: the note alone sounds, held by the pedal too.
    render (30, midi ({ on (69), cc (64, 127) }));
    ASSERT_GT (peak (render (1), 0, 0, blockSize), 0.3f);

    const auto out = render (20, midi ({ juce::MidiMessage::allSoundOff (1) }));
    const auto fadeSamples = static_cast<int> (SoundPointPlayer::fadeSeconds * rate);

    // A 440 Hz sine at 0.5 moves at most 0.029 a sample: anything more is the cut.
    float worstStep = 0.0f;

    for (int i = 1; i < out.getNumSamples(); ++i)
        worstStep = std::max (worstStep, std::abs (out.getSample (0, i) - out.getSample (0, i - 1)));

    EXPECT_LT (worstStep, 0.035f);
    EXPECT_LT (peak (out, 0, fadeSamples + blockSize, out.getNumSamples()), 1.0e-6f) << "silent once faded";
    EXPECT_EQ (soundingNotes(), (std::multiset<int> {}));
    render (1, midi ({ on (64) }));
    EXPECT_EQ (soundingNotes(), (std::multiset<int> { 64 })) << "the next note plays at once";
}

//==============================================================================
TEST_F (SamplerPedalTest, APedalUpDuringAResetIsNotLost)
{
    for (const auto pedal : { 64, 66 })
    {
        render (2, midi ({ on (69), cc (pedal, 127) }));

        // A changed bend range resets the engine: MIDI waits until it is silent, the pedals do not.
        sampler.setPitchBendRange (pedal == 64 ? 3 : 2);
        render (1, midi ({ cc (pedal, 0) }));
        render (20);

        render (1, midi ({ on (69) }));
        render (1, midi ({ off (69) }));
        EXPECT_TRUE (soundingNotes().empty()) << "controller " << pedal << ": the note was released";
    }
}
} // namespace

namespace
{
// Listening to channel 2 alone: a pedal on channel 1 is another instrument's, before a reset and
// while one waits for silence.
TEST_F (SamplerPedalTest, APedalOnAChannelTheEngineIgnoresHoldsNothing)
{
    sampler.midiChannel = 2;
    sampler.updateMPELayout();
    render (20);

    for (const auto pedal : { 64, 66 })
    {
        for (const auto duringReset : { false, true })
        {
            SCOPED_TRACE ("controller " + std::to_string (pedal) + (duringReset ? ", during a reset" : ""));
            render (2, midi ({ on (69, 2) }));

            // The sounding note makes the reset wait for its fade; the next note comes after it.
            if (duringReset)
                sampler.setPitchBendRange (sampler.getPitchBendRange() == 2 ? 3 : 2);

            render (1, midi ({ cc (pedal, 127, 1) }));

            if (duringReset)
            {
                render (20);
                render (1, midi ({ on (69, 2) }));
            }

            render (1, midi ({ off (69, 2) }));
            EXPECT_TRUE (soundingNotes().empty()) << "held by another channel's pedal";
            render (1, midi ({ cc (pedal, 0, 1) }));
        }
    }
}

// Streaming, a change of the voice count resets the engine once it is silent. What arrives while
// it waits is kept for the notes after it: the wheel's position; and in a silent engine the
// block's first note plays.
TEST_F (SamplerPedalTest, AWheelHeldThroughASettingChangeBendsTheNextNotesWithTheNewRange)
{
    struct Case { const char* what; std::function<void()> change; int channel; double semitones; };
    const Case cases[] = {
        { "MIDI channel 1",        [this] { sampler.midiChannel = 1; sampler.updateMPELayout(); },    1, 2.0 },
        { "bend range 12",         [this] { sampler.setPitchBendRange (12); },                         1, 12.0 },
        { "per-note bend 24",      [this] { sampler.setPerNotePitchBendRange (24); },                  1, 2.0 },
        // A channel left out is not followed: its wheel went back meanwhile.
        { "MIDI channel 2 and back", [this]
          {
              sampler.midiChannel = 2;
              sampler.updateMPELayout();
              render (20);
              render (1, midi ({ juce::MidiMessage::pitchWheel (1, 8192) }));
              sampler.midiChannel = 0;
              sampler.updateMPELayout();
          }, 1, 0.0 },
        // The other mode reads the channels differently: its wheels start at the centre.
        { "MPE on",                [this] { sampler.setMPEEnabled (true); },                           2, 0.0 },
    };

    for (const auto& c : cases)
    {
        render (1, midi ({ juce::MidiMessage::pitchWheel (1, 16383), juce::MidiMessage::pitchWheel (2, 16383) }));
        c.change();
        render (20);
        render (1, midi ({ on (69, c.channel) }));
        EXPECT_NEAR (measurePitch(), pitchOf (c.semitones), 2.0) << c.what;

        render (1, midi ({ off (69, c.channel), juce::MidiMessage::pitchWheel (1, 8192), juce::MidiMessage::pitchWheel (2, 8192) }));
        render (40);
        sampler.setMPESettings (false, 2, 48);
        sampler.midiChannel = 0;
        sampler.updateMPELayout();
        render (20);
    }
}

TEST_F (SamplerPedalTest, AResetKeepsTheWheelAndASilentOneTheBlocksFirstNote)
{
    sampler.setStreamingEnabled (true);
    render (20);

    sampler.setMaxVoices (64);
    render (1, midi ({ on (69) }));
    EXPECT_EQ (sampler.getNumActiveVoices(), 1) << "the note at the block's start was dropped";
    EXPECT_EQ (sampler.getVoiceCount(), 64);

    render (2, midi ({ juce::MidiMessage::pitchWheel (1, 16383) }));
    EXPECT_NEAR (measurePitch(), pitchOf (2.0), 2.0);

    sampler.setMaxVoices (32);
    render (1, midi ({ juce::MidiMessage::pitchWheel (1, 8192) }));
    render (20);
    render (1, midi ({ off (69) }));
    render (40);

    render (1, midi ({ on (69) }));
    EXPECT_NEAR (measurePitch(), 440.0, 2.0) << "the wheel went back during the reset";
}
} // namespace
