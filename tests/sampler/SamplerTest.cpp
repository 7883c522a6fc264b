/*
 * Drives the sampler from the lowest level up: first the pure ratio and gain functions, then a
 * single player fed by hand, then whole Sampler objects that take MIDI in and give audio out. Most
 * tests build layers from generated sine or ramp files, hand them over as a mapping, render some
 * blocks so the engine takes them up, and then measure pitch, level or sample-to-sample steps. The
 * order of calls matters throughout: settings and mappings come before the blocks that adopt them,
 * and notes are released and left to fade before the next measurement. Other tests watch what
 * passes between threads: memory counted while blocks render, old mapping state freed on the
 * message side, and settings changed while another thread renders.
 */
#include "sampler/Sampler.h"

#include "sampler/SoundData.h"

#include "AudioFixtures.h"
#include "SamplerFixtures.h"
#include "TuningFixtures.h"
#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <chrono>
#include <thread>

namespace
{
using namespace sampler2;
using namespace sampler2::test;

//==============================================================================
TEST (NoteSoundPlayerRatio, FollowsNotePointDetuneAndClamps)
{
    // The rows below fill these fields by position. A cents value of 100 and a soundDetune of 1
    // both expect 2^(1/12), so the first counts hundredths of a semitone and the second whole
    // semitones.
    struct Case { int pointNote; float cents; float soundDetune; bool repitch; int layerType; float pitch; double expected; };

    // The expected ratio is 2^(semitones / 12): pitch 72 over a point at 60 is 12 semitones, so 2.
    // The distance is limited to 36 semitones either way, so pitch 120, which is 60 above, gives
    // 2^3 = 8, and pitch 0 gives 1/8. With repitch off the distance from the point drops out, but
    // the sound's own detune still counts.
    const Case cases[] = {
        { 60, 0.0f,   0.0f, true,  0, 60.0f, 1.0 },
        { 60, 0.0f,   0.0f, true,  0, 72.0f, 2.0 },
        { 60, 0.0f,   0.0f, true,  0, 48.0f, 0.5 },
        { 60, 100.0f, 0.0f, true,  0, 60.0f, std::pow (2.0, 1.0 / 12.0) },   // recorded a cent sharp per 100: played lower
        { 60, 0.0f,   1.0f, true,  0, 60.0f, std::pow (2.0, 1.0 / 12.0) },
        { 60, 0.0f,   0.0f, true,  0, 120.0f, 8.0 },                        // 36 semitones at most
        { 60, 0.0f,   0.0f, true,  0, 0.0f, 0.125 },
        { 60, 0.0f,   0.0f, false, 0, 72.0f, 1.0 },                         // repitch off
        { 60, 0.0f,   2.0f, false, 0, 72.0f, std::pow (2.0, 2.0 / 12.0) },
        { 60, 0.0f,   0.0f, true,  4, 72.0f, 1.0 },                         // ambience never repitches
    };

    for (const auto& c : cases)
    {
        SoundInfo info;
        auto point = SoundPoint (1, info);
        point.pointMidiNote = c.pointNote;
        point.detuneCents = c.cents;
        auto layer = Layer ("l", "#000000");
        layer.repitch = c.repitch;
        layer.type = c.layerType;
        // The ratio is worked out from the layer, the point and the pitch alone, so no player,
        // loaded file or sample rate is needed here.
        EXPECT_NEAR (NoteSoundPlayer::playbackRatio (layer, point, c.pitch, c.soundDetune), c.expected, 1.0e-9)
            << "pitch " << c.pitch << " cents " << c.cents;
    }
}

TEST (NoteSoundPlayerVelocity, GainCurveIsContinuousAndReachesFull)
{
    EXPECT_FLOAT_EQ (NoteSoundPlayer::velocityGainCurve (0.0f), 0.0f);
    EXPECT_FLOAT_EQ (NoteSoundPlayer::velocityGainCurve (0.12f), 0.12f);
    // A value just past 0.12 must still give about 0.12: this is where a jump between two parts of
    // the curve would show.
    EXPECT_NEAR (NoteSoundPlayer::velocityGainCurve (0.1201f), 0.12f, 1.0e-3f);
    EXPECT_FLOAT_EQ (NoteSoundPlayer::velocityGainCurve (1.0f), 1.0f);

    // Each step may not fall, apart from float rounding. The last pass compares against a velocity
    // at or slightly above 1, so the curve must not drop there either.
    for (float v = 0.0f; v < 1.0f; v += 0.01f)
        EXPECT_LE (NoteSoundPlayer::velocityGainCurve (v), NoteSoundPlayer::velocityGainCurve (v + 0.01f) + 1.0e-6f);
}

//==============================================================================
/** A player whose envelope opens at once and holds 1. */
struct OpenPlayer : SoundPointPlayer
{
    using SoundPointPlayer::SoundPointPlayer;
    // The parameters are set before play so that the envelope starts with them. Its rise must be
    // over within the two blocks the ramp test leaves unchecked.
    void open() noexcept    { setEnvelopeParameters ({ 0.0005f, 0.01f, 1.0f, 0.01f }); play (0.0f); }
};

/** A player reading a ramp: both interpolators reproduce a straight line exactly. */
TEST (SoundPointPlayerInterpolation, RampsAreExactAtHalfAndDoubleSpeed)
{
    // Declared first so that it is destroyed last, after the pool that reads files from its
    // folder.
    velmora::test::ScopedTestHome home;
    PreloadSettings settings;
    // More than the 20000 samples of each file, so the whole ramp is held in memory and no
    // streaming takes part in the result.
    settings.preloadSize = 100000;
    SoundDataPool pool (settings);
    // Without this the load below could still be running on the worker when isLoaded is asserted.
    pool.getLoader().setAsynchronous (false);

    // Against the output rate these give a speed of 0.5 and of 2, so one case reads between source
    // samples and the other passes over some of them.
    for (const auto sourceRate : { 24000.0, 96000.0 })
    {
        for (const auto quality : { 0, 1 })
        {
            const auto file = home.getFolder().getChildFile ("ramp" + juce::String (sourceRate) + ".wav");
            ASSERT_TRUE (sampler2::test::writeRamp (file, 20000, 1, sourceRate));

            auto point = makePoint (1, file, 20000, 60);
            // No mapping is involved, so the test does what a mapping load would otherwise do: it
            // gets the data from the pool, attaches it to the point and loads it before the player
            // starts.
            point.soundData = pool.getSoundData (point, false, false);
            point.soundData->load();
            ASSERT_TRUE (point.soundData->isLoaded());

            // The player works in these shared buffers, so they must have their size before it
            // renders, and the context is declared first so that it outlives the player.
            PlayerContext context;
            context.interpolationQuality = quality;
            context.samplesPerBlock = 64;
            // The scratch holds source samples, not output samples: at double speed a block of 64
            // already spans 128 of them. Its length therefore comes from scratchLengthFor and not
            // from the block size.
            context.sourceScratch.setSize (PlayerContext::maxSourceChannels, PlayerContext::scratchLengthFor (64));
            context.amplitudeBuffer.setSize (1, 64);

            OpenPlayer player (context);
            player.setSampleRate (rate);
            player.prepare (64, 2);
            player.start (point, 100, 0);
            player.open();

            // Past the attack the envelope holds 1: the output is the ramp itself.
            juce::AudioBuffer<float> out (2, 64);
            const auto ratio = sourceRate / rate;

            // At double speed 20 blocks of 64 cover 2560 source samples, far from the end of the
            // 20000 in the file.
            for (int block = 0; block < 20; ++block)
            {
                out.clear();
                // Read before rendering, because rendering moves the position on. It is the source
                // position that belongs to output sample 0 of this block.
                const auto x = player.getPosition();
                player.renderNextBlock (out, 0, 64);

                // Past the attack, and long before the fade at the end.
                if (block < 2)
                    continue;

                for (int i = 0; i < 64; ++i)
                {
                    // With x at 256 and a ratio of 2, output sample 10 lies at source position
                    // 276, where the ramp is 276 / 8192, about 0.0337.
                    const auto position = x + i * ratio;

                    // The fixture ramp starts again every 4096 samples; keep clear of the step.
                    if (std::fmod (position, 4096.0) > 4090.0 || std::fmod (position, 4096.0) < 2.0)
                        continue;

                    const auto expected = static_cast<float> (std::fmod (position, 4096.0) / 8192.0);
                    // The ramp climbs 1/8192 per source sample, so this tolerance amounts to about
                    // a sixth of a sample: a read position that is off by more than that fails.
                    EXPECT_NEAR (out.getSample (0, i), expected, 2.0e-5f) << "ratio " << ratio << " quality " << quality;
                    EXPECT_NEAR (out.getSample (1, i), expected, 2.0e-5f) << "mono on both sides";
                }
            }
        }
    }
}

//==============================================================================
TEST_F (SamplerTest, NotesPlayAtTheirPitch)
{
    const auto file = sine ("a440.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });

    struct Case { int note; double expected; };

    // The three notes cover the recorded pitch, a speed of 2, and a speed below 1: note 64 is five
    // semitones down, about 329.6 Hz.
    for (const auto& c : { Case { 69, 440.0 }, Case { 81, 880.0 }, Case { 64, 440.0 * std::pow (2.0, -5.0 / 12.0) } })
    {
        const auto out = render (40, midi ({ juce::MidiMessage::noteOn (1, c.note, 0.8f) }));
        // Measuring starts at sample 2000 to leave the attack out. The tolerance of 0.3 percent is
        // about 5 cents, a small part of a semitone.
        EXPECT_NEAR (measureFrequency (out, 0, 2000, out.getNumSamples()), c.expected, c.expected * 0.003) << c.note;
        EXPECT_GT (peak (out, 1, 2000, 4000), 0.3f) << "a mono sound is heard on both sides";
        // The note must fade out before the next case, or two pitches would be mixed in the next
        // measurement.
        render (40, midi ({ juce::MidiMessage::noteOff (1, c.note) }));
    }
}

TEST_F (SamplerTest, SourceRateIsConverted)
{
    // Read at 48 kHz without conversion, this file would sound at 440 * 48000 / 44100, about 479
    // Hz, far outside the tolerance below.
    const auto file = sine ("a440at44.wav", 440.0, 44100, 44100.0);
    load ({ makeLayer ({ makePoint (1, file, 44100, 69) }) });

    const auto out = render (40, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    EXPECT_NEAR (measureFrequency (out, 0, 2000, out.getNumSamples()), 440.0, 1.5);
}

// A player reused for a note that starts bent: its last note ended at that same bent pitch.
TEST_F (SamplerTest, EveryNotePlayedWithTheWheelHeldIsBent)
{
    load ({ makeLayer ({ makePoint (1, sine ("a.wav", 440.0, 96000), 96000, 69) }) });

    // The first round uses a fresh player. The later ones can meet a player that already holds the
    // bent pitch, and must apply the bend all the same.
    for (int round = 0; round < 3; ++round)
    {
        // 16383 is the top of the wheel. It is sent a block ahead, so the note starts bent instead
        // of being bent while it sounds. The expected two semitones up are about 493.9 Hz.
        render (1, midi ({ juce::MidiMessage::pitchWheel (1, 16383) }));
        const auto out = render (40, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
        EXPECT_NEAR (measureFrequency (out, 0, 2000, out.getNumSamples()), 440.0 * std::pow (2.0, 2.0 / 12.0), 2.0) << "note " << round + 1;

        render (1, midi ({ juce::MidiMessage::noteOff (1, 69), juce::MidiMessage::pitchWheel (1, 8192) }));
        // Gives the released note time to end, so that its voice is free for the next round.
        render (60);
    }
}

TEST_F (SamplerTest, ToneShiftsTheChoiceAndRepitchesUp)
{
    const auto low = sine ("low.wav", 220.0);
    const auto high = sine ("high.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, low, 48000, 57), makePoint (2, high, 48000, 69) }) });

    // The tone takes part in choosing the point, not in the pitch that is heard. Added to the
    // pitch, it would give about 554 Hz or 392 Hz instead of the 466.2 Hz expected here.
    sampler.tone = 3;
    const auto out = render (40, midi ({ juce::MidiMessage::noteOn (1, 70, 0.8f) }));

    // Note 70 looks for a point near 67: the 57 one is further, so the 69 one plays, a semitone up.
    EXPECT_NEAR (measureFrequency (out, 0, 2000, out.getNumSamples()), 440.0 * std::pow (2.0, 1.0 / 12.0), 2.0);
}

TEST_F (SamplerTest, AGapInOneLayerDoesNotSilenceTheNext)
{
    const auto file = sine ("a.wav", 440.0);
    // The empty layer comes first on purpose: finding no point there must move on to the next
    // layer, not end the handling of the note.
    auto empty = makeLayer ({});
    load ({ empty, makeLayer ({ makePoint (1, file, 48000, 69) }, LayerType::noteOn, "second") });

    const auto out = render (10, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    EXPECT_GT (peak (out, 0, 1000, out.getNumSamples()), 0.3f);
}

TEST_F (SamplerTest, OldestVoiceIsStolen)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    // The new count is only requested here. A block is rendered before the check, so that the
    // engine has had the chance to take it up.
    sampler.setMaxVoices (2);
    render (1);
    ASSERT_EQ (sampler.getVoiceCount(), 2);

    // The keys go down four blocks apart and none is released, so the age of the notes is what
    // sets the two voices apart when the third note needs one.
    render (4, midi ({ juce::MidiMessage::noteOn (1, 60, 0.8f) }));
    render (4, midi ({ juce::MidiMessage::noteOn (1, 62, 0.8f) }));
    render (4, midi ({ juce::MidiMessage::noteOn (1, 64, 0.8f) }));

    EXPECT_EQ (sampler.getVoice (0).getStartNote().note.initialNote, 64) << "the first note's voice was reused";
    EXPECT_EQ (sampler.getVoice (1).getStartNote().note.initialNote, 62);
}

TEST_F (SamplerTest, RepeatedChordsUnderThePedalStealTheirEarlierStrikesBeforeTheBass)
{
    load ({ makeLayer ({ makePoint (1, sine ("a.wav", 440.0, 96000), 96000, 69) }) });
    // The bass and one chord fill three of the four voices. The next strike needs two more, so an
    // earlier chord note has to go each time.
    sampler.setMaxVoices (4);
    render (1);

    // Tells whether some voice still plays the given key. A voice must also be active to count, so
    // one that has ended is not taken for a sounding note.
    const auto sounding = [this] (int key)
    {
        for (int v = 0; v < sampler.getVoiceCount(); ++v)
            if (sampler.getVoice (v).isActive() && sampler.getVoice (v).getStartNote().note.initialNote == key)
                return true;

        return false;
    };

    // The pedal goes down before the key, so releasing the key in the next call leaves the bass
    // held by the pedal alone. It is also the oldest voice, which stealing by age alone would take
    // first.
    render (2, midi ({ juce::MidiMessage::controllerEvent (1, 64, 127), juce::MidiMessage::noteOn (1, 40, 0.8f) }));
    render (2, midi ({ juce::MidiMessage::noteOff (1, 40) }));

    for (int strike = 0; strike < 6; ++strike)
    {
        render (2, midi ({ juce::MidiMessage::noteOn (1, 60, 0.8f), juce::MidiMessage::noteOn (1, 64, 0.8f) }));
        render (2, midi ({ juce::MidiMessage::noteOff (1, 60), juce::MidiMessage::noteOff (1, 64) }));
        // Checked after every strike and not just at the end, so a failure shows which strike took
        // the bass.
        ASSERT_TRUE (sounding (40)) << "the bass the pedal holds, after strike " << strike + 1;
    }

    EXPECT_TRUE (sounding (60) && sounding (64));
}

TEST_F (SamplerTest, SustainPedalHoldsAndReleases)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });

    const auto cc = [] (int value) { return juce::MidiMessage::controllerEvent (1, 64, value); };

    // A step holds one message and whether sound is expected once it has taken effect. The steps
    // run on the same sampler, so each one starts from the state the earlier ones left, and their
    // order is part of the test.
    struct Step { juce::MidiMessage message; bool sounding; const char* what; };

    const Step steps[] = {
        { juce::MidiMessage::noteOn (1, 69, 0.8f), true,  "key down" },
        { cc (127),                                 true,  "pedal down" },
        { juce::MidiMessage::noteOff (1, 69),       true,  "key up, pedal holds" },
        { cc (0),                                   false, "pedal up releases" },
        { juce::MidiMessage::noteOn (1, 69, 0.8f), true,  "key down again" },
        { juce::MidiMessage::noteOff (1, 69),       false, "key up without pedal" },
    };

    for (const auto& step : steps)
    {
        render (1, midi ({ step.message }));
        // Only the last of these 30 blocks is measured, which gives a released note time to fade
        // below the threshold.
        const auto out = render (30);
        const auto level = peak (out, 0, out.getNumSamples() - blockSize, out.getNumSamples());
        EXPECT_EQ (level > 0.05f, step.sounding) << step.what << " level " << level;
    }
}

TEST_F (SamplerTest, MidiChannelFilterKeepsOneChannel)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    sampler.midiChannel = 2;
    // Setting the channel is not enough by itself: this call passes it on, and the blocks rendered
    // next let it take effect before the first note.
    sampler.updateMPELayout();
    render (20);

    // A note on channel 1 must leave silence. The same note on channel 2 is then heard, which
    // shows that the filter let one channel through and did not just mute everything.
    EXPECT_LT (peak (render (10, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) })), 0, 0, 10 * blockSize), 1.0e-6f);
    EXPECT_GT (peak (render (10, midi ({ juce::MidiMessage::noteOn (2, 69, 0.8f) })), 0, 0, 10 * blockSize), 0.3f);
}

TEST_F (SamplerTest, LoopedSoundContinuesWithoutAJump)
{
    // 480 Hz: 100 samples a period, loop points on period boundaries.
    const auto file = sine ("loop.wav", 480.0, 9600);
    auto point = makePoint (1, file, 9600, 69);
    // This is edited apart from the point: the changes count only once withSoundInfo has returned
    // a point that carries them.
    auto info = point.getSoundInfo();
    info.loopMode = 1;
    info.loopStartSample = 2000;
    // The loop is 4000 samples, exactly 40 periods, so its end meets its start in phase. The
    // crossfade of 400 is four periods and fits in the 2000 samples before the loop start.
    info.loopEndSample = 6000;
    info.loopCrossfadeSamples = 400;
    point = point.withSoundInfo (info);
    load ({ makeLayer ({ point }) });

    const auto out = render (200, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));  // 1 s: far past the loop end

    // The steepest step of a 480 Hz sine with a peak of 0.5: 0.5 * 2 * pi * 480 / 48000 is about
    // 0.0314, and 5 percent of room makes it 0.033. A jump at the loop point would exceed it.
    const auto maxStep = 0.5f * juce::MathConstants<float>::twoPi * 480.0f / 48000.0f * 1.05f;
    float worst = 0.0f;

    for (int i = 1000; i < out.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (out.getSample (0, i) - out.getSample (0, i - 1)));

    EXPECT_LT (worst, maxStep);
    // The file is 9600 samples, a fifth of a second, so sound at the end of the render can only
    // come from the loop.
    EXPECT_GT (peak (out, 0, out.getNumSamples() - 1000, out.getNumSamples()), 0.4f) << "still sounding";
}

TEST_F (SamplerTest, AnEmptyLoopPlaysAsNoLoop)
{
    // A loop held on one sample would play that sample as a constant level.
    const auto file = sine ("tone.wav", 440.0, 48000);
    auto plain = makePoint (1, file, 48000, 69);
    auto info = plain.getSoundInfo();
    info.loopMode = 1;
    // Start and end are the same sample, so the loop has no length although loopMode is on.
    info.loopStartSample = info.loopEndSample = 20000;
    info.loopCrossfadeSamples = 0;
    const auto looped = plain.withSoundInfo (info);

    struct Case { const char* what; int preload; int note; };
    // The cases cover different ways of reading: a preload above the 48000 samples of the file
    // keeps all of it in memory, 512 leaves the rest to streaming, and note 70 on a point at 69
    // needs interpolation.
    const Case cases[] = {
        { "in memory",           200000, 69 },
        { "in memory, detuned",  200000, 70 },
        { "streamed",               512, 69 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Must be set before play loads the mapping, since it governs how much of a sound is
        // loaded.
        sampler.getPreloadSettings().preloadSize = c.preload;

        // Loads the one point, renders two blocks so that the mapping is in use, and keeps the
        // note's audio. The note-off comes after the capture, so the fade is not part of the
        // result and the next call starts from silence.
        const auto play = [&] (const SoundPoint& point)
        {
            load ({ makeLayer ({ point }) });
            render (2);
            // 120 blocks are about 0.6 s, some 29000 source samples, so playback runs past the
            // loop point at 20000, where a held sample would show.
            const auto out = render (120, midi ({ juce::MidiMessage::noteOn (1, c.note, 0.8f) }));
            render (40, midi ({ juce::MidiMessage::noteOff (1, c.note) }));
            return out;
        };

        // The same point without a loop is the reference, and the two renders must agree sample
        // for sample.
        const auto expected = play (plain);
        const auto got = play (looped);
        auto worst = 0.0f;

        for (int i = 0; i < got.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (got.getSample (0, i) - expected.getSample (0, i)));

        EXPECT_LT (worst, 1.0e-6f);
    }
}

TEST_F (SamplerTest, LevelsBeyondTheirRangeKeepTheOutputFinite)
{
    const auto file = sine ("a.wav", 440.0);

    struct Case { const char* what; float pointDb, layerDb, mappingDb; float maxPeak; };
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // 1000 dB is a gain of 10^50, more than a float can hold, so a level used as it stands would
    // become infinite. The limit of 60 leaves room for a loud but bounded result, while a level
    // that is not a number must give silence.
    const Case cases[] = {
        { "a point at 1000 dB",         1000.0f, 0.0f,   0.0f,    60.0f },
        { "a layer at 1e30 dB",         0.0f,    1e30f,  0.0f,    60.0f },
        { "the mapping at 1000 dB",     0.0f,    0.0f,   1000.0f, 60.0f },
        { "a point level that is NaN",  nan,     0.0f,   0.0f,    0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto point = makePoint (1, file, 48000, 69);
        point.playbackLevelDb = c.pointDb;
        auto layer = makeLayer ({ point });
        layer.layerGainDB = c.layerDb;
        // Built by hand because the mapping's own gain has to be set as well. That happens before
        // the state is moved into the load job, after which this copy must not be used.
        MappingState state ({ layer }, "test");
        state.gainDB = c.mappingDb;
        sampler.setMapping (MappingLoadJob ("test", std::move (state), false, true));
        render (2);

        const auto out = render (20, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
        render (40, midi ({ juce::MidiMessage::noteOff (1, 69) }));
        auto finite = true;

        // Collects the result over both channels, so a bad sample leads to one failure and not to
        // thousands.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < out.getNumSamples(); ++i)
                finite = finite && std::isfinite (out.getSample (ch, i));

        // Asserted before the peak is taken: comparisons with NaN are false, so a search for the
        // maximum could pass over it.
        ASSERT_TRUE (finite);
        EXPECT_LE (peak (out, 0, 0, out.getNumSamples()), c.maxPeak);
    }
}

TEST_F (SamplerTest, ReverseSoundPlaysBackwards)
{
    const auto file = home.getFolder().getChildFile ("ramp.wav");
    // 4000 samples stay below the 4096 at which the fixture ramp starts again, so the ramp has no
    // step in it.
    ASSERT_TRUE (sampler2::test::writeRamp (file, 4000));
    auto point = makePoint (1, file, 4000, 60);
    auto info = point.getSoundInfo();
    info.reverse = true;
    // At 48 kHz this offset is sample 2880. Reading backwards, output sample 1000 lies near source
    // sample 1880, a value of about 0.23, and sample 1200 near 1680, about 0.21.
    info.startOffsetTimeSeconds = 0.06f;    // a reverse sound plays from its start offset back to its start
    point = point.withSoundInfo (info);
    load ({ makeLayer ({ point }) });

    const auto out = render (8, midi ({ juce::MidiMessage::noteOn (1, 60, 0.8f) }));
    EXPECT_LT (out.getSample (0, 1200), out.getSample (0, 1000)) << "the ramp falls";
}

TEST_F (SamplerTest, PedalLayersPlayOnPressAndRelease)
{
    const auto down = sine ("down.wav", 300.0);
    const auto up = sine ("up.wav", 600.0);
    auto downLayer = makeLayer ({ makePoint (1, down, 48000, 60) }, LayerType::pedalDown, "down");
    auto upLayer = makeLayer ({ makePoint (2, up, 48000, 60) }, LayerType::pedalUp, "up");
    // The long release keeps each pedal sound loud enough to measure over the 20 blocks that
    // follow its trigger.
    downLayer.adsr.release = upLayer.adsr.release = 2.0f;  // a pedal sound decays over its layer's release
    load ({ downLayer, upLayer });

    auto out = render (20, midi ({ juce::MidiMessage::controllerEvent (1, 64, 127) }));
    // The pool is looked up by the layer's position in the mapping: 0 is the pedal-down layer
    // here, and 1 below is the pedal-up layer.
    EXPECT_TRUE (sampler.getSustainDownPool (0).isActive());
    EXPECT_NEAR (measureFrequency (out, 0, 1000, out.getNumSamples()), 300.0, 1.0);

    out = render (20, midi ({ juce::MidiMessage::controllerEvent (1, 64, 0) }));
    EXPECT_TRUE (sampler.getSustainUpPool (1).isActive());
    // The window opens later than the one above and allows a wider error, which leaves out the
    // moments just after the pedal moves.
    EXPECT_NEAR (measureFrequency (out, 0, 3000, out.getNumSamples()), 600.0, 2.0);
}

TEST_F (SamplerTest, AmbienceHoldsAfterTheLastNote)
{
    const auto piano = sine ("piano.wav", 440.0, 9600);
    // Ten seconds of room sound, so when the ambience stops it is because it was released and not
    // because the file ran out.
    const auto room = sine ("room.wav", 100.0, 480000);
    load ({ makeLayer ({ makePoint (1, piano, 9600, 69) }),
            makeLayer ({ makePoint (2, room, 480000, 60) }, LayerType::ambience, "room") });
    // 0.2 s is about 40 blocks. The check after 31 blocks falls within the hold time, and the one
    // 100 blocks later falls past it with room for the fade.
    sampler.ambienceHoldTime = 0.2f;

    render (4, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    EXPECT_TRUE (sampler.getAmbiencePlayer (1).isSounding());

    render (1, midi ({ juce::MidiMessage::noteOff (1, 69) }));
    render (30);  // the note has ended; the room keeps sounding within the hold time
    EXPECT_TRUE (sampler.getAmbiencePlayer (1).isActive());

    render (100);
    EXPECT_FALSE (sampler.getAmbiencePlayer (1).isActive()) << "released once the hold time passed";
}

TEST_F (SamplerTest, RenderingAllocatesAndFreesNothing)
{
    // Real time: streamed from the worker, with the default preload, so ranges are read and adopted.
    Sampler live (true);
    live.prepareToPlay (rate, blockSize, 2);
    const auto file = sine ("a.wav", 440.0, 96000, rate, 2);
    const auto pedal = sine ("pedal.wav", 300.0);
    const auto click = sine ("click.wav", 300.0, 300);     // ends with a fade shorter than the usual one
    live.setMapping (MappingLoadJob ("", MappingState ({ makeLayer ({ makePoint (1, file, 96000, 69) }),
                                                         makeLayer ({ makePoint (3, click, 300, 69) }, LayerType::noteOn, "click"),
                                                         makeLayer ({ makePoint (2, pedal, 48000, 60) }, LayerType::pedalDown, "pedal") }, "m"),
                                     false, true));
    // Few voices against the 24 notes sent later, so stealing is part of what is measured.
    live.setMaxVoices (8);

    juce::AudioBuffer<float> block (2, blockSize);
    const juce::MidiBuffer none;
    // The events go into the first block only; the rest run without MIDI.
    const auto play = [&] (const juce::MidiBuffer& midi, int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            live.setStreamingEnabled (true);
            live.processBlock (block, i == 0 ? midi : none);   // both named: no copy is made here
            // Gives the worker thread time to read. Blocks run without a pause could get ahead of
            // the streamed data.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    };

    // Warm up once: the MIDI instrument sizes its own tables on first use.
    play ({}, 30);
    play (midi ({ juce::MidiMessage::noteOn (1, 60, 0.5f), juce::MidiMessage::noteOff (1, 60) }), 40);

    // All events fit one block: the last of the 24 notes is at sample 23 * 8 = 184. The pedal
    // comes first, so the notes stay held, and they ask for three times the eight voices
    // available.
    juce::MidiBuffer dense;
    dense.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 0);

    for (int i = 0; i < 24; ++i)
        dense.addEvent (juce::MidiMessage::noteOn (1, 40 + i, 0.7f), i * 8);

    // The pedals holding notes that are bent, and the channel-mode messages.
    juce::MidiBuffer pedals;
    // The order of offsets matters: the note is down when controller 66 arrives, released while
    // both pedals hold it, and a second note is bent before the channel-mode messages. The closing
    // all-sound-off clears the notes ahead of the dense pass.
    pedals.addEvent (juce::MidiMessage::noteOn (1, 50, 0.7f), 0);
    pedals.addEvent (juce::MidiMessage::controllerEvent (1, 66, 127), 8);
    pedals.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 16);
    pedals.addEvent (juce::MidiMessage::noteOff (1, 50), 24);
    pedals.addEvent (juce::MidiMessage::noteOn (1, 52, 0.7f), 32);
    pedals.addEvent (juce::MidiMessage::pitchWheel (1, 12000), 40);
    pedals.addEvent (juce::MidiMessage::allNotesOff (1), 48);
    pedals.addEvent (juce::MidiMessage::allControllersOff (1), 56);
    pedals.addEvent (juce::MidiMessage::noteOn (1, 54, 0.7f), 64);
    pedals.addEvent (juce::MidiMessage::allSoundOff (1), 200);

    {
        // The counters cover this scope only. The MIDI buffers were filled before it, because
        // adding events may allocate and would be counted against the engine.
        velmora::test::ScopedAllocationCounter counter;
        velmora::test::ScopedMallocCounter mallocs;   // JUCE's buffers and arrays allocate with malloc
        play (pedals, 20);
        play (dense, 200);   // a second: well into the streamed part of every sound

        EXPECT_EQ (counter.getCount(), 0);
        EXPECT_EQ (counter.getReleaseCount(), 0);
        EXPECT_EQ (mallocs.getCount(), 0);
    }

    // The dense pass asked for more notes than there are voices, so all eight must be in use at
    // the end.
    EXPECT_EQ (live.getNumActiveVoices(), 8) << "voices were stolen";
    // The block still holds the output of the last call to play, so this looks at sound far beyond
    // the preloaded start.
    EXPECT_GT (block.getMagnitude (0, 0, blockSize), 0.01f) << "still sounding from streamed data";
}

TEST_F (SamplerTest, MappingSwapWhilePlayingKeepsTheOldStateAliveUntilReleased)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    render (2, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));

    // A weak pointer shows whether the state still exists without keeping it alive, which a shared
    // one would do.
    const std::weak_ptr<const std::vector<Layer>> first = sampler.getMappingManager().getAudioThreadState().layers;
    load ({ makeLayer ({ makePoint (5, sine ("b.wav", 220.0), 48000, 57) }) });
    render (2);
    // Runs the message thread's share of the work by hand. The old state must survive it, because
    // the held note still reads from it.
    mappingManagerTick();
    EXPECT_FALSE (first.expired()) << "the playing voice still uses the first state";

    // The voice lets go of the first state as it ends: the message thread frees it, never the audio thread.
    const auto release = midi ({ juce::MidiMessage::noteOff (1, 69) });
    const juce::MidiBuffer none;
    juce::AudioBuffer<float> block (2, blockSize);
    {
        velmora::test::ScopedAllocationCounter counter;

        // The loop has to be long enough for the note to fade out, as its voice must let go of the
        // old state while the counter is watching.
        for (int b = 0; b < 40; ++b)
            sampler.processBlock (block, b == 0 ? release : none);

        EXPECT_EQ (counter.getReleaseCount(), 0);
    }

    EXPECT_EQ (sampler.getNumActiveVoices(), 0);
    // Only now, with no voice left, may the tick free the first mapping, and the weak pointer must
    // then have expired.
    mappingManagerTick();
    EXPECT_TRUE (first.expired());
}

} // namespace

namespace
{
TEST_F (SamplerTest, PerNoteBendMovesOnlyItsOwnNote)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    // Each note gets a channel of its own in this mode, which is why the two notes below use
    // channels 2 and 3. The blocks rendered next let the switch take effect before they start.
    sampler.setMPEEnabled (true);
    render (20);

    render (2, midi ({ juce::MidiMessage::noteOn (2, 60, 0.8f), juce::MidiMessage::noteOn (3, 64, 0.8f) }));

    // Per-note range 48 semitones: a quarter of the way up is +12.
    render (2, midi ({ juce::MidiMessage::pitchWheel (2, 8192 + 2048) }));

    // Keyed by the note as it was struck, so the test does not depend on which voice took which
    // note.
    std::map<int, float> pitches;

    for (int v = 0; v < Sampler::maxVoices; ++v)
        if (auto& voice = sampler.getVoice (v); voice.isActive())
            pitches[voice.getStartNote().note.initialNote] = voice.getPlayer (0).getCurrentPitch();

    // Asserted first because reading a missing key from the map would add it with a pitch of 0 and
    // hide the real cause.
    ASSERT_EQ (pitches.size(), 2u);
    EXPECT_NEAR (pitches[60], 72.0f, 0.01f);
    EXPECT_NEAR (pitches[64], 64.0f, 0.01f);
}

//==============================================================================
/** Settings and mappings change on this thread while another renders, as a host's audio
    thread does; run under ThreadSanitizer. */
TEST (SamplerHandOver, SettingsAndMappingsChangeWhileBlocksRender)
{
    velmora::test::ScopedTestHome home;
    const auto file = home.getFolder().getChildFile ("a.wav");
    ASSERT_TRUE (writeSine (file, 440.0, 9600));

    Sampler sampler (true);
    sampler.prepareToPlay (rate, blockSize, 2);
    // Atomic because this thread clears it while the other reads it in its loop.
    std::atomic<bool> running { true };

    // The thread uses the sampler and the flag by reference, so it must be joined before they go
    // out of scope. No ASSERT stands between here and the join: an early return would destroy a
    // running thread and end the program.
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> block (2, blockSize);
        int n = 0;

        while (running)
        {
            juce::MidiBuffer midi;
            // The notes move over three channels and 40 keys, and the pedal changes every seven
            // blocks, so notes start, hold and release while settings change.
            midi.addEvent (juce::MidiMessage::noteOn (1 + n % 3, 40 + n % 40, 0.7f), 0);
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, (n / 7) % 2 == 0 ? 127 : 0), 10);
            sampler.setStreamingEnabled (true);
            sampler.processBlock (block, midi);
            ++n;
        }
    });

    for (int i = 0; i < 60; ++i)
    {
        // The two flags and the settings below repeat at different intervals, so many combinations
        // meet over the 60 rounds. The point's note moves as well, so each mapping differs from
        // the last.
        sampler.setMapping (MappingLoadJob (std::to_string (i), MappingState ({ makeLayer ({ makePoint (1, file, 9600, 40 + i) }) }, "m"),
                                            i % 10 == 0, i % 2 == 0));
        sampler.setMPEEnabled (i % 3 == 0);
        sampler.setMaxVoices (8 + i % 5);
        sampler.setVelocityCurve (std::make_shared<const SegmentCurve>());
        // Called here so that loading and the clearing of returned state take place on this thread
        // while the other one keeps rendering.
        sampler.getMappingManager().getLoader().prepareRequests();
        sampler.getMappingManager().processHandedBack();
        velmora::test::pumpMessages (2);
    }

    running = false;
    // After the join the audio side can hand nothing more back, so the last call below collects
    // what is left. The test has no checks of its own here: it passes if nothing crashes and the
    // sanitizer reports no race.
    audio.join();
    sampler.getMappingManager().processHandedBack();
}
} // namespace

namespace
{
TEST_F (SamplerTest, NoteOffLayerFollowsTheTimeTheKeyWasHeld)
{
    const auto piano = sine ("piano.wav", 440.0, 9600);
    const auto release = sine ("release.wav", 300.0, 48000);
    auto noteOff = makeLayer ({ makePoint (2, release, 48000, 69) }, LayerType::noteOff, "release");
    // The gain falls in a straight line with the time the key was held: 0.5 s of 2 s leaves 1 -
    // 0.25 = 0.75, and 2.5 s is past the limit, so it is 0 and not negative.
    noteOff.maxNoteOnTime = 2.0f;
    noteOff.adsr.release = 2.0f;
    load ({ makeLayer ({ makePoint (1, piano, 9600, 69) }), noteOff });

    struct Case { double heldSeconds; float expectedGain; };

    for (const auto& c : { Case { 0.5, 0.75f }, Case { 2.5, 0.0f } })
    {
        render (1, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
        // Rounding to whole blocks and the extra note-on block shift the held time slightly. The
        // tolerance of 0.01 in gain corresponds to 0.02 s, which is several blocks.
        render (static_cast<int> (c.heldSeconds * rate / blockSize));
        render (1, midi ({ juce::MidiMessage::noteOff (1, 69) }));

        float gain = 0.0f;
        bool sounding = false;

        // Which voice and player took the release sound is not fixed, so all of them are searched.
        // If none is found, gain stays 0 and sounding stays false, which is also a right result
        // for the long hold.
        for (int v = 0; v < Sampler::maxVoices; ++v)
        {
            for (int p = 0; p < Voice::numPlayers; ++p)
            {
                auto& player = sampler.getVoice (v).getPlayer (p);

                if (player.isActive() && player.getLayerType() == static_cast<int> (LayerType::noteOff))
                {
                    gain = player.getPlayerGain();
                    sounding = player.isSounding();
                }
            }
        }

        EXPECT_NEAR (gain, c.expectedGain, 0.01f) << "held " << c.heldSeconds;
        EXPECT_EQ (sounding, c.expectedGain > 0.0f);
        // About a second, the length of the release sound, so it has ended before the next case
        // looks for an active player.
        render (200);
    }
}

TEST_F (SamplerTest, RoundRobinWeighsTheNextGroupAgainstTheFirst)
{
    const auto a = sine ("a.wav", 440.0);
    const auto b = sine ("b.wav", 660.0);
    auto layer = makeLayer ({});
    // Both groups have a point at the same note, so the lookup by pitch cannot tell them apart and
    // the round robin alone decides which one plays.
    layer = layer.withNoteGroups ({ LayerNoteGroup ({ makePoint (1, a, 48000, 69) }), LayerNoteGroup ({ makePoint (2, b, 48000, 69) }) });
    load ({ layer });

    std::vector<int> played;

    for (int i = 0; i < 4; ++i)
    {
        render (1, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));

        for (int v = 0; v < Sampler::maxVoices; ++v)
            if (auto& voice = sampler.getVoice (v); voice.isActive() && voice.getStartOrder() == i + 1)
                played.push_back (voice.getPlayer (0).getPoint()->soundID);

        render (1, midi ({ juce::MidiMessage::noteOff (1, 69) }));
    }

    // The counter's last value (1) means group 0 alone; 0 weighs group 1 against it (a tie: group 1).
    EXPECT_EQ (played, (std::vector<int> { 1, 2, 1, 2 }));
}

TEST_F (SamplerTest, RetriggerStopsTheSamePitchOnTheSameLayer)
{
    const auto file = sine ("a.wav", 440.0);
    auto layer = makeLayer ({ makePoint (1, file, 48000, 69) });
    layer.retriggerMode = 1;
    load ({ layer });

    render (2, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    render (2, midi ({ juce::MidiMessage::noteOff (1, 69) }));
    // The same key is struck again soon after its release. The 20 blocks that follow give the
    // first voice time to fade, so one active voice is left.
    render (2, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    render (20);

    EXPECT_EQ (sampler.getNumActiveVoices(), 1) << "the first note faded out when the key was struck again";
}
} // namespace

namespace
{
TEST_F (SamplerTest, AScaleRetunesTheNotes)
{
    const auto file = sine ("a.wav", 261.6256);    // recorded at middle C, the scale's reference
    load ({ makeLayer ({ makePoint (1, file, 48000, 60) }) });

    const auto scale = home.getFolder().getChildFile ("19.scl");
    ASSERT_TRUE (scale.replaceWithText (sampler2::test::equalScaleText (19, "19 equal steps")));
    auto& tuning = sampler.getTuningManager();
    tuning.setMode (2);
    ASSERT_TRUE (tuning.loadScaleFile (scale));
    // Called by hand in place of the timer, so that the loaded scale reaches the engine before the
    // note is rendered.
    tuning.timerCallback();

    // Three steps of 19 above middle C, where twelve-tone would be three semitones.
    const auto out = render (40, midi ({ juce::MidiMessage::noteOn (1, 63, 0.8f) }));
    // 2^(3/19) puts the note at about 291.9 Hz, while three semitones would give about 311.1 Hz,
    // so a tolerance of 1 Hz tells the two apart.
    EXPECT_NEAR (measureFrequency (out, 0, 2000, out.getNumSamples()), 261.6256 * std::pow (2.0, 3.0 / 19.0), 1.0);
}
} // namespace

namespace
{
TEST (SamplerOffline, NoBlockRunsOutOfData)
{
    velmora::test::ScopedTestHome home;
    const auto file = home.getFolder().getChildFile ("long.wav");
    ASSERT_TRUE (writeSine (file, 110.0, 192000, rate, 2));

    // Some notes are bent an octave up once playing: the data ahead must follow the faster speed.
    struct Case { int blockSize; int note; bool bent; };

    for (const auto& c : { Case { 64, 57, false }, Case { 1024, 81, false }, Case { 8192, 93, false }, Case { 8192, 45, false },
                           Case { 64, 57, true }, Case { 1024, 69, true }, Case { 8192, 45, true } })
    {
        Sampler sampler (false);
        sampler.setStreamingEnabled (false);
        // With a range of 12, the full wheel sent below doubles the speed. The 2.0 in the estimate
        // of the end relies on this.
        sampler.setPitchBendRange (12);
        sampler.prepareToPlay (rate, c.blockSize, 2);
        auto layer = makeLayer ({ makePoint (1, file, 192000, 45) });
        // The long decay keeps the note's level up, so that a quiet block points to missing data
        // and not to the envelope.
        layer.adsr.decay = 10.0f;
        sampler.setMapping (MappingLoadJob ("", MappingState ({ layer }, "m"), false, true));

        // The point is at note 45, so note 57 reads the file at twice the speed and note 69 at
        // four times.
        const auto ratio = std::pow (2.0, (c.note - 45) / 12.0);
        // Rounded up to a block boundary, because the loop compares it with the position where a
        // block starts: with blocks of 1024, 9600 becomes 10240. Without a bend it is the file's
        // length, which the position does not reach.
        const auto bendAt = c.bent ? (9600 / c.blockSize + 1) * c.blockSize : 192000;
        const auto travelled = std::min (192000.0, bendAt * ratio);
        // The output length is the part before the bend plus the rest of the file at double speed.
        // For block size 1024 and note 69, 10240 samples use up 40960 of the source, and the other
        // 151040 at speed 8 last 18880 more, so the end is at 29120.
        const auto end = std::min (bendAt, static_cast<int> (192000 / ratio)) + static_cast<int> ((192000 - travelled) / (2.0 * ratio));
        const auto audible = end - 4 * c.blockSize - 4800;      // before the end fade
        juce::AudioBuffer<float> block (2, c.blockSize);
        juce::MidiBuffer start, bend;
        start.addEvent (juce::MidiMessage::noteOn (1, c.note, 0.8f), 0);
        bend.addEvent (juce::MidiMessage::pitchWheel (1, 16383), 0);

        int silentBlocks = 0;

        for (int position = 0; position < audible; position += c.blockSize)
        {
            // Repeated before each block, so the engine is told every time that it renders offline
            // and cannot count on a worker thread to fill in data later.
            sampler.setStreamingEnabled (false);
            sampler.processBlock (block, position == 0 ? start : (position == bendAt ? bend : juce::MidiBuffer()));

            // A block is checked from its second period on: the attack and a low pitch may start quietly.
            if (position > 4800 && block.getMagnitude (0, 0, c.blockSize) < 0.05f)
                ++silentBlocks;
        }

        EXPECT_EQ (silentBlocks, 0) << "block size " << c.blockSize << ", note " << c.note << (c.bent ? ", bent" : "");
    }
}
} // namespace

namespace
{
TEST_F (SamplerTest, LoweringTheVoiceCountOfflineReleasesTheVoicesAbove)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    render (2, midi ({ juce::MidiMessage::noteOn (1, 60, 0.8f), juce::MidiMessage::noteOn (1, 64, 0.8f),
                       juce::MidiMessage::noteOn (1, 67, 0.8f) }));
    ASSERT_EQ (sampler.getNumActiveVoices(), 3);

    // The count drops while three notes are still held. The two voices above it must fade by
    // themselves, since a later note-off would not reach them.
    sampler.setMaxVoices (1);
    render (20);

    EXPECT_EQ (sampler.getVoiceCount(), 1);
    EXPECT_EQ (sampler.getNumActiveVoices(), 1) << "no voice is left where no note-off can reach it";
}
} // namespace

namespace
{
TEST_F (SamplerTest, SettingsCanBeTakenBack)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });

    // A channel filter is lifted again.
    sampler.midiChannel = 5;
    sampler.updateMPELayout();
    render (20);
    // Setting the channel back to 0 must let channel 1 through again, although the filter for
    // channel 5 has already been in use.
    sampler.midiChannel = 0;
    sampler.updateMPELayout();
    render (20);
    EXPECT_GT (peak (render (10, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) })), 0, 0, 10 * blockSize), 0.3f);
    render (40, midi ({ juce::MidiMessage::noteOff (1, 69) }));

    // A voice count changed back before the engine fell silent ends where it was asked to.
    Sampler live (true);
    live.prepareToPlay (rate, blockSize, 2);
    live.setMaxVoices (64);
    // No block runs between the two requests, so the second arrives while the first is still
    // waiting. The last one asked for must win.
    live.setMaxVoices (128);
    juce::AudioBuffer<float> block (2, blockSize);

    for (int i = 0; i < 10; ++i)
        live.processBlock (block, {});

    EXPECT_EQ (live.getVoiceCount(), 128);
}

TEST_F (SamplerTest, OutputsOfAnyWidthGetTheSoundOnce)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    // The stereo output is the reference. Its window starts at sample 2000 to leave out the
    // attack, as the skipped blocks do in the loop below.
    const auto stereoPeak = peak (render (20, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) })), 0, 2000, 20 * blockSize);
    render (40, midi ({ juce::MidiMessage::noteOff (1, 69) }));

    struct Case { int channels; };

    // One channel is narrower than the stereo the voices render, and twelve is wider. Adding both
    // sides of a mono sound into one channel would double the level, far beyond the 5 percent
    // allowed.
    for (const auto& c : { Case { 1 }, Case { 12 } })
    {
        Sampler other (false);
        other.getPreloadSettings().preloadSize = 200000;
        other.setStreamingEnabled (false);
        other.prepareToPlay (rate, blockSize, c.channels);
        other.setMapping (MappingLoadJob ("", MappingState ({ makeLayer ({ makePoint (1, file, 48000, 69) }) }, "m"), false, true));

        juce::AudioBuffer<float> block (c.channels, blockSize);
        float level = 0.0f;

        for (int i = 0; i < 20; ++i)
        {
            other.processBlock (block, i == 0 ? midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }) : juce::MidiBuffer());

            if (i > 8)
                level = std::max (level, block.getMagnitude (0, 0, blockSize));
        }

        EXPECT_NEAR (level, stereoPeak, stereoPeak * 0.05f) << c.channels << " channels: a mono sound is not doubled";
    }
}

TEST_F (SamplerTest, AReverseSoundPassingItsFilesStartReadsSilence)
{
    const auto file = home.getFolder().getChildFile ("ramp.wav");
    ASSERT_TRUE (sampler2::test::writeRamp (file, 4000));
    auto point = makePoint (1, file, 4000, 60);
    auto info = point.getSoundInfo();
    info.reverse = true;
    // At 48 kHz this is 960 samples, less than the 1024 one block moves back, so playback passes
    // the start of the file within the first block.
    info.startOffsetTimeSeconds = 0.02f;
    point = point.withSoundInfo (info);
    load ({ makeLayer ({ point }) });

    // Two octaves up: every block moves 1024 source samples towards the file's start.
    const auto out = render (10, midi ({ juce::MidiMessage::noteOn (1, 84, 0.8f) }));

    for (int i = 0; i < out.getNumSamples(); ++i)
        ASSERT_LE (std::abs (out.getSample (0, i)), 1.0f) << "sample " << i;
}

TEST_F (SamplerTest, EventsAtOrPastTheBlocksEndCountFromTheNextBlock)
{
    const auto file = sine ("a.wav", 440.0);
    load ({ makeLayer ({ makePoint (1, file, 48000, 69) }) });
    render (1);

    // The offset is where the event sits in a block of the given length. In each row it is at or
    // past the end, so no sample of that block belongs to it.
    struct Case { int length, offset; const char* what; };
    const Case cases[] = {
        { 0,         0,              "an empty block, as hosts send to flush" },
        { blockSize, blockSize,      "at the block's end" },
        { blockSize, blockSize + 44, "past the block's end" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // The note-on goes first and the note-off must then end that same note, so the second pass
        // relies on the first.
        for (const auto down : { true, false })
        {
            juce::AudioBuffer<float> block (2, c.length);
            juce::MidiBuffer events;
            events.addEvent (down ? juce::MidiMessage::noteOn (1, 69, 0.8f) : juce::MidiMessage::noteOff (1, 69), c.offset);
            sampler.processBlock (block, events);

            // These blocks carry no events, so the change in sound has to come from the event sent
            // before. The last block is measured, when a released note has faded.
            const auto out = render (40);
            const auto level = peak (out, 0, out.getNumSamples() - blockSize, out.getNumSamples());
            EXPECT_EQ (level > 0.05f, down) << (down ? "the note-on was lost" : "the note-off was lost: the note hangs") << ", level " << level;
        }
    }
}

TEST_F (SamplerTest, OnlyTheResetOfAForcedLoadCuts)
{
    sampler.setStreamingEnabled (true);
    const auto file = sine ("a.wav", 440.0, 96000);
    // A forced load comes first, and the later reset must not cut notes because of anything left
    // over from it.
    sampler.setMapping (MappingLoadJob ("test", MappingState ({ makeLayer ({ makePoint (1, file, 96000, 69) }) }, "test"), true, true));
    render (20);

    render (10, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    // Kept so that its last sample can be compared with the first one after the change: a cut
    // could fall exactly between the two renders.
    const auto before = render (1);
    ASSERT_GT (peak (before, 0, 0, blockSize), 0.3f);

    // A changed bend range resets the engine; its notes fade.
    sampler.setPitchBendRange (7);
    const auto out = render (20);

    // A 440 Hz sine at 0.5 moves at most 0.029 a sample: anything more is a cut.
    auto worstStep = std::abs (out.getSample (0, 0) - before.getSample (0, blockSize - 1));

    for (int i = 1; i < out.getNumSamples(); ++i)
        worstStep = std::max (worstStep, std::abs (out.getSample (0, i) - out.getSample (0, i - 1)));

    EXPECT_LT (worstStep, 0.035f);
}
} // namespace
