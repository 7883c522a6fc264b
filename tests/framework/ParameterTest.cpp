/*
 * Exercises single parameters built in code, without a loader or a processor: snapping, configs,
 * notifications, jitter, modulation, smoothing, state and text. Two counting listeners record what
 * the parameter's own listeners and the host are told. Synchronous callbacks can be checked
 * straight after a call, while the asynchronous ones need the message loop to run first. Most
 * calls take either a normalised value from 0 to 1 or a user value in the units of the current
 * config, and the two must not be mixed up.
 */
#include "framework/ModMatrix.h"
#include "framework/Parameter.h"
#include "framework/Preset.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using velmora::Parameter;
using velmora::ParameterConfig;

namespace
{
// A step of 0 makes the range continuous, so values are not snapped.
ParameterConfig makeConfig (std::string name, float start, float end, float step, float defaultValue = 0.0f)
{
    ParameterConfig config;
    config.name = std::move (name);
    config.range = juce::NormalisableRange<float> (start, end, step);
    config.defaultValue = defaultValue;
    velmora::setNumberFormat (config);
    return config;
}

// The uid is fixed to "p", which is why the modulation test finds the target under "param-p".
std::unique_ptr<Parameter> makeParameter (std::vector<ParameterConfig> configs, bool internal = false, float jitter = 0.0f)
{
    return std::make_unique<Parameter> ("p", "param", std::move (configs), false, internal, true, jitter, 1);
}

struct CountingListener : Parameter::Listener
{
    // The counters ending in Sync rise during the call that causes them. changed, started and
    // ended rise on a later timer tick, and asyncOrder records the sequence of just those three.
    int changed = 0, changedSync = 0, config = 0, started = 0, startedSync = 0, ended = 0, endedSync = 0, lock = 0;
    std::vector<std::string> asyncOrder;

    void parameterChanged (Parameter*) override { ++changed; asyncOrder.push_back ("changed"); }
    void parameterChangedSync (Parameter*) override { ++changedSync; }
    void configChanged (Parameter*) override { ++config; }
    void gestureStarted (Parameter*) override { ++started; asyncOrder.push_back ("started"); }
    void gestureStartedSync (Parameter*) override { ++startedSync; }
    void gestureEnded (Parameter*) override { ++ended; asyncOrder.push_back ("ended"); }
    void gestureEndedSync (Parameter*) override { ++endedSync; }
    void lockChanged (Parameter*) override { ++lock; }
};

// Stands in for the host by using JUCE's own listener interface. The start and the end of a
// gesture share one counter, so a complete gesture counts 2.
struct HostListener : juce::AudioProcessorParameter::Listener
{
    int values = 0, gestures = 0;
    void parameterValueChanged (int, float) override { ++values; }
    void parameterGestureChanged (int, bool) override { ++gestures; }
};

// Timer callbacks arrive while messages are dispatched, so without this wait the asynchronous
// counters would stay at 0.
void waitForTimerTick() { velmora::test::pumpMessages (80); }
} // namespace

//==============================================================================
TEST (Parameter, ValueChangesBelowThresholdNotifyNobody)
{
    auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f, 0.5f) });
    CountingListener listener;
    p->addListener (&listener);

    // The parameter starts at its default of 0.5, so this is a change of 0.000005, too small to
    // count as one.
    p->setValue (0.5f + 5.0e-6f);
    EXPECT_EQ (listener.changedSync, 0);

    p->setValue (0.6f);
    p->setValue (0.7f);
    p->setValue (0.8f);
    EXPECT_EQ (listener.changedSync, 3);
    EXPECT_EQ (listener.changed, 0) << "async calls wait for the timer";

    waitForTimerTick();
    EXPECT_EQ (listener.changed, 1) << "any number of changes between ticks gives one async call";

    // The listener is declared after the parameter and is destroyed first, so it has to be removed
    // before the test ends or the parameter would keep a dangling pointer.
    p->removeListener (&listener);
}

TEST (Parameter, SetValueSnapsToTheConfigStep)
{
    // The input is normalised and the expectation is in user units. On -12..12, 0.52 is -12 + 0.52
    // * 24 = 0.48 and snaps to 0, while 0.53 is 0.72 and snaps to 1.
    const struct { float start, end, step, in, expectedUser; } cases[] = {
        { 0.0f, 1.0f, 0.5f, 0.33f, 0.5f },
        { 0.0f, 1.0f, 0.5f, 0.2f, 0.0f },
        { -12.0f, 12.0f, 1.0f, 0.52f, 0.0f },
        { -12.0f, 12.0f, 1.0f, 0.53f, 1.0f },
        { 0.0f, 1.0f, 0.0f, 0.33f, 0.33f },
    };

    for (const auto& c : cases)
    {
        auto p = makeParameter ({ makeConfig ("default", c.start, c.end, c.step) });
        p->setValue (c.in);
        EXPECT_NEAR (p->getUserValue(), c.expectedUser, 1.0e-5f) << c.in;
    }
}

TEST (Parameter, InternalParametersStayHiddenFromTheHost)
{
    for (const auto internal : { false, true })
    {
        auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) }, internal);
        CountingListener listener;
        HostListener host;
        p->addListener (&listener);
        // Parameter declares its own addListener, which hides the base class's function of that
        // name, so the cast is needed to register a host listener.
        static_cast<juce::AudioProcessorParameter&> (*p).addListener (&host);

        p->setValueNotifyingHost (0.4f, false);
        p->beginGesture();
        p->endGesture();

        EXPECT_NEAR (p->getValue(), 0.4f, 1.0e-6f);
        // An internal parameter still tells its own listeners about a new value, but its gestures
        // reach neither them nor the host.
        EXPECT_EQ (listener.changedSync, 1);
        EXPECT_EQ (host.values, internal ? 0 : 1);
        EXPECT_EQ (host.gestures, internal ? 0 : 2);
        EXPECT_EQ (listener.startedSync, internal ? 0 : 1);

        static_cast<juce::AudioProcessorParameter&> (*p).removeListener (&host);
        p->removeListener (&listener);
    }
}

TEST (Parameter, ForcedHostNotificationSendsAnUnchangedValue)
{
    auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) });
    HostListener host;
    static_cast<juce::AudioProcessorParameter&> (*p).addListener (&host);

    // The value is already 0, so the unforced call has nothing to report and the forced one sends
    // it anyway.
    p->setValueNotifyingHost (0.0f, false);
    EXPECT_EQ (host.values, 0);
    p->setValueNotifyingHost (0.0f, true);
    EXPECT_EQ (host.values, 1);

    static_cast<juce::AudioProcessorParameter&> (*p).removeListener (&host);
}

TEST (Parameter, GesturesAreDeliveredAsyncInOrder)
{
    auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) });
    CountingListener listener;
    p->addListener (&listener);
    // The same listener is added twice and a null one once. Each synchronous counter must still
    // end at 1, and notifying must cope with the null that was passed in.
    p->addListener (&listener);
    p->addListener (nullptr);

    p->setUserValueWithGesture (0.25f);
    EXPECT_EQ (listener.startedSync, 1) << "duplicates are ignored";
    EXPECT_EQ (listener.endedSync, 1);

    waitForTimerTick();
    // Within one tick the pending change is delivered before the start and end of the gesture, so
    // an asynchronous listener cannot expect the change to arrive between the two.
    EXPECT_EQ (listener.asyncOrder, (std::vector<std::string> { "changed", "started", "ended" }));

    p->removeListener (&listener);
}

TEST (Parameter, SwitchingConfigKeepsTheUserValue)
{
    auto p = makeParameter ({ makeConfig ("small", 0.0f, 1.0f, 0.0f), makeConfig ("large", 0.0f, 10.0f, 0.0f) });
    CountingListener listener;
    p->addListener (&listener);
    HostListener host;
    static_cast<juce::AudioProcessorParameter&> (*p).addListener (&host);

    p->setUserValue (0.7f);
    // The user value stays at 0.7, so on 0..10 the normalised value drops from 0.7 to 0.07. The
    // host works with the normalised value and therefore has to be told.
    p->setConfig (1);
    EXPECT_EQ (p->getConfigIndex(), 1);
    EXPECT_NEAR (p->getUserValue(), 0.7f, 1.0e-5f);
    EXPECT_NEAR (p->getValue(), 0.07f, 1.0e-5f);
    EXPECT_EQ (listener.config, 1);
    // The count is still 1 after setUserValue() and setConfig() together, so setting a user value
    // by itself does not notify the host.
    EXPECT_EQ (host.values, 1) << "the host hears of the switch";

    p->setConfig (0);
    EXPECT_NEAR (p->getUserValue(), 0.7f, 1.0e-5f);

    p->setUserValue (1.0f);
    p->setConfig (1);
    // 8 is legal on 0..10 but not on 0..1, so switching back has to clamp it to 1.
    p->setUserValue (8.0f);
    p->setConfig (0);
    EXPECT_NEAR (p->getUserValue(), 1.0f, 1.0e-6f) << "a value beyond the new range is clamped";

    static_cast<juce::AudioProcessorParameter&> (*p).removeListener (&host);
    p->removeListener (&listener);
}

TEST (Parameter, ConfigIndicesWrapWithoutGoingNegative)
{
    // With two configs, C++ gives -5 % 2 = -1, which is no valid index. The wrap has to lift the
    // remainder into 0..1, so -5 selects config 1.
    const struct { int index, expected; } cases[] = { { 2, 0 }, { 3, 1 }, { -1, 1 }, { -2, 0 }, { -5, 1 } };

    for (const auto& c : cases)
    {
        auto p = makeParameter ({ makeConfig ("a", 0.0f, 1.0f, 0.0f), makeConfig ("b", 0.0f, 2.0f, 0.0f) });
        p->setConfig (c.index);
        EXPECT_EQ (p->getConfigIndex(), c.expected) << c.index;
        // The text comes from the current config, so a bad index would also show up here.
        EXPECT_NO_THROW (p->getText (0.5f, 100));
    }
}

TEST (Parameter, NumberOfSteps)
{
    // Both ends count as steps: 24 / 1 + 1 = 25 and 1 / 0.5 + 1 = 3. A continuous range reports
    // 100, and so does a step so fine that it would give about a million.
    const struct { float start, end, step; int expected; } cases[] = {
        { -12.0f, 12.0f, 1.0f, 25 },
        { -12.0f, 12.0f, 0.0f, 100 },
        { 0.0f, 1.0f, 0.5f, 3 },
        { 0.0f, 1.0f, 0.000001f, 100 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (makeParameter ({ makeConfig ("default", c.start, c.end, c.step) })->getNumSteps(), c.expected);
}

TEST (Parameter, JitterStaysWithinItsAmount)
{
    auto still = makeParameter ({ makeConfig ("default", 0.0f, 10.0f, 0.0f) });
    still->setUserValue (5.0f);
    // With a jitter of 0 the processed value is exactly the user value.
    EXPECT_FLOAT_EQ (still->getProcessedValue (-1), 5.0f);

    auto jittered = makeParameter ({ makeConfig ("default", 0.0f, 10.0f, 0.0f) }, false, 0.1f);
    jittered->setUserValue (5.0f);

    // Each extreme starts at the opposite end of the range, so the first reading replaces both.
    float lowest = 10.0f, highest = 0.0f;

    for (int i = 0; i < 2000; ++i)
    {
        const auto v = jittered->getProcessedValue (-1);
        lowest = std::min (lowest, v);
        highest = std::max (highest, v);
    }

    // The amount is a share of the normalised range: 0.1 on 0..10 moves the value by up to 1
    // either way, so 5 stays within 4..6. The two checks below make sure the readings do spread,
    // instead of clustering near 5.
    EXPECT_GE (lowest, 4.0f);
    EXPECT_LE (highest, 6.0f);
    EXPECT_LT (lowest, 4.5f) << "values spread over the jitter range";
    EXPECT_GT (highest, 5.5f);

    // At the upper limit an upward jitter of 0.1 would reach 11 if the result were not clamped.
    jittered->setUserValue (10.0f);

    for (int i = 0; i < 200; ++i)
        EXPECT_LE (jittered->getProcessedValue (-1), 10.0f) << "jitter never leaves the range";
}

TEST (Parameter, ModulationAddsToTheNormalisedValue)
{
    // On a 0..10 range a depth of 0.25 moves the value by 2.5, not by 0.25 of a user unit; the
    // voice's own modulation adds to the global one, and the sum stays within the range.
    struct Case { float userValue; float global; float voiceValue; float expectedGlobal; float expectedVoice; } const cases[] = {
        { 3.0f, 1.0f,  0.0f,  5.5f, 5.5f },
        { 3.0f, 0.0f,  1.0f,  3.0f, 5.5f },
        { 3.0f, 1.0f,  1.0f,  5.5f, 8.0f },
        { 9.0f, 1.0f,  1.0f, 10.0f, 10.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.userValue) + " global " + juce::String (c.global) + " voice " + juce::String (c.voiceValue));
        velmora::ModMatrix matrix;
        matrix.registerSource ("env", "envelope", 1, false);
        auto p = makeParameter ({ makeConfig ("default", 0.0f, 10.0f, 0.0f) });
        // Attaching the matrix registers the parameter as a target, so this comes before the
        // connection that names "param-p".
        p->setModMatrix (&matrix);
        ASSERT_TRUE (matrix.hasTarget ("param-p"));
        EXPECT_EQ (p->getModTarget().matrix, &matrix);

        matrix.prepareToPlay (48000.0);
        matrix.setConnection ("env", "param-p", { 0.25f, 0.0f, 0.0f, false });
        matrix.setGlobalSourceValue ("env", c.global);
        // Voice 5 alone gets a value of its own. Voice 7 is read later to show what a voice sees
        // when just the global value applies.
        matrix.setSourceValue ("env", 5, c.voiceValue);

        for (int block = 0; block < 4; ++block)
            matrix.calculateTargetValues (512);

        // The user value is set after the matrix has been calculated, and the result must still
        // include both, so the sum has to be formed when the value is read.
        p->setUserValue (c.userValue);
        EXPECT_NEAR (p->getUserValue(), c.userValue, 1.0e-5f) << "modulation leaves the set value alone";
        EXPECT_NEAR (p->getProcessedValue (7), c.expectedGlobal, 1.0e-4f) << "a voice without modulation";
        EXPECT_NEAR (p->getProcessedValue (5), c.expectedVoice, 1.0e-4f);
    }
}

//==============================================================================
TEST (Parameter, SmoothedBlockRampsToTheNewValue)
{
    struct Case { int blockSize; std::vector<float> startOfBlock; } const cases[] = {
        // 479-sample ramp at 48 kHz (0.01 s as a float is just below 0.01).
        { 512, { 0.0f, 1.0f, 1.0f } },
        { 256, { 0.0f, 256.0f / 479.0f, 1.0f } },
    };

    for (const auto& c : cases)
    {
        auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) });
        p->prepareToPlay (48000.0, c.blockSize);
        p->setUserValue (1.0f);

        // The buffer is a straight line between the ramp's values at the start of this block and
        // of the next. With 512 samples the ramp ends inside the first block, yet the line is
        // stretched over all of it: sample 37 is 37 / 512, about 0.072, not 37 / 479.
        for (size_t block = 0; block < c.startOfBlock.size(); ++block)
        {
            p->startBlock (c.blockSize);
            const auto& buffer = p->getSmoothedBuffer();
            const auto first = c.startOfBlock[block];
            // After the last listed block the ramp has finished, so the line ends at 1.
            const auto next = block + 1 < c.startOfBlock.size() ? c.startOfBlock[block + 1] : 1.0f;

            EXPECT_NEAR (buffer.getSample (0, 0), first, 1.0e-4f) << c.blockSize << " block " << block;

            for (int i = 0; i < c.blockSize; i += 37)
                EXPECT_NEAR (p->getSmoothedValue (i), first + (next - first) * static_cast<float> (i) / static_cast<float> (c.blockSize), 1.0e-4f)
                    << c.blockSize << " block " << block << " sample " << i;
        }
    }
}

TEST (Parameter, SmoothingTimeAppliesFromTheNextBlock)
{
    auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) });
    p->prepareToPlay (1000.0, 10);
    // The default 0.01 s is about 10 samples at 1000 Hz, a ramp over nearly the whole block that
    // starts at 0. The new time has to replace it when the block starts.
    p->setSmoothingTime (0.0f);
    p->setUserValue (1.0f);
    p->startBlock (10);
    EXPECT_FLOAT_EQ (p->getSmoothedValue (0), 1.0f) << "no ramp: the block is flat at the new value";
}

TEST (Parameter, OversizedBlocksStayInsideThePreparedBuffer)
{
    auto p = makeParameter ({ makeConfig ("default", 0.0f, 1.0f, 0.0f) });
    p->prepareToPlay (48000.0, 64);
    p->setUserValue (1.0f);
    // The host sends more samples than were announced. The buffer keeps its 64 samples, so reading
    // at index 4000 has to be limited to what is there.
    p->startBlock (4096);

    EXPECT_EQ (p->getSmoothedBuffer().getNumSamples(), 64);
    EXPECT_TRUE (std::isfinite (p->getSmoothedValue (4000)));
}

//==============================================================================
TEST (Parameter, StateRoundTrip)
{
    auto p = makeParameter ({ makeConfig ("small", 0.0f, 1.0f, 0.0f), makeConfig ("large", 0.0f, 10.0f, 0.0f) });
    CountingListener listener;
    p->addListener (&listener);

    // The config has to be switched before the value is applied: on "small", 7 would be clamped to
    // 1.
    p->setState ({ "p", 7.0f, "large", 0.25f, true });
    EXPECT_EQ (p->getConfigIndex(), 1);
    EXPECT_NEAR (p->getUserValue(), 7.0f, 1.0e-5f) << "the value is read in its own config's units";
    EXPECT_TRUE (p->isLocked());
    EXPECT_FLOAT_EQ (p->jitter.load(), 0.25f);
    EXPECT_EQ (listener.lock, 1);

    const auto state = p->getState();
    EXPECT_EQ (state.uid, "p");
    EXPECT_EQ (state.config, "large");
    EXPECT_NEAR (state.value, 7.0f, 1.0e-5f);
    EXPECT_TRUE (state.locked);

    // The rest of the state still counts when the config name is unknown: 0.5 is applied in the
    // units of "large", which stays current.
    p->setState ({ "p", 0.5f, "missing", 0.0f, false });
    EXPECT_EQ (p->getConfigIndex(), 1) << "an unknown config name leaves the config alone";
    EXPECT_NEAR (p->getUserValue(), 0.5f, 1.0e-5f);

    p->removeListener (&listener);
}

TEST (Parameter, TextConversionUsesTheCurrentConfig)
{
    auto p = makeParameter ({ makeConfig ("default", -12.0f, 12.0f, 1.0f) });
    EXPECT_EQ (p->getText (p->convertTo0to1 (3.0f), 100), "3");
    EXPECT_NEAR (p->getValueForText ("-6"), p->convertTo0to1 (-6.0f), 1.0e-6f);
    EXPECT_NEAR (p->getValueForText ("40"), 1.0f, 1.0e-6f) << "texts beyond the range are clamped";
    // 0 in user units is the middle of -12..12, so the normalised result is 0.5. Letting a NaN
    // through would put it into the parameter's value.
    EXPECT_NEAR (p->getValueForText ("nan"), p->convertTo0to1 (0.0f), 1.0e-6f) << "not a number, so 0 like any other";
    // The name is cut to the length asked for, so "param" becomes "par".
    EXPECT_EQ (p->getName (3), "par");
    EXPECT_NEAR (p->getDefaultValue(), 0.5f, 1.0e-6f);
}
