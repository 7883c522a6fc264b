#include "framework/ParameterLoader.h"
#include "framework/Processor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
constexpr const char* frameText = R"(
bypass: {name: bypass, type: toggle}
length: {name: length, type: sync, range: {type: sync, min: -4, max: 2}, default: 0.25}
hidden: {name: hidden, internal: true, range: {min: 0, max: 10, step: 1}, default: 3}
)";

/** Renders a constant signal, so the bypass cross-fade shows in the output. */
class ToneProcessor : public velmora::Processor
{
public:
    explicit ToneProcessor (const char* text = frameText)
        : velmora::Processor (text, loader, getDefaultProperties())
    {
    }

    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++processCalls;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, buffer.getNumSamples());
    }

    using velmora::Processor::setLatencySamples;

    float level = 1.0f;
    int processCalls = 0;

private:
    static inline velmora::ParameterLoader loader;
};

class FakePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    void set (std::optional<double> bpm, std::optional<std::pair<int, int>> signature = {}, bool playing = false)
    {
        PositionInfo info;

        if (bpm)
            info.setBpm (*bpm);

        if (signature)
            info.setTimeSignature (TimeSignature { signature->first, signature->second });

        info.setIsPlaying (playing);
        position = info;
    }

    juce::Optional<PositionInfo> position;
};

struct HostInfoRecorder : velmora::Processor::HostInfoListener
{
    std::vector<double> tempos, rates;
    std::vector<bool> playStates;

    void bpmChanged (double bpm) override { tempos.push_back (bpm); }
    void sampleRateChanged (double rate) override { rates.push_back (rate); }
    void playStateChanged (bool isPlaying) override { playStates.push_back (isPlaying); }
};

struct SyncCounter : velmora::Parameter::Listener
{
    int calls = 0;
    void parameterChangedSync (velmora::Parameter*) override { ++calls; }
};

struct FrameFixture : ::testing::Test
{
    FrameFixture()
    {
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
    }

    juce::AudioBuffer<float> render (int numSamples)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        return buffer;
    }

    ToneProcessor processor;
    FakePlayHead playHead;
};
} // namespace

//==============================================================================
TEST_F (FrameFixture, TempoComesFromThePreviousBlocksPosition)
{
    HostInfoRecorder recorder;
    processor.addHostInfoListener (&recorder);
    SyncCounter synced;
    processor.getParameter ("length")->addListener (&synced);

    playHead.set (90.0);
    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 120.0) << "the first block has no stored position yet";

    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 90.0);
    EXPECT_EQ (recorder.tempos, std::vector<double> { 90.0 });
    EXPECT_EQ (synced.calls, 1) << "tempo-synced parameters are told";

    playHead.set (90.0 + 5.0e-6);
    render (64);
    render (64);
    EXPECT_EQ (recorder.tempos.size(), 1u) << "changes below 1e-5 notify nobody";
    EXPECT_EQ (synced.calls, 1);

    playHead.set (0.005);
    render (64);
    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 120.0) << "tempos below 0.01 fall back to the default";

    processor.defaultBPM = -5.0;
    playHead.set (std::nullopt);
    render (64);
    render (64);
    EXPECT_GT (processor.getBPM(), 0.0) << "a nonsensical default never reaches the arithmetic";
    EXPECT_TRUE (std::isfinite (processor.barsToSeconds (1.0f)));

    processor.getParameter ("length")->removeListener (&synced);
    processor.removeHostInfoListener (&recorder);
}

TEST_F (FrameFixture, BarsToSeconds)
{
    const struct { std::optional<std::pair<int, int>> signature; double expected; } cases[] = {
        { std::pair { 4, 4 }, 2.0 },
        { std::pair { 6, 8 }, 1.5 },
        { std::pair { 3, 4 }, 1.5 },
        { std::nullopt, 2.0 },
    };

    for (const auto& c : cases)
    {
        playHead.set (120.0, c.signature);
        render (16);
        render (16);
        EXPECT_DOUBLE_EQ (processor.barsToSeconds (1.0f), c.expected);
    }

    EXPECT_FLOAT_EQ (processor.getSamplesPerBeat(), 24000.0f);
    EXPECT_FLOAT_EQ (processor.secondsToBeats (1.0f), 2.0f);
    EXPECT_FLOAT_EQ (processor.beatsToSamples (2.0f), 48000.0f);
}

TEST_F (FrameFixture, SampleRateAndPlayStateChangesAreReported)
{
    HostInfoRecorder recorder;
    processor.addHostInfoListener (&recorder);

    playHead.set (120.0, {}, true);
    render (32);
    render (32);
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    render (32);
    playHead.set (120.0, {}, false);
    render (32);

    EXPECT_EQ (recorder.rates, std::vector<double> { 44100.0 });
    EXPECT_EQ (recorder.playStates, (std::vector<bool> { true, false }));
    EXPECT_DOUBLE_EQ (processor.getCurrentSampleRate(), 44100.0);

    processor.removeHostInfoListener (&recorder);
}

TEST_F (FrameFixture, BypassFadesLinearlyOver250Samples)
{
    EXPECT_FLOAT_EQ (render (64).getSample (0, 10), 1.0f) << "not bypassed: the processed signal";

    auto* bypass = processor.getParameter ("bypass");
    ASSERT_EQ (processor.getBypassParameter(), bypass);
    bypass->setValue (1.0f); // as host automation would, on the audio thread

    const auto faded = render (300);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_NEAR (faded.getSample (c, 0), 1.0f - 1.0f / 250.0f, 1.0e-5f);
        EXPECT_NEAR (faded.getSample (c, 124), 0.5f, 1.0e-5f);
        EXPECT_NEAR (faded.getSample (c, 248), 1.0f / 250.0f, 1.0e-4f);
        EXPECT_NEAR (faded.getSample (c, 249), 0.0f, 1.0e-5f) << "silence on the 250th sample";
        EXPECT_NEAR (faded.getSample (c, 299), 0.0f, 1.0e-6f);
    }

    bypass->setValue (0.0f);
    const auto back = render (250);
    EXPECT_NEAR (back.getSample (0, 0), 1.0f / 250.0f, 1.0e-5f);
    EXPECT_NEAR (back.getSample (0, 249), 1.0f, 1.0e-5f);
}

TEST_F (FrameFixture, BypassSetFromTheMessageThreadReachesTheNextBlock)
{
    processor.getParameter ("bypass")->setValueNotifyingHost (1.0f, false);
    velmora::test::pumpMessages (80);
    EXPECT_NEAR (render (250).getSample (1, 249), 0.0f, 1.0e-5f);
}

TEST_F (FrameFixture, EmptyBlocksRunTheFrameWithoutAdvancingTheFade)
{
    processor.getParameter ("bypass")->setValue (1.0f);

    for (int i = 0; i < 10; ++i)
        render (0);

    EXPECT_EQ (processor.processCalls, 10);
    EXPECT_TRUE (std::isfinite (processor.getCpuLoad()));
    EXPECT_NEAR (render (1).getSample (0, 0), 1.0f - 1.0f / 250.0f, 1.0e-5f);
}

TEST_F (FrameFixture, LatencyBeyondTheDryLineEnlargesIt)
{
    processor.getParameter ("bypass")->setValue (1.0f);
    processor.setLatencySamples (250000);

    for (int i = 0; i < 4; ++i)
    {
        const auto out = render (512);
        EXPECT_NEAR (out.getMagnitude (256, 256), 0.0f, 1.0e-6f) << "bypassed output is the (silent) dry signal";
    }

    processor.setLatencySamples (100);
    EXPECT_NEAR (render (512).getMagnitude (0, 512), 0.0f, 1.0e-6f);
}

TEST_F (FrameFixture, InternalParametersAreHiddenFromTheHost)
{
    auto* hidden = processor.getParameter ("hidden");
    ASSERT_NE (hidden, nullptr);
    EXPECT_TRUE (processor.getParameters().contains (hidden));
    EXPECT_FALSE (static_cast<juce::AudioProcessor&> (processor).getParameters().contains (hidden));
    EXPECT_EQ (static_cast<juce::AudioProcessor&> (processor).getParameters().size(), 2);
    EXPECT_EQ (processor.getParameter ("nothing"), nullptr);
    EXPECT_EQ (processor.getParameter ("nothing"), nullptr) << "look-ups never insert";
}

TEST (Processor, WithoutBypassParameterTheSignalPassesUnchanged)
{
    ToneProcessor processor ("gain: {name: gain}");
    processor.prepareToPlay (48000.0, 64);
    EXPECT_EQ (processor.getBypassParameter(), nullptr);

    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (buffer.getSample (1, 63), 1.0f);
}

TEST (Processor, TrackPropertiesTreatAnEmptyNameAsNone)
{
    ToneProcessor processor;
    processor.updateTrackProperties ({ "Piano", juce::Colours::red });
    EXPECT_EQ (processor.getTrackName(), std::optional<juce::String> ("Piano"));
    EXPECT_EQ (processor.getTrackColour(), std::optional<juce::Colour> (juce::Colours::red));

    processor.updateTrackProperties ({ {}, juce::Colours::blue });
    EXPECT_FALSE (processor.getTrackName().has_value());
}

//==============================================================================
TEST_F (FrameFixture, UserPresetsLeaveOutBypassAndLocks)
{
    processor.getParameter ("hidden")->setLocked (true);

    const auto user = processor.createPreset ("mine", false);
    const auto host = processor.createPreset ("host", true);

    ASSERT_EQ (user.getParamStates().size(), 2u);
    EXPECT_EQ (user.getParamStates()[0].uid, "length");
    EXPECT_FALSE (user.getParamStates()[1].locked);
    EXPECT_EQ (user.name, "mine");

    ASSERT_EQ (host.getParamStates().size(), 3u);
    EXPECT_EQ (host.getParamStates()[0].uid, "bypass");
    EXPECT_TRUE (host.getParamStates()[2].locked);
}

TEST_F (FrameFixture, DeferredPresetsApplyOnTheNextBlockNewestFirst)
{
    auto presetWith = [] (float hidden, bool available = true)
    {
        Preset preset;
        preset.addParamState ({ "hidden", hidden, "default", 0.0f, false });
        preset.addParamState ({ "unknown", 1.0f, "default", 0.0f, false });
        preset.available = available;
        return preset;
    };

    processor.requestPresetLoad (presetWith (5.0f), true);
    processor.requestPresetLoad (presetWith (7.0f), true);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 3.0f) << "nothing happens before the block";

    render (16);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f);

    processor.requestPresetLoad (presetWith (9.0f, false), false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f) << "unavailable presets are ignored";

    processor.getParameter ("hidden")->setLocked (true);
    processor.requestPresetLoad (presetWith (1.0f), false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f) << "a user preset never moves a locked parameter";

    auto hostState = presetWith (2.0f);
    hostState.isDAWSaveState = true;
    processor.requestPresetLoad (hostState, false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 2.0f) << "a host state restores locked parameters";
}
