/*
 * Plays a plugin processor block by block without a host and checks what comes out: pitch, level,
 * gain ramps, stereo width, mapping reloads, undo and allocations in the audio callback. The
 * fixture writes a sine piano into the mappings folder of a temporary home, then makes a prepared
 * processor; its render function feeds timed MIDI and joins the blocks into one buffer. Tests call
 * the audio callback and pump messages on the same thread, so a change that needs both is waited
 * for by alternating the two. Rendering is offline by default; tests about real-time behaviour
 * switch that off first and wait until the mapping is loaded.
 */
#include "instrument/CorvantideProcessor.h"

#include "support/MappingFixtures.h"
#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using velmora::test::pumpUntil;

constexpr double rate = 48000.0;
// At 48 kHz one block lasts 256 / 48000 s, about 5.3 ms.
constexpr int blockSize = 256;

// Turns a time into a sample count and drops the fraction: 0.32 s gives 15360 samples, which is
// exactly 60 blocks.
int seconds (double s)   { return static_cast<int> (s * rate); }

struct TimedMessage
{
    // Seconds from the start of the render call that gets the message, not from the processor's
    // first block.
    double time;
    juce::MidiMessage message;
};

//==============================================================================
/** A processor playing a small sine piano from its own mappings folder, rendered offline
    unless told otherwise, so every block is complete. */
class PlayingProcessor : public ::testing::Test
{
protected:
    // The mapping has to be on disk before the processor is made, because the tests rely on the
    // processor finding it in the default folder by itself.
    void SetUp() override
    {
        // Sampled at C3, E4 and E5: every note below is repitched from its nearest sample.
        mappingFile = velmora::test::writeSineMapping (velmora::test::getDefaultMappingsFolder(), "sines",
                                                       { 48, 64, 76 }, "piano", 4.0, rate, rightGain);
        ASSERT_TRUE (mappingFile.existsAsFile());
        processor = makeProcessor();
    }

    std::unique_ptr<CorvantideProcessor> makeProcessor (bool offline = true)
    {
        // createPluginFilter hands over a raw pointer that the caller owns; the unique_ptr takes
        // it at once. The mode, rate and block size are set before prepareToPlay, so they already
        // hold while it runs.
        std::unique_ptr<CorvantideProcessor> p (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
        p->setNonRealtime (offline);
        p->setRateAndBufferSizeDetails (rate, blockSize);
        p->prepareToPlay (rate, blockSize);
        return p;
    }

    /** Renders numSamples with the messages at their times; calls onBlock after each block. */
    juce::AudioBuffer<float> render (CorvantideProcessor& p, int numSamples, const std::vector<TimedMessage>& messages,
                                     const std::function<void (int)>& onBlock = {})
    {
        juce::AudioBuffer<float> out (2, numSamples);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;

        // Message times start from zero in each call, but the processor keeps its state. Notes
        // held at the end of one call go on sounding in the next, which several tests use.
        for (int start = 0; start < numSamples; start += blockSize)
        {
            // The last block may be shorter: 0.5 s is 24000 samples, so 93 full blocks are
            // followed by one of 192.
            const auto length = std::min (blockSize, numSamples - start);
            block.setSize (2, length, false, false, true);
            midi.clear();

            // The whole list is scanned for each block, so messages need no order. One at 0.05 s
            // falls on sample 2400, which lands in the block starting at 2304 with offset 96.
            // Messages at or after the end of the render are never sent.
            for (const auto& m : messages)
                if (const auto at = seconds (m.time); at >= start && at < start + length)
                    midi.addEvent (m.message, at - start);

            p.processBlock (block, midi);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, start, block, c, 0, length);

            // Runs after the block is finished, so a parameter changed in the callback can first
            // affect the next block.
            if (onBlock)
                onBlock (start);
        }

        return out;
    }

    // The cast picks the overload that takes a velocity from 0 to 127; a float would be read as a
    // fraction of full velocity.
    static juce::MidiMessage on (int note)     { return juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (100)); }
    static juce::MidiMessage off (int note)    { return juce::MidiMessage::noteOff (1, note); }
    // Controller 64 is the sustain pedal in the MIDI standard, with 127 for down and 0 for up.
    static juce::MidiMessage pedal (bool down) { return juce::MidiMessage::controllerEvent (1, 64, down ? 127 : 0); }

    // Declared first and so destroyed last: the temporary home is still there while the processor
    // shuts down.
    velmora::test::ScopedTestHome home;
    // Read when SetUp writes the mapping, so a derived fixture has to change it before calling
    // this SetUp.
    float rightGain = 1.0f;
    juce::File mappingFile;
    std::unique_ptr<CorvantideProcessor> processor;
};

//==============================================================================
TEST_F (PlayingProcessor, PlaysTheFolderPianoAtThePitchOfEveryNote)
{
    // The first offline block waits for the mapping that the library is still finding.
    const auto out = render (*processor, seconds (3.0), { { 0.0, on (57) }, { 0.9, off (57) },
                                                          { 1.0, on (69) }, { 1.9, off (69) },
                                                          { 2.0, on (81) }, { 2.9, off (81) } });
    ASSERT_TRUE (processor->getSampler().getLastSavedMapping().has_value());
    EXPECT_EQ (processor->getSampler().getLastSavedMapping()->fileBackedMapping.file, mappingFile);

    // Note 57 lies 9 semitones above the sample at 48 and 7 below the one at 64, so the latter is
    // nearest and gets shifted down. Note 69 is also nearest to 64, and 81 to 76, so both shift
    // up.
    for (const auto& [note, start] : { std::pair { 57, 0.0 }, { 69, 1.0 }, { 81, 2.0 } })
    {
        SCOPED_TRACE ("note " + juce::String (note));
        // Measures from 0.1 s to 0.8 s after the note starts, which leaves out the attack and ends
        // before the note-off at 0.9 s.
        const auto frequency = velmora::test::measureFrequency (out, 0, seconds (start + 0.1), seconds (start + 0.8), rate);
        EXPECT_NEAR (velmora::test::centsBetween (frequency, velmora::test::noteFrequency (note)), 0.0, 3.0);
        EXPECT_GT (velmora::test::peakDecibels (out, seconds (start + 0.1), seconds (start + 0.8)), -12.0f);
    }
}

TEST_F (PlayingProcessor, ThePedalHoldsANoteAndItsReleaseDiesAfterPedalUp)
{
    // The key goes up at 0.5 s while the pedal stays down until 2.0 s. In the first window below
    // only the pedal can be holding the note; the second starts half a second after pedal-up.
    const auto out = render (*processor, seconds (3.0), { { 0.0, pedal (true) }, { 0.05, on (69) },
                                                          { 0.5, off (69) }, { 2.0, pedal (false) } });

    EXPECT_GT (velmora::test::peakDecibels (out, seconds (1.5), seconds (2.0)), -12.0f) << "the pedal let the note go";
    EXPECT_LT (velmora::test::peakDecibels (out, seconds (2.5), seconds (3.0)), -90.0f) << "the note rang on after pedal-up";
}

TEST_F (PlayingProcessor, OfflineRenderingStopsStreamingUntilRealTimeReturns)
{
    // The fixture's processor is offline. One block is rendered after each mode change before
    // streaming is checked, because the test expects the switch to have happened by the end of
    // that block.
    render (*processor, blockSize, {});
    EXPECT_FALSE (processor->getSampler().isStreamingEnabled());

    processor->setNonRealtime (false);
    render (*processor, blockSize, {});
    EXPECT_TRUE (processor->getSampler().isStreamingEnabled());
}

TEST_F (PlayingProcessor, LevelsFollowTheOutputsMagnitude)
{
    EXPECT_EQ (processor->getOutputLevels(), (std::array<float, 2> { 0.0f, 0.0f }));

    // Starts with the bounds reversed, so the first readings move them. The levels are read after
    // each block through the render callback.
    float lowest = 1.0f, highest = 0.0f;
    const auto track = [&] (int)
    {
        for (const auto level : processor->getOutputLevels())
        {
            lowest = std::min (lowest, level);
            highest = std::max (highest, level);
        }
    };

    render (*processor, seconds (1.0), { { 0.0, on (69) }, { 0.6, off (69) } }, track);
    EXPECT_GE (lowest, 0.0f);
    EXPECT_GT (highest, 0.2f);

    // One second of silence lets the 1000 ms release fall to about 1 %.
    render (*processor, seconds (1.0), {});
    // The limit is relative to the highest level seen, so it doesn't depend on how loud the piano
    // is; the small constant leaves room when that level is low.
    EXPECT_LT (processor->getOutputLevels()[0], 0.01f * highest + 1.0e-4f);
    EXPECT_GE (processor->getOutputLevels()[1], 0.0f);
}

// Plays the same note on two processors and changes the gain on one. Dividing the outputs sample
// by sample cancels the piano and leaves the gain that was applied, which must match the
// parameter's smoothed value at both ends of the block.
TEST_F (PlayingProcessor, TheGainRampEndsOnTheNewGainAtTheBlocksLastSample)
{
    auto reference = makeProcessor();
    const std::vector<TimedMessage> notes { { 0.0, on (69) } };

    auto* gain = processor->getParameter ("outputGain");
    std::vector<std::pair<float, float>> ramps;   // the smoothed gain at each block's first and last sample

    const auto test = render (*processor, seconds (0.32), notes, [&] (int start)
    {
        ramps.emplace_back (gain->getSmoothedValue (0), gain->getSmoothedValue (blockSize - 1));

        // Integer division rounds down to a block start: 4800 / 256 is 18, so this matches at
        // sample 4608. The change comes after that block is rendered, so the ramp can't begin
        // before the next one.
        if (start == seconds (0.1) / blockSize * blockSize)
            gain->setUserValue (-12.0f);
    });
    const auto ref = render (*reference, seconds (0.32), notes);

    bool sawARamp = false;

    for (size_t b = 0; b < ramps.size(); ++b)
    {
        const auto [g0, g1] = ramps[b];
        const auto first = static_cast<int> (b) * blockSize;
        const auto last = first + blockSize - 1;

        // Near a zero crossing the quotient would magnify rounding errors, so blocks whose
        // reference is small at either end are skipped.
        if (std::abs (ref.getSample (0, last)) < 0.05f || std::abs (ref.getSample (0, first)) < 0.05f)
            continue;

        // Records that at least one compared block had a moving gain. Without it the test could
        // pass on constant gain alone, if the ramp's blocks were all skipped.
        sawARamp = sawARamp || std::abs (g1 - g0) > 1.0e-3f;
        EXPECT_NEAR (test.getSample (0, first) / ref.getSample (0, first), g0, 1.0e-4f) << "block " << b;
        EXPECT_NEAR (test.getSample (0, last) / ref.getSample (0, last), g1, 1.0e-4f) << "block " << b;
    }

    EXPECT_TRUE (sawARamp);
}

//==============================================================================
class StereoProcessor : public PlayingProcessor
{
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which writes the mapping with this value.
        rightGain = 0.0f;   // the sound is all on the left
        PlayingProcessor::SetUp();
    }
};

TEST_F (StereoProcessor, WidthNarrowsTheImageToMono)
{
    struct Case
    {
        float width;
        // With R = 0 and a width of 0.5, L' is 0.75 L and R' is 0.25 L, a ratio of one third. A
        // width of 1 leaves the right side silent, and 0 gives both sides L / 2.
        float expectedRightToLeft;   // right / left after the width step
    };

    // L' = (L + R) / 2 - w (R - L) / 2 and R' = (L + R) / 2 + w (R - L) / 2, with R = 0.
    const Case cases[] = { { 1.0f, 0.0f }, { 0.5f, 1.0f / 3.0f }, { 0.0f, 1.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("width " + juce::String (c.width));
        // A fresh processor per width, so no note still sounding from the previous case mixes into
        // the measurement.
        auto p = makeProcessor();
        p->getParameter ("outputWidth")->setUserValue (c.width);
        const auto out = render (*p, seconds (0.5), { { 0.0, on (64) } });

        // The last argument is a length, not an end: the window runs from 0.1 s to 0.4 s.
        const auto left = out.getRMSLevel (0, seconds (0.1), seconds (0.3));
        const auto right = out.getRMSLevel (1, seconds (0.1), seconds (0.3));
        // The left level is the divisor below, so it must be clearly above silence.
        ASSERT_GT (left, 0.05f);
        EXPECT_NEAR (right / left, c.expectedRightToLeft, 1.0e-3f);
    }
}

//==============================================================================
TEST_F (PlayingProcessor, TheMappingTransformSetsNoiseGainsAndRelease)
{
    using sampler2::LayerType;

    // A note-off layer takes the hammer gain, capped at 0 dB unless it ignores the sustain pedal.
    // Both pedal layers take the pedal gain. A knob at -60 gives -100, and note-on and ambience
    // layers keep the gain they came with.
    struct Case
    {
        LayerType type;
        bool ignoreSustain;
        float hammer, pedal;
        float expectedGain;
    };

    const Case cases[] = {
        { LayerType::noteOff,   true,   6.0f, 0.0f,  6.0f },
        { LayerType::noteOff,   false,  6.0f, 0.0f,  0.0f },    // never louder than recorded
        { LayerType::noteOff,   false, -9.0f, 0.0f, -9.0f },
        { LayerType::noteOff,   true,  -9.0f, 0.0f, -9.0f },
        { LayerType::pedalDown, false,  6.0f, 4.0f,  4.0f },
        { LayerType::pedalUp,   true,   6.0f, -20.0f, -20.0f },
        { LayerType::noteOff,   true, -60.0f, 0.0f, -100.0f },   // shown as -inf: silent
        { LayerType::pedalDown, false,  6.0f, -60.0f, -100.0f },
        { LayerType::noteOn,    false,  6.0f, 4.0f,  3.5f },    // untouched
        { LayerType::ambience,  false,  6.0f, 4.0f,  3.5f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (static_cast<int> (c.type)) + (c.ignoreSustain ? " ignoring" : " honouring")
                      + " sustain, hammer " + juce::String (c.hammer));
        processor->getParameter ("hammerGain")->setUserValue (c.hammer);
        processor->getParameter ("pedalGain")->setUserValue (c.pedal);
        processor->getParameter ("releaseTime")->setUserValue (0.3f);

        sampler2::Layer layer ("layer", "#000000");
        layer.type = static_cast<int> (c.type);
        layer.ignoreSustain = c.ignoreSustain;
        // The gain of 3.5 and the release of 0.05 match no knob value used here, so finding them
        // in the result proves that the field was left alone.
        layer.layerGainPlaybackDB = 3.5f;
        layer.adsr.release = 0.05f;

        // The transform is called directly on a one-layer state, so no mapping has to be loaded or
        // played for this.
        const auto result = processor->transformMapping (sampler2::MappingState ({ layer }, "piano"));
        ASSERT_EQ (result.getNumLayers(), 1);
        EXPECT_FLOAT_EQ (result.getLayer (0).layerGainPlaybackDB, c.expectedGain);
        // The release knob reaches note-on layers alone; noise and ambience layers keep their own
        // release.
        EXPECT_FLOAT_EQ (result.getLayer (0).adsr.release, c.type == LayerType::noteOn ? 0.3f : 0.05f);
        EXPECT_EQ (result.getName(), "piano");
    }
}

TEST_F (PlayingProcessor, AutomatedReleaseTimeReloadsAtMostEveryHundredMillisecondsEndingOnTheLastValue)
{
    // The first block brings in the initial mapping. The listener is added afterwards, so it
    // counts just the reloads caused by the knob.
    render (*processor, blockSize, {});
    ASSERT_TRUE (processor->getSampler().getLastSavedMapping().has_value());

    struct CountingListener : sampler2::MappingManager::Listener
    {
        void mappingChanged (const sampler2::MappingLoadJob&) override   { ++loads; }
        int loads = 0;
    } listener;

    auto& manager = processor->getSampler().getMappingManager();
    manager.addListener (&listener);

    auto* release = processor->getParameter ("releaseTime");
    const auto startMs = juce::Time::getMillisecondCounter();

    // Moves the parameter 50 times with a pump and a block in between, far more often than reloads
    // are allowed, as host automation would.
    for (int step = 0; step < 50; ++step)
    {
        release->setValueNotifyingHost (static_cast<float> (step) / 100.0f, false);
        velmora::test::pumpMessages (10);
        render (*processor, blockSize, {});
    }

    // This value may arrive while the reload interval is still running. It must then be applied
    // later rather than dropped, which the wait below checks.
    release->setUserValue (0.42f);
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor, blockSize, {});
        return std::abs (manager.getState (false).getLayer (0).adsr.release - 0.42f) < 1.0e-6f;
    }, 3000)) << "the last value was not applied";

    const auto elapsedMs = static_cast<int> (juce::Time::getMillisecondCounter() - startMs);
    EXPECT_GT (listener.loads, 1);
    // The bound follows the time that really passed, so a slow machine doesn't break it. With 650
    // ms elapsed and an interval of 100 ms it is 6 + 2 = 8; the extra two cover the load at the
    // start and the part of an interval cut off by the division.
    EXPECT_LE (listener.loads, elapsedMs / CorvantideProcessor::reloadIntervalMs + 2);
    // The listener is local to this test while the manager lives on in the processor, so it has to
    // be removed before the test returns.
    manager.removeListener (&listener);
}

// The page's edits since the load are in no file: a changed noise gain or release keeps them.
TEST_F (PlayingProcessor, AChangedReleaseKeepsThePagesEditsOfTheMapping)
{
    render (*processor, blockSize, {});
    auto& sampler = processor->getSampler();
    ASSERT_TRUE (sampler.getLastSavedMapping().has_value());
    auto& manager = sampler.getMappingManager();
    // A saved mapping alone is not enough: the edit below touches layer 0, so the live state must
    // have its layers first.
    ASSERT_TRUE (pumpUntil ([&] { render (*processor, blockSize, {}); return manager.getState (false).getNumLayers() > 0; }, 3000));

    // Edits a copy of the layers and builds a new state from it; the manager sees the change only
    // through setMapping.
    auto layers = manager.getState (false).getLayers();
    layers[0].layerGainDB = -7.5f;
    sampler.setMapping (sampler2::MappingLoadJob ("edit", manager.getState (false).withLayers (layers), false, false));

    processor->getParameter ("releaseTime")->setUserValue (0.42f);
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor, blockSize, {});
        return std::abs (manager.getState (false).getLayer (0).adsr.release - 0.42f) < 1.0e-6f;
    }, 3000)) << "the release was not applied";

    // layerGainDB is the edited value and is separate from layerGainPlaybackDB, the field that the
    // noise knobs set. A reload from the file would bring back the old value here.
    EXPECT_FLOAT_EQ (manager.getState (false).getLayer (0).layerGainDB, -7.5f) << "the edit was thrown away";
}

// A state brought back by undo or redo plays the knobs as they are now, not as they were then.
TEST_F (PlayingProcessor, UndoAndRedoBringBackEditsWithTheNoiseGainsAndReleaseTheKnobsShow)
{
    struct Case { const char* action; const char* parameter; float value; const char* restored; };

    const Case cases[] = {
        { "undo", "releaseTime", 0.42f, "base" },
        { "redo", "releaseTime", 0.42f, "edited" },
        { "undo", "pedalGain", -12.0f, "base" },
        { "redo", "pedalGain", -12.0f, "edited" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.action) + " after " + c.parameter);
        // A new processor for each case starts with its own undo history and with its knobs where
        // a new processor has them.
        processor = makeProcessor();
        auto& manager = processor->getSampler().getMappingManager();
        auto& attachment = processor->getSamplerAttachment();
        // Renders and pumps until no load is running and the condition holds. Both parts are
        // needed, because a state that already fits may be about to be replaced by a pending load.
        const auto settle = [&] (const std::function<bool (const sampler2::MappingState&)>& condition)
        {
            return pumpUntil ([&]
            {
                render (*processor, blockSize, {});
                return ! processor->getSampler().isLoadingMapping() && condition (manager.getState (false));
            }, 3000);
        };

        ASSERT_TRUE (settle ([] (const sampler2::MappingState& s) { return s.getName() == "piano"; }));

        // Layer 0 plays the notes, layer 1 the pedal's noise.
        auto base = attachment.getCurrentState().toJSON ({});
        // Works on the JSON form: layer 0 is copied, turned into a pedal layer and appended. That
        // makes two layers, one for each of the knobs tested.
        auto pedalLayer = base["layers"][0];
        pedalLayer["type"] = static_cast<int> (sampler2::LayerType::pedalDown);
        base["layers"].push_back (pedalLayer);
        base["name"] = "base";
        attachment.validateAndSetMapping ("base", base);

        auto edited = attachment.getCurrentState().toJSON ({});
        edited["name"] = "edited";
        edited["layers"][0]["layerGainDB"] = -7.5f;
        // The history now runs from "piano" over "base" to "edited", which is the current state.
        attachment.validateAndSetMapping ("edited", edited);

        // For redo the step back is taken before the knob moves, so that "edited" waits in the
        // history with the old knob values. For undo it is "base" that waits there.
        if (std::string (c.action) == "redo")
            attachment.undo();

        // Holds for "base" and "edited" alike, as both have two layers, so one wait serves both
        // actions.
        ASSERT_TRUE (settle ([] (const sampler2::MappingState& s) { return s.getNumLayers() == 2; }));

        // The release is read from layer 0, which plays the notes, and the pedal gain from layer
        // 1, which plays the noise.
        const auto applied = [&] (const sampler2::MappingState& s)
        {
            return std::string (c.parameter) == "releaseTime" ? std::abs (s.getLayer (0).adsr.release - c.value) < 1.0e-6f
                                                              : std::abs (s.getLayer (1).layerGainPlaybackDB - c.value) < 1.0e-6f;
        };

        processor->getParameter (c.parameter)->setUserValue (c.value);
        // The current state has to show the new knob value first. A mismatch after undo or redo
        // then comes from the restored state and not from a late knob change.
        ASSERT_TRUE (settle (applied)) << "the knob was not applied";

        if (std::string (c.action) == "undo")
            attachment.undo();
        else
            attachment.redo();

        // Waits for the name and not for the knob's value, which the state before the step already
        // had.
        ASSERT_TRUE (settle ([&] (const sampler2::MappingState& s) { return s.getName() == c.restored; }));
        EXPECT_TRUE (applied (manager.getState (false))) << "the restored state plays the knob's old value";
    }
}

TEST_F (PlayingProcessor, EachOfTheSixteenMidiChannelsCanBeChosen)
{
    auto* channel = processor->getParameter ("midiChannel");

    // Goes through the highest and lowest channel and then 0. Each value differs from the one
    // before, so each needs a real change to arrive.
    for (const auto wanted : { 16, 1, 0 })
    {
        channel->setUserValue (static_cast<float> (wanted));
        // No block is rendered here: pumping messages alone has to carry the choice to the
        // sampler.
        EXPECT_TRUE (pumpUntil ([&] { return processor->getSampler().midiChannel.load() == wanted; }, 3000)) << wanted;
    }
}

TEST_F (PlayingProcessor, PlayingInRealTimeAllocatesNothing)
{
    processor->setNonRealtime (false);
    // Loading may allocate, so the count can't start before the load is over and the mapping is
    // saved.
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor, blockSize, {});
        return ! processor->getSampler().isLoadingMapping() && processor->getSampler().getLastSavedMapping().has_value();
    }, 5000));

    std::vector<TimedMessage> passage;

    // Twenty-four notes from 45 to 91 start 20 ms apart, the last at 0.46 s, and are released from
    // 0.6 s to 0.83 s. All of them sound together in between, and the pedal keeps the released
    // ones going until 0.9 s.
    for (int i = 0; i < 24; ++i)
    {
        passage.push_back ({ i * 0.02, on (45 + i * 2) });
        passage.push_back ({ 0.6 + i * 0.01, off (45 + i * 2) });
    }

    passage.push_back ({ 0.3, pedal (true) });
    passage.push_back ({ 0.9, pedal (false) });

    render (*processor, seconds (0.2), passage);   // every path warmed once

    long newCalls = 0, mallocCalls = 0;
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    for (int start = 0; start < seconds (1.2); start += blockSize)
    {
        midi.clear();

        for (const auto& m : passage)
            if (const auto at = seconds (m.time); at >= start && at < start + blockSize)
                midi.addEvent (m.message, at - start);

        // The counters live for one turn of the loop and are made after the MIDI buffer is filled,
        // so what they count is the processor's work on this block.
        const velmora::test::ScopedMallocCounter mallocCounter;
        const velmora::test::ScopedAllocationCounter newCounter;
        processor->processBlock (block, midi);
        newCalls += newCounter.getCount();
        mallocCalls += mallocCounter.getCount();
    }

    EXPECT_EQ (newCalls, 0);
    EXPECT_EQ (mallocCalls, 0);
}

//==============================================================================
TEST_F (PlayingProcessor, NotesPlayedOnThePageSoundAtTheirPitchWithoutAllocatingInTheBlock)
{
    // In real time, with the mapping current and loaded, and every path of these notes run once.
    processor->setNonRealtime (false);
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor, blockSize, {});
        return ! processor->getSampler().isLoadingMapping() && processor->getSampler().getLastSavedMapping().has_value();
    }, 5000));

    // Plays the same two notes that are counted below, from start to release, so that anything set
    // up on first use is done beforehand.
    render (*processor, seconds (1.0), { { 0.0, on (48) }, { 0.0, on (64) }, { 0.3, off (48) }, { 0.3, off (64) } });
    auto& keys = processor->getKeyboardStateAttachment();

    // A note the host plays and one from the page in the same block.
    keys.playNote (64, 0.8f);
    keys.playNote (200, 0.8f);   // no such note: ignored
    // The page's note waits in a queue until the next block takes it, which is checked again after
    // the block.
    ASSERT_TRUE (keys.hasPageNotes());

    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    // The host's note sits at sample 10 of the same block, so notes from both sources meet in a
    // single callback.
    midi.addEvent (on (48), 10);
    long mallocCalls = 0, newCalls = 0;
    {
        const velmora::test::ScopedMallocCounter mallocCounter;
        const velmora::test::ScopedAllocationCounter newCounter;
        processor->processBlock (block, midi);
        // The counts are copied out before the scope ends, so the checks that follow run with no
        // counter active.
        mallocCalls = mallocCounter.getCount();
        newCalls = newCounter.getCount();
    }

    EXPECT_EQ (mallocCalls, 0);
    EXPECT_EQ (newCalls, 0);
    EXPECT_FALSE (keys.hasPageNotes());

    // Both keys show on the page's keyboard.
    keys.processQueuedMidi();
    EXPECT_EQ (keys.getKeyboardState().getNoteStates()[64].pressedState, 2);
    EXPECT_EQ (keys.getKeyboardState().getNoteStates()[48].pressedState, 2);

    processor->setNonRealtime (true);   // every block complete from here
    // The host's note 48 is released at once. By the measured window, which starts at 0.2 s, the
    // page's note 64 is the one left to set the pitch.
    const auto out = render (*processor, seconds (1.0), { { 0.0, off (48) } });
    const auto frequency = velmora::test::measureFrequency (out, 0, seconds (0.2), seconds (0.9), rate);
    EXPECT_NEAR (velmora::test::centsBetween (frequency, velmora::test::noteFrequency (64)), 0.0, 3.0) << frequency;

    keys.stopNote (64);
    // Half a second for the release to die away, before the next render is measured.
    render (*processor, seconds (0.5), {});
    EXPECT_LT (velmora::test::peakDecibels (render (*processor, seconds (0.3), {}), 0, seconds (0.3)), -60.0f)
        << "the page's note went on after it was stopped";
}

//==============================================================================
/** A curve whose value is the same for every velocity. */
std::shared_ptr<const SegmentCurve> flatCurve (float value)
{
    // Start, end and control point get the same y, so the curve from x = 0 to 1 stays level
    // however it is interpolated.
    const auto v = juce::String (value).toStdString();
    return SegmentCurve::fromValue (velmora::parseJSON (R"({"segments":[{"start":{"x":0,"y":)" + v + R"(},"end":{"x":1,"y":)" + v
                                                        + R"(},"control":{"x":0.5,"y":)" + v + "}}]}"));
}

TEST_F (PlayingProcessor, TheUsersVelocityCurveShapesHowLoudNotesPlay)
{
    // The piano's keys follow the note-on velocity.
    ASSERT_TRUE (mappingFile.replaceWithText (mappingFile.loadFileAsString().replace ("\"useNoteOnVelocity\":false",
                                                                                      "\"useNoteOnVelocity\":true")));
    auto& attachment = processor->getSamplerAttachment();
    attachment.loadMappingFromPath (mappingFile);

    // Sets the curve before the note starts, then measures from 0.05 s to 0.35 s, ahead of the
    // note-off at 0.4 s. The second render lets the release fade so that it doesn't leak into the
    // next measurement.
    const auto levelWith = [&] (float curveValue)
    {
        attachment.setVelocityCurve (flatCurve (curveValue));
        const auto out = render (*processor, seconds (0.5), { { 0.0, on (64) }, { 0.4, off (64) } });
        render (*processor, seconds (0.3), {});
        return velmora::test::peakDecibels (out, seconds (0.05), seconds (0.35));
    };

    const auto full = levelWith (1.0f);
    // The expected drop is 20 log10 (0.154), about -16.2 dB against the full level.
    const auto quarter = levelWith (0.25f);
    // Makes sure there is real sound to compare; the difference between two silent renders would
    // say nothing.
    ASSERT_GT (full, -20.0f);

    // Velocity 0.25 against 1: the gain law (linear to 0.12, then a power of 1.7) gives 0.154.
    EXPECT_NEAR (quarter - full, 20.0f * std::log10 (0.154f), 0.5f);
    // Going back to the full curve must restore the first level, so a new curve replaces the old
    // one and doesn't add to it.
    EXPECT_NEAR (levelWith (1.0f), full, 0.1f);
}

TEST_F (PlayingProcessor, TheSamplerAttachmentIsTheFirstOfTheProductsAttachments)
{
    const auto& attachments = processor->getUIAttachments();
    // Gives the position in the list, or the list's size when the pointer isn't in it, which the
    // assertion on the sampler's position relies on.
    const auto indexOf = [&] (const velmora::UIAttachment* a)
    {
        return std::find (attachments.begin(), attachments.end(), a) - attachments.begin();
    };

    const auto sampler = indexOf (&processor->getSamplerAttachment());
    ASSERT_LT (sampler, static_cast<std::ptrdiff_t> (attachments.size()));
    // The keyboard attachment has to follow the sampler's directly, while the mapping file's may
    // stand further on.
    EXPECT_EQ (indexOf (&processor->getKeyboardStateAttachment()), sampler + 1);
    EXPECT_GT (indexOf (&processor->getMappingFileAttachment()), sampler);
}

TEST_F (PlayingProcessor, PageChangesWhilePlayingAllocateNothingOnTheAudioThread)
{
    processor->setNonRealtime (false);
    ASSERT_TRUE (pumpUntil ([&]
    {
        render (*processor, blockSize, {});
        return ! processor->getSampler().isLoadingMapping()
               && processor->getSampler().getMappingManager().getState (false).getName() == "piano";
    }, 5000));

    const auto scale = home.getFolder().getChildFile ("seven.scl");
    // A Scala scale file: a description, the number of notes, then one pitch per line. Values with
    // a dot are cents, in steps of 1200 / 7, and 2/1 is the octave that closes the scale.
    ASSERT_TRUE (scale.replaceWithText ("seven\n 7\n 171.4\n 342.9\n 514.3\n 685.7\n 857.1\n 1028.6\n 2/1\n"));

    auto& attachment = processor->getSamplerAttachment();
    auto& tuning = processor->getSampler().getTuningManager();
    // The edited state is prepared once, before the loop, and set again in each round.
    auto edit = attachment.getCurrentState().toJSON ({});
    edit["name"] = "edited";

    // Each change is made on this thread between blocks, as the page would, and reaches the
    // audio thread through the engine's hand-overs.
    const std::vector<std::function<void()>> changes {
        [&] { attachment.setVelocityCurve (flatCurve (0.5f)); },
        [&] { tuning.loadScaleFile (scale); },
        [&] { attachment.validateAndSetMapping ("edit", edit); },
        [&] { attachment.undo(); },
        [&] { attachment.redo(); },
        [&] { tuning.setMode (sampler2::TuningManager::detuneOnly); },
        [&] { attachment.setVelocityCurve (flatCurve (1.0f)); },
        [&] { tuning.requestReset(); },
    };

    long newCalls = 0, mallocCalls = 0;
    juce::AudioBuffer<float> block (2, blockSize);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);

    for (size_t round = 0; round < 2; ++round)
    {
        // The order matters: the edit must come before undo, and undo before redo, for the history
        // to have a step to take.
        for (size_t c = 0; c < changes.size(); ++c)
        {
            // The change itself may allocate; it runs before the counters of the following blocks
            // exist.
            changes[c]();

            // Each change gets a note of its own, from 57 to 64. It starts in block 0 and is
            // released in block 8, about 43 ms of audio later, which leaves four blocks for the
            // release.
            for (int b = 0; b < 12; ++b)
            {
                midi.clear();

                if (b == 0)
                    midi.addEvent (on (57 + static_cast<int> (c)), 0);
                else if (b == 8)
                    midi.addEvent (off (57 + static_cast<int> (c)), 0);

                // The first round warms every path; the second is counted.
                const velmora::test::ScopedMallocCounter mallocCounter;
                const velmora::test::ScopedAllocationCounter newCounter;
                processor->processBlock (block, midi);

                if (round == 1)
                {
                    newCalls += newCounter.getCount();
                    mallocCalls += mallocCounter.getCount();
                }

                // Messages are handled while the counters are still alive, but the counts were
                // read above, so allocations made here don't enter the totals.
                velmora::test::pumpMessages (4);
            }
        }
    }

    EXPECT_EQ (newCalls, 0);
    EXPECT_EQ (mallocCalls, 0);
    // Redo is the last of the changes to touch the mapping, so the edited state has to be the one
    // left. It also shows that the edits really arrived and the blocks weren't counted on an
    // unchanged mapping.
    EXPECT_EQ (processor->getSampler().getMappingManager().getState (false).getName(), "edited");
}

} // namespace
