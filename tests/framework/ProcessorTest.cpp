/*
 * Drives the block-processing frame of velmora::Processor through real processBlock calls and
 * checks the tempo, bypass, latency, parameter and preset behaviour seen from outside. The
 * processor under test overwrites its buffer with a constant, so an output sample reads directly
 * as the gain the frame applied. The first group of tests renders on the test thread with a
 * scripted play head, where a new tempo shows one block after it is set. The second group renders
 * on short-lived threads while the test thread stands as the message thread, so a deferred preset
 * load can be observed half done: a block sets the values, then pumping messages lets the load
 * finish. A block must have run before a load is requested as deferred, otherwise the load is
 * applied at once.
 */
#include "framework/ParameterLoader.h"
#include "framework/Processor.h"
#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace
{
// The order of the entries matters: the preset tests index the saved states as bypass, length,
// hidden. The default of 3 for the internal parameter is also what the deferred-load test reads
// before its first load arrives.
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

    // Overwrites the buffer instead of adding to it, so callers may pass one with undefined
    // contents.
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++processCalls;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), level, buffer.getNumSamples());
    }

    /** The dry signal: one unit impulse at this sample of the stream, silence elsewhere. */
    void fillDrySignal (juce::AudioBuffer<float>& buffer) override
    {
        const auto numSamples = buffer.getNumSamples();

        // The block covers stream samples from drySamplesSoFar up to, but not including,
        // drySamplesSoFar + numSamples. With the impulse at 1000 and blocks of 512, the second
        // block starts at 512 and gets it at index 488. Nothing else is written here, so the
        // silence around the impulse relies on the buffer arriving cleared.
        if (dryImpulseAt >= drySamplesSoFar && dryImpulseAt < drySamplesSoFar + numSamples)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                buffer.setSample (c, static_cast<int> (dryImpulseAt - drySamplesSoFar), 1.0f);

        // Advances on every call, with or without an impulse, because the position is counted over
        // the whole stream and not per block.
        drySamplesSoFar += numSamples;
    }

    using velmora::Processor::setLatencySamples;
    using velmora::Processor::loadPreset;

    /** As the product's own load does, this may wait (for a lock another thread holds). */
    void loadPreset (Preset preset) override
    {
        // An empty std::function throws when called, so the hook is tested first. It runs on
        // whichever thread performs the load and before the base class does any of it, which lets
        // a test hold a load at its start.
        if (beforeLoad)
            beforeLoad();

        velmora::Processor::loadPreset (std::move (preset));
    }

    std::function<void()> beforeLoad;
    // What process() writes to every sample. At 0 the processed signal is silent and whatever is
    // heard comes from the dry path.
    float level = 1.0f;
    int processCalls = 0;
    // The stream position starts at 0 and grows, so an impulse at -1 is never reached and the dry
    // signal stays silent.
    juce::int64 dryImpulseAt = -1, drySamplesSoFar = 0;

private:
    // Static because the base class takes it in its constructor, which runs before any ordinary
    // member of this class exists. All instances share it.
    static inline velmora::ParameterLoader loader;
};

// Play head whose position the test sets by hand. Until the first set() it reports no position at
// all, which differs from a position without a tempo.
class FakePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    void set (std::optional<double> bpm, std::optional<std::pair<int, int>> signature = {}, bool playing = false)
    {
        // Starts from an empty position, so an omitted tempo or signature becomes absent instead
        // of keeping its earlier value.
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

// Keeps the reported values in order, so one comparison checks both how often listeners were told
// and with what. It has no locking and suits tests that render on the test thread.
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
        // The rate is set separately because in JUCE setRateAndBufferSizeDetails() is what changes
        // the value getSampleRate() returns; prepareToPlay() only receives the numbers as
        // arguments.
        processor.setPlayHead (&playHead);
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
    }

    // Runs one block on the calling thread and returns the output. The new buffer is not cleared,
    // which is fine because process() fills it. Zero samples is a valid length here.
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

    // A new tempo needs two renders throughout this test: the first block still works from the
    // position stored earlier and stores the new one, the second works from it.
    playHead.set (90.0);
    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 120.0) << "the first block has no stored position yet";

    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 90.0);
    EXPECT_EQ (recorder.tempos, std::vector<double> { 90.0 });
    EXPECT_EQ (synced.calls, 1) << "tempo-synced parameters are told";

    // The step is 5e-6, half the 1e-5 threshold, so both counts must stay where the change to 90
    // left them.
    playHead.set (90.0 + 5.0e-6);
    render (64);
    render (64);
    EXPECT_EQ (recorder.tempos.size(), 1u) << "changes below 1e-5 notify nobody";
    EXPECT_EQ (synced.calls, 1);

    playHead.set (0.005);
    render (64);
    render (64);
    EXPECT_DOUBLE_EQ (processor.getBPM(), 120.0) << "tempos below 0.01 fall back to the default";

    // With no tempo from the host and a negative default, neither source is usable, yet the tempo
    // must stay positive because bar and beat lengths are divided by it.
    processor.defaultBPM = -5.0;
    playHead.set (std::nullopt);
    render (64);
    render (64);
    EXPECT_GT (processor.getBPM(), 0.0) << "a nonsensical default never reaches the arithmetic";
    EXPECT_TRUE (std::isfinite (processor.barsToSeconds (1.0f)));

    // The listeners are locals and die before the fixture's processor, so they are unregistered
    // here to leave no dangling pointers behind.
    processor.getParameter ("length")->removeListener (&synced);
    processor.removeHostInfoListener (&recorder);
}

TEST_F (FrameFixture, BarsToSeconds)
{
    // At 120 BPM a quarter note lasts 0.5 s. A 4/4 bar is 4 quarters, 2 s; a 6/8 bar is 6 eighths,
    // equal to 3 quarters, 1.5 s, the same as 3/4. Without a signature the result must match 4/4.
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

    // The tempo is still 120 from the last case: a beat is 0.5 s, or 24000 samples at 48 kHz, so
    // one second holds 2 beats and 2 beats take 48000 samples.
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
    // The rate changes without a new prepareToPlay(), so the next block has to notice it. The
    // earlier blocks at 48000 must report nothing, since the expected list holds 44100 alone.
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    render (32);
    // One block follows this change, so the stop must be reported by the very block that sees it,
    // unlike the tempo, which arrives a block later.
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

    // Longer than the fade, so the tail shows that the output stays silent afterwards. The dry
    // signal has no impulse here, which makes each sample the wet gain itself: sample n is 1 - (n
    // + 1) / 250, giving 0.996 at 0, 0.5 at 124 and 0 at 249.
    const auto faded = render (300);

    for (int c = 0; c < 2; ++c)
    {
        EXPECT_NEAR (faded.getSample (c, 0), 1.0f - 1.0f / 250.0f, 1.0e-5f);
        EXPECT_NEAR (faded.getSample (c, 124), 0.5f, 1.0e-5f);
        EXPECT_NEAR (faded.getSample (c, 248), 1.0f / 250.0f, 1.0e-4f);
        EXPECT_NEAR (faded.getSample (c, 249), 0.0f, 1.0e-5f) << "silence on the 250th sample";
        EXPECT_NEAR (faded.getSample (c, 299), 0.0f, 1.0e-6f);
    }

    // The way back mirrors it: sample n is (n + 1) / 250, from 0.004 up to full level at sample
    // 249.
    bypass->setValue (0.0f);
    const auto back = render (250);
    EXPECT_NEAR (back.getSample (0, 0), 1.0f / 250.0f, 1.0e-5f);
    EXPECT_NEAR (back.getSample (0, 249), 1.0f, 1.0e-5f);
}

TEST_F (FrameFixture, BypassSetFromTheMessageThreadReachesTheNextBlock)
{
    processor.getParameter ("bypass")->setValueNotifyingHost (1.0f, false);
    // Lets pending message-thread work run before the block. The block is exactly as long as the
    // fade, so its last sample must be silent.
    velmora::test::pumpMessages (80);
    EXPECT_NEAR (render (250).getSample (1, 249), 0.0f, 1.0e-5f);
}

TEST_F (FrameFixture, EmptyBlocksRunTheFrameWithoutAdvancingTheFade)
{
    processor.getParameter ("bypass")->setValue (1.0f);

    // An empty block still has to reach process() and must not upset the CPU load, where a block
    // duration of zero could otherwise turn a division into infinity or NaN.
    for (int i = 0; i < 10; ++i)
        render (0);

    EXPECT_EQ (processor.processCalls, 10);
    EXPECT_TRUE (std::isfinite (processor.getCpuLoad()));
    // One sample is enough: it must show the first step of the fade, 0.996. Had the ten empty
    // blocks each moved the fade on, it would be lower.
    EXPECT_NEAR (render (1).getSample (0, 0), 1.0f - 1.0f / 250.0f, 1.0e-5f);
}

TEST (Processor, BypassedOutputIsTheDrySignalDelayedByTheLatency)
{
    // 250000 is beyond the line's first size: unless the line grows, the impulse comes out early.
    for (const auto latency : { 0, 100, 250000 })
    {
        SCOPED_TRACE ("latency " + juce::String (latency));
        ToneProcessor processor;
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
        // Mutes the processed signal, so every non-zero sample found below comes from the dry
        // path.
        processor.level = 0.0f;
        processor.getParameter ("bypass")->setValue (1.0f);
        // Set after prepareToPlay(), so the delay has to follow a latency that changes once the
        // processor is prepared.
        processor.setLatencySamples (latency);

        // After the 250-sample fade, so the impulse comes out at full level.
        processor.dryImpulseAt = 1000;
        // With a latency of 100 the impulse must come out at stream sample 1100.
        const auto expectedAt = processor.dryImpulseAt + latency;
        std::vector<std::pair<juce::int64, float>> heard;

        // Runs on past the expected position, so an impulse that is late by a little or appears
        // twice is caught as well.
        for (juce::int64 start = 0; start <= expectedAt + 512; start += 512)
        {
            juce::AudioBuffer<float> buffer (2, 512);
            juce::MidiBuffer midi;
            processor.processBlock (buffer, midi);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    if (const auto s = buffer.getSample (c, i); s != 0.0f)
                        heard.emplace_back (start + i, s);
        }

        const std::vector<std::pair<juce::int64, float>> expected { { expectedAt, 1.0f }, { expectedAt, 1.0f } };
        EXPECT_EQ (heard, expected);
    }
}

TEST_F (FrameFixture, InternalParametersAreHiddenFromTheHost)
{
    auto* hidden = processor.getParameter ("hidden");
    ASSERT_NE (hidden, nullptr);
    EXPECT_TRUE (processor.getParameters().contains (hidden));
    // The cast picks JUCE's own parameter list, the one a host works with, instead of the
    // Processor list that also holds internal parameters. The size of 2 below is bypass and
    // length.
    EXPECT_FALSE (static_cast<juce::AudioProcessor&> (processor).getParameters().contains (hidden));
    EXPECT_EQ (static_cast<juce::AudioProcessor&> (processor).getParameters().size(), 2);
    // Asked twice because a look-up that inserted an empty entry could behave differently the
    // second time.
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
    // The buffer went in cleared, so a 1 in its last sample shows that the output of process()
    // arrived without any fade or dry signal mixed in.
    EXPECT_FLOAT_EQ (buffer.getSample (1, 63), 1.0f);
}

TEST (Processor, TrackPropertiesTreatAnEmptyNameAsNone)
{
    ToneProcessor processor;
    processor.updateTrackProperties ({ "Piano", juce::Colours::red });
    EXPECT_EQ (processor.getTrackName(), std::optional<juce::String> ("Piano"));
    EXPECT_EQ (processor.getTrackColour(), std::optional<juce::Colour> (juce::Colours::red));

    // The empty name must remove "Piano" and not leave the older name standing.
    processor.updateTrackProperties ({ {}, juce::Colours::blue });
    EXPECT_FALSE (processor.getTrackName().has_value());
}

//==============================================================================
TEST_F (FrameFixture, UserPresetsLeaveOutBypassAndLocks)
{
    // Locked so that the two kinds of preset differ: the user preset must store the flag as false,
    // the host preset as true. The same parameter sits at index 1 in the first and index 2 in the
    // second, because only the host preset starts with bypass.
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
    // Every preset also carries a state for a uid that no parameter has. It must be skipped
    // without stopping the rest of the load.
    auto presetWith = [] (float hidden, bool available = true)
    {
        Preset preset;
        preset.addParamState ({ "hidden", hidden, "default", 0.0f, false });
        preset.addParamState ({ "unknown", 1.0f, "default", 0.0f, false });
        preset.available = available;
        return preset;
    };

    render (16);   // the audio runs, so loads wait for the next block
    processor.requestPresetLoad (presetWith (5.0f), true);
    // Replaces the request before it, since no block ran in between; the block below must end at
    // 7.
    processor.requestPresetLoad (presetWith (7.0f), true);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 3.0f) << "nothing happens before the block";

    render (16);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f);

    processor.requestPresetLoad (presetWith (9.0f, false), false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f) << "unavailable presets are ignored";

    processor.getParameter ("hidden")->setLocked (true);
    processor.requestPresetLoad (presetWith (1.0f), false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 7.0f) << "a user preset never moves a locked parameter";

    // The parameter is still locked from the step above, so the same kind of load that just failed
    // to move it now has to succeed through the host flag alone.
    auto hostState = presetWith (2.0f);
    hostState.isDAWSaveState = true;
    processor.requestPresetLoad (hostState, false);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 2.0f) << "a host state restores locked parameters";
}

//==============================================================================
namespace
{
// The ranges of mode are chosen so that a value such as 60 fits wide but lies beyond the end of
// narrow. A load that set the value before switching the config would be visible.
constexpr const char* presetText = R"(
bypass: {name: bypass, type: toggle}
gain: {name: gain, range: {min: 0, max: 1}, default: 0.5}
mode:
  name: mode
  configs:
    narrow: {range: {min: 0, max: 10}}
    wide: {range: {min: 0, max: 100}}
)";

/** Notes every preset it is told about, and on which thread. */
struct PresetRecorder : velmora::Processor::PresetListener
{
    std::vector<std::string> names;
    // Latches: one call from another thread turns it false for the rest of the test.
    bool allOnMessageThread = true;

    void presetChanged (const Preset& preset) override
    {
        names.push_back (preset.name);
        allOnMessageThread = allOnMessageThread && juce::MessageManager::existsAndIsCurrentThread();
    }
};

/** Notes whether the host and the config listeners were told, and whether always on the message thread. */
struct NotificationRecorder : juce::AudioProcessorParameter::Listener,
                              velmora::Parameter::Listener
{
    // Atomic because the callbacks may arrive on a different thread from the one reading the
    // counts, which is exactly what the tests look for.
    std::atomic<int> hostValues { 0 }, configs { 0 };
    std::atomic<bool> allOnMessageThread { true };

    void note (std::atomic<int>& counter)
    {
        ++counter;

        if (! juce::MessageManager::existsAndIsCurrentThread())
            allOnMessageThread = false;
    }

    void parameterValueChanged (int, float) override        { note (hostValues); }
    void parameterGestureChanged (int, bool) override        {}
    void configChanged (velmora::Parameter*) override        { note (configs); }
};

struct PresetLoadFixture : ::testing::Test
{
    PresetLoadFixture()
    {
        processor.addPresetListener (&presets);
        // The cast selects JUCE's listener list, through which value changes reach a host. Config
        // changes come from the Parameter listener list, registered on mode below.
        static_cast<juce::AudioProcessorParameter&> (gain()).addListener (&notifications);
        mode().addListener (&notifications);
        processor.prepareToPlay (48000.0, 64);
    }

    ~PresetLoadFixture() override
    {
        // The recorders are declared after the processor and therefore destroyed before it, so
        // they must be unregistered while they still exist.
        mode().removeListener (&notifications);
        static_cast<juce::AudioProcessorParameter&> (gain()).removeListener (&notifications);
        processor.removePresetListener (&presets);
    }

    velmora::Parameter& gain() { return *processor.getParameter ("gain"); }
    velmora::Parameter& mode() { return *processor.getParameter ("mode"); }

    // The lock flag belongs to the stored gain state and is independent of the host-state flag, so
    // tests can combine the two freely.
    static Preset makePreset (std::string name, float gainValue, bool isHostState = false, bool locked = false)
    {
        Preset preset (isHostState);
        preset.name = std::move (name);
        preset.addParamState ({ "gain", gainValue, "default", 0.0f, locked });
        return preset;
    }

    struct BlockCounts
    {
        long news = 0, deletes = 0, mallocs = 0;
    };

    /** One block on a thread of its own, counting what it allocates and frees. */
    BlockCounts renderOnAudioThread()
    {
        BlockCounts counts;

        // The join makes this synchronous: blocks from here never overlap, and their results can
        // be read without locks. The calling thread pumps no messages meanwhile, so work left for
        // the message thread stays pending until the test pumps.
        std::thread ([&]
        {
            juce::AudioBuffer<float> buffer (2, 64);
            juce::MidiBuffer midi;
            // The counters start after the buffers are built, so the storage of those buffers is
            // not counted.
            const velmora::test::ScopedMallocCounter mallocs;
            const velmora::test::ScopedAllocationCounter allocations;
            processor.processBlock (buffer, midi);
            counts = { allocations.getCount(), allocations.getReleaseCount(), mallocs.getCount() };
        }).join();

        return counts;
    }

    // Declared first so that it is in place before the processor is constructed and outlives it.
    velmora::test::ScopedTestHome home;
    ToneProcessor processor { presetText };
    PresetRecorder presets;
    NotificationRecorder notifications;
};
} // namespace

TEST_F (PresetLoadFixture, TheBlockOnlySetsTheValuesAndTheMessageThreadFinishesTheLoad)
{
    // Makes the audio count as running. Without this block the deferred request below would be
    // applied inside the call itself.
    renderOnAudioThread();

    // Touches each part of a load: a plain value, a config switch with its value and jitter, and a
    // modulation entry. The first two must arrive in the block, the modulation matrix only with
    // the message thread.
    auto preset = makePreset ("next", 0.25f);
    preset.addParamState ({ "mode", 60.0f, "wide", 0.1f, false });
    preset.modMatrix.push_back ({ "lfo", "param-gain", 0.5f, 1.0f, 2.0f, true });
    processor.requestPresetLoad (preset, true);

    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.5f) << "nothing before the block";

    const auto counts = renderOnAudioThread();
    EXPECT_EQ (counts.news, 0);
    EXPECT_EQ (counts.deletes, 0);
    EXPECT_EQ (counts.mallocs, 0);

    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.25f);
    EXPECT_EQ (mode().getConfig().name, "wide");
    EXPECT_FLOAT_EQ (mode().getUserValue(), 60.0f) << "read through the new config's range";
    EXPECT_FLOAT_EQ (mode().jitter.load(), 0.1f);

    EXPECT_TRUE (presets.names.empty()) << "listeners wait for the message thread";
    EXPECT_TRUE (processor.getModMatrix().getSerializedMatrix().empty());
    EXPECT_EQ (notifications.hostValues.load(), 0) << "the host is never told on the audio thread";
    EXPECT_EQ (notifications.configs.load(), 0);

    // From here the message thread runs, and the part the block left open must appear: the matrix,
    // the listeners and the host notification.
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! presets.names.empty(); }));
    EXPECT_EQ (presets.names, std::vector<std::string> { "next" });
    EXPECT_TRUE (presets.allOnMessageThread);
    EXPECT_EQ (processor.getModMatrix().getSerializedMatrix().size(), 1u);
    EXPECT_GT (notifications.hostValues.load(), 0);
    EXPECT_EQ (notifications.configs.load(), 1);
    EXPECT_TRUE (notifications.allOnMessageThread.load());
}

// The host restores its state on its own thread while the message thread finishes a deferred
// load: each is applied as itself, the host's values and locks in full.
TEST_F (PresetLoadFixture, AHostStateRestoredWhileADeferredLoadFinishesIsAppliedWhole)
{
    // Leaves a load half done: the block has set 0.25, and the message thread still has to finish
    // it.
    renderOnAudioThread();
    processor.requestPresetLoad (makePreset ("deferred", 0.25f), true);
    renderOnAudioThread();

    std::promise<void> entered, restored;
    auto enteredFuture = entered.get_future();
    auto restoredFuture = restored.get_future();
    std::atomic<bool> first { true };

    processor.beforeLoad = [&]
    {
        // The hook also runs for the host thread's load, which must pass straight through; waiting
        // there would deadlock, as that thread is the one to release the wait. The exchange limits
        // it to one pass, because setting a promise twice throws.
        if (juce::MessageManager::getInstance()->isThisTheMessageThread() && first.exchange (false))
        {
            entered.set_value();
            restoredFuture.wait();
        }
    };

    std::thread host ([&]
    {
        // Forces the order: the host's load starts once the message thread is inside its own, and
        // runs to its end before that one may continue.
        enteredFuture.wait();
        processor.loadPreset (makePreset ("session", 0.9f, true, true));
        restored.set_value();
    });

    // Pumping is what makes the message thread finish the deferred load and enter the hook. Two
    // names mean that both loads have been announced.
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return presets.names.size() == 2; }, 5000));
    host.join();
    // The hook refers to locals of this test, so it is dropped before they go out of scope.
    processor.beforeLoad = nullptr;

    // The deferred load resumes last, yet neither its 0.25 nor its unlocked flag may replace what
    // the session restored.
    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.9f);
    EXPECT_TRUE (gain().isLocked()) << "the session's lock was lost";
}

TEST_F (PresetLoadFixture, WithoutAudioADeferredLoadIsAppliedAtOnce)
{
    // prepareToPlay() alone does not count as running audio. Both checks pass without a block or
    // any pumping.
    processor.requestPresetLoad (makePreset ("no audio yet", 0.25f), true);

    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.25f);
    EXPECT_EQ (presets.names, std::vector<std::string> { "no audio yet" });
}

TEST_F (PresetLoadFixture, ALoadNoBlockTakesIsAppliedByTheMessageThread)
{
    renderOnAudioThread();
    // Audio has run once, so the request waits, but no further block comes to take it. The message
    // thread has to step in by itself.
    processor.requestPresetLoad (makePreset ("audio stopped", 0.25f), true);
    EXPECT_TRUE (presets.names.empty());

    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! presets.names.empty(); }, 5000));
    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.25f);
    EXPECT_EQ (presets.names, std::vector<std::string> { "audio stopped" });
}

TEST_F (PresetLoadFixture, ALoadAppliedAtOnceComesAfterTakenLoadsAndSupersedesAWaitingOne)
{
    renderOnAudioThread();

    processor.requestPresetLoad (makePreset ("taken", 0.2f), true);
    // This block sets the values of "taken" but leaves its finish pending, so the direct load must
    // complete it first for the listeners to hear both in order.
    renderOnAudioThread();
    processor.loadPreset (makePreset ("direct", 0.8f));
    EXPECT_EQ (presets.names, (std::vector<std::string> { "taken", "direct" })) << "finished first, without waiting for the timer";
    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.8f);

    processor.requestPresetLoad (makePreset ("waiting", 0.3f), true);
    processor.requestPresetLoad (makePreset ("host state", 0.9f, true), false);
    // Gives "waiting" every chance to appear, through a block and through pumping. It must not,
    // since the immediate host state replaced it.
    renderOnAudioThread();
    velmora::test::pumpMessages (100);

    EXPECT_EQ (presets.names, (std::vector<std::string> { "taken", "direct", "host state" }));
    EXPECT_FLOAT_EQ (gain().getUserValue(), 0.9f);
}

TEST_F (PresetLoadFixture, OnlyHostStatesSetLockFlags)
{
    for (const auto deferred : { false, true })
    {
        for (const auto hostState : { false, true })
        {
            // Clears the lock a host-state pass leaves behind. Every preset here carries the flag
            // as true, so the final lock state depends on the preset kind alone.
            gain().setLocked (false);
            renderOnAudioThread();
            processor.requestPresetLoad (makePreset ("locking", 0.1f, hostState, true), deferred);

            if (deferred)
            {
                renderOnAudioThread();
                ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! presets.names.empty(); }));
            }

            EXPECT_FLOAT_EQ (gain().getUserValue(), 0.1f) << "deferred " << deferred << ", host state " << hostState;
            EXPECT_EQ (gain().isLocked(), hostState) << "deferred " << deferred << ", host state " << hostState;
            // Emptied so that the next deferred pass waits for its own load, and the gain is moved
            // off 0.1 so that the value check cannot pass on a leftover.
            presets.names.clear();
            gain().setUserValue (0.5f);
        }
    }
}

TEST_F (PresetLoadFixture, LoadsRequestedWhileBlocksRunArriveInOrderAndEndWithTheNewest)
{
    renderOnAudioThread();

    std::atomic<bool> running { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;

        while (running.load())
        {
            processor.processBlock (buffer, midi);
            // A short pause between blocks, so that requests land before, during and after a
            // block.
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });

    constexpr int requests = 200;

    for (int i = 1; i <= requests; ++i)
    {
        // Name and value both encode the request number; the last one is 200 with a gain of 200 /
        // 200 = 1. As 200 % 7 is 4, that last load is a deferred one.
        const auto preset = makePreset (std::to_string (i), static_cast<float> (i) / requests);

        // Every seventh applied at once, between deferred ones the audio thread may be setting.
        processor.requestPresetLoad (preset, i % 7 != 0);
        // Pumping on every third request varies how many loads pile up before the message thread
        // finishes them.
        velmora::test::pumpMessages (i % 3 == 0 ? 1 : 0);
    }

    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! presets.names.empty() && presets.names.back() == std::to_string (requests); }));
    running = false;
    audio.join();

    EXPECT_FLOAT_EQ (gain().getUserValue(), 1.0f);
    EXPECT_TRUE (presets.allOnMessageThread);
    // Looks for a neighbouring pair that does not strictly rise, compared as numbers because "10"
    // sorts before "9" as text. The sequence 3, 5, 8 passes despite its gaps, while 3, 5, 5 or 5,
    // 3 is caught.
    const auto outOfOrder = std::adjacent_find (presets.names.begin(), presets.names.end(),
                                                [] (const std::string& a, const std::string& b) { return std::stoi (a) >= std::stoi (b); });
    EXPECT_EQ (outOfOrder, presets.names.end()) << "superseded loads may be left out, none comes late or twice";
}

// Hosts may save their state on a thread of their own while the page loads presets on the
// message thread: each save names one whole preset the instance had.
TEST_F (PresetLoadFixture, AHostSavingOnItsOwnThreadWhileThePageLoadsPresetsNamesOneOfThem)
{
    const auto first = FileBackedPreset::createFromPreset (makePreset ("first of the two", 0.25f), "A");
    const auto second = FileBackedPreset::createFromPreset (makePreset ("second", 0.75f), "B");
    const juce::StringArray paths { first.getRelativePath(), second.getRelativePath() };

    std::atomic<bool> running { true };
    // Used by the host thread alone until the join, so it needs no lock.
    juce::StringArray saved;
    std::thread host ([&]
    {
        while (running.load())
        {
            juce::MemoryBlock chunk;
            processor.getStateInformation (chunk);

            // A chunk that cannot be read back as XML gives null and is skipped. Distinct paths
            // are kept once, however many saves the loop makes.
            if (const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), static_cast<int> (chunk.getSize())))
                saved.addIfNotAlreadyThere (xml->getStringAttribute ("lastLoadedPresetPath"));
        }
    });

    // Alternates between two paths of different length, so a save that mixed the two would produce
    // a string matching neither.
    for (int i = 0; i < 300; ++i)
        processor.setLastLoadedPreset (i % 2 == 0 ? first : second, false);

    running = false;
    host.join();

    // An empty path is accepted because a save may happen before the first preset is set.
    for (const auto& path : saved)
        EXPECT_TRUE (path.isEmpty() || paths.contains (path)) << path;
}
