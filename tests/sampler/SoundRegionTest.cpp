#include "SamplerFixtures.h"
#include "StreamFixtures.h"

namespace
{
using namespace sampler2;
using namespace sampler2::test;

/** A 24-bit file holding one level throughout: any cut of it is a step of that size. */
bool writeLevel (const juce::File& file, float level, int numSamples)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 1, 24, {}, 0));

    if (writer == nullptr)
        return false;

    juce::AudioBuffer<float> buffer (1, numSamples);

    for (int i = 0; i < numSamples; ++i)
        buffer.setSample (0, i, level);

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

float largestStep (const juce::AudioBuffer<float>& buffer)
{
    float worst = 0.0f;

    for (int i = 1; i < buffer.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (buffer.getSample (0, i) - buffer.getSample (0, i - 1)));

    return worst;
}

using SoundRegionTest = SamplerTest;

//==============================================================================
TEST_F (SoundRegionTest, APointStoredWithoutRangesPlaysItsWholeFile)
{
    constexpr int length = 24000;
    const auto file = sine ("hand.wav", 440.0, length);

    // As a page or a hand-written mapping stores a point: its file and nothing else.
    const auto json = velmora::parseJSON (R"({ "name": "hand", "layers": [ { "name": "piano", "useNoteOnVelocity": false,
        "adsr": { "attack": 0.001, "decay": 0.1, "sustain": 1, "release": 0.05 },
        "noteGroups": [ { "soundPoints": [ { "pointMidiNote": 69, "soundInfo": { "sourceFileAbsolute": ")"
        + file.getFullPathName().toStdString() + R"(" } } ] } ] } ] })");

    sampler.setMapping (MappingLoadJob ("hand", MappingState::fromJSON (json, {}), false, true));

    const auto out = render (length / blockSize + 20, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
    EXPECT_GT (peak (out, 0, length - 2400, length - 2000), 0.4f) << "sounding to the end of the file";
    EXPECT_LT (peak (out, 0, length + blockSize, out.getNumSamples()), 1.0e-6f) << "and no further";

    const auto state = sampler.getMappingManager().getState (false);
    ASSERT_EQ (state.getNumLayers(), 1);
    const auto& info = state.getLayer (0).getNoteGroup (0).getSoundPoint (0).getSoundInfo();
    EXPECT_EQ (info.sourceEndSample, length);
    EXPECT_EQ (info.playbackEndSample, length);
    EXPECT_EQ (info.loopEndSample, length);
}

TEST_F (SoundRegionTest, SoundsEndWithoutAStep)
{
    struct Case { int length; int note; bool reverse; int bendAtBlock; };

    // Recorded at 69: 81 plays them at twice the speed, 57 at half. The short ones are shorter
    // than the cross-fade and the end fade; the long one is bent up while it fades at its end.
    const Case cases[] = {
        { 300, 69, false, -1 }, { 300, 81, false, -1 }, { 1500, 57, false, -1 }, { 1500, 69, true, -1 },
        { 6000, 69, false, 17 },
    };

    for (const auto& c : cases)
    {
        const auto file = home.getFolder().getChildFile ("level" + juce::String (c.length) + (c.reverse ? "r" : "") + ".wav");
        ASSERT_TRUE (writeLevel (file, 0.5f, c.length));

        auto point = makePoint (1, file, c.length, 69);
        auto info = point.getSoundInfo();
        info.reverse = c.reverse;
        info.startOffsetTimeSeconds = c.reverse ? static_cast<float> (c.length / rate) : 0.0f;   // backwards from its end
        load ({ makeLayer ({ point.withSoundInfo (info) }) });

        juce::AudioBuffer<float> out (2, 40 * blockSize);

        for (int b = 0; b < 40; ++b)
        {
            const auto block = render (1, b == 0 ? midi ({ juce::MidiMessage::noteOn (1, c.note, 0.8f) })
                                     : b == c.bendAtBlock ? midi ({ juce::MidiMessage::pitchWheel (1, 16383) })
                                     : juce::MidiBuffer());
            out.copyFrom (0, b * blockSize, block, 0, 0, blockSize);
        }

        const auto what = juce::String (c.length) + " samples at note " + juce::String (c.note) + (c.reverse ? " reversed" : "");
        EXPECT_GT (peak (out, 0, 0, out.getNumSamples()), 0.1f) << what << ": it sounds";
        EXPECT_LT (largestStep (out), 0.01f) << what;
        EXPECT_EQ (sampler.getNumActiveVoices(), 0) << what << ": and has ended";

        const auto state = sampler.getMappingManager().getState (false);
        ASSERT_EQ (state.getNumLayers(), 1);
        const auto& loaded = state.getLayer (0).getNoteGroup (0).getSoundPoint (0).getSoundInfo();
        EXPECT_EQ (loaded.playbackEndSample, c.length) << what << ": the region stays inside its file";
        EXPECT_LE (loaded.loopCrossfadeSamples * 2, c.length) << what;

        render (1, midi ({ juce::MidiMessage::noteOff (1, c.note), juce::MidiMessage::pitchWheel (1, 8192) }));
    }
}

//==============================================================================
TEST_F (SoundRegionTest, ALoopSeamIsTheCrossFadeOfItsEndIntoItsStart)
{
    constexpr int loopStart = 2000, loopEnd = 6000, crossfade = 400;
    constexpr int jump = loopEnd - loopStart - crossfade;

    // Sample i of the file is i / 32768: a ramp that is nowhere periodic, so a seam that is not
    // the cross-fade of the loop's end into its start shows as a wrong value.
    const auto expectedValue = [] (int s, bool reverse)
    {
        const auto fadeStart = reverse ? loopStart : loopEnd - crossfade;

        if (s < fadeStart || s >= fadeStart + crossfade)
            return indexValue (s);

        // The material going out weighs 1 at the fade's far side and 0 at the jump.
        const auto t = static_cast<double> (s - fadeStart) / crossfade;
        const auto own = reverse ? t : 1.0 - t;
        const auto partner = reverse ? s + jump : s - jump;
        return static_cast<float> ((s * own + partner * (1.0 - own)) / 32768.0);
    };

    struct Case { bool reverse; int preloadSize; };

    // The whole sound preloaded, or streamed so that the seam is read from prepared ranges.
    for (const auto& c : { Case { false, 200000 }, Case { false, 512 }, Case { true, 200000 }, Case { true, 512 } })
    {
        const auto file = home.getFolder().getChildFile ("index" + juce::String (c.preloadSize) + (c.reverse ? "r" : "") + ".wav");
        ASSERT_TRUE (writeIndexFile (file, indexFileFrames, 0));

        auto point = makePoint (1, file, indexFileFrames, 69);
        auto info = point.getSoundInfo();
        info.loopMode = 1;
        info.loopStartSample = loopStart;
        info.loopEndSample = loopEnd;
        info.loopCrossfadeSamples = crossfade;
        info.reverse = c.reverse;
        info.startOffsetTimeSeconds = c.reverse ? 0.16f : 0.0f;     // a reverse sound comes down into its loop
        sampler.getPreloadSettings().preloadSize = c.preloadSize;
        load ({ makeLayer ({ point.withSoundInfo (info) }) });

        // At its recorded pitch every output sample is one source sample: follow the player's path.
        const auto out = render (60, midi ({ juce::MidiMessage::noteOn (1, 69, 0.8f) }));
        const auto what = juce::String (c.reverse ? "reverse" : "forward") + ", preload " + juce::String (c.preloadSize);
        const int first = 1000;     // past the attack
        auto s = juce::roundToInt (out.getSample (0, first) * 32768.0f);
        bool inLoop = false;
        int seams = 0, wrong = 0;

        for (int n = first; n < out.getNumSamples(); ++n)
        {
            if (std::abs (out.getSample (0, n) - expectedValue (s, c.reverse)) > 1.0e-6f && wrong++ < 5)
                ADD_FAILURE() << what << ": output " << n << " at source " << s;

            s += c.reverse ? -1 : 1;

            if (inLoop && (c.reverse ? s < loopStart : s >= loopEnd))
            {
                s += c.reverse ? jump : -jump;
                ++seams;
            }

            inLoop = inLoop || (c.reverse ? s >= loopStart && s < loopEnd - crossfade : s > loopStart + crossfade && s < loopEnd);
        }

        EXPECT_GE (seams, 3) << what;
        render (40, midi ({ juce::MidiMessage::noteOff (1, 69) }));
    }
}
} // namespace
