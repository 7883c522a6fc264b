/*
 * Runs the plug-in's audio processor as a host would and checks its bus layout, its name and what
 * processBlock leaves in the buffer. The fixture gets a processor from the JUCE factory function,
 * prepares it for 48 kHz and 512 samples, and releases it after the test. The rendering tests fill
 * a buffer and a MIDI buffer, call processBlock and scan the result with checkOutput, where -1
 * means that nothing was found. The allocation test repeats such blocks under two counters, and a
 * separate test proves that the malloc counter does count.
 */
#include "instrument/CorvantideProcessor.h"

#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int preparedBlockSize = 512;

/** Fills every sample with a NaN, as a host's stale buffer might hold, so a frame that fails to
    clear shows up as non-finite output. */
void fillWithGarbage (juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c),
                                           std::numeric_limits<float>::quiet_NaN(),
                                           buffer.getNumSamples());
}

/** Host-style MIDI for one block: a chord at the start, its release half way, a pedal change. */
void fillMidi (juce::MidiBuffer& midi, int numSamples)
{
    midi.clear();
    // Blocks of 0 or 1 samples give half = 0, so the release then shares its position with the
    // chord; 511 samples give 255.
    const auto half = juce::jmax (0, numSamples / 2);

    for (const auto note : { 60, 64, 67 })
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (100)), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, note), half);
    }

    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), half);
}

/** Indices of the first non-finite and the first non-zero sample, or -1. */
struct OutputCheck
{
    // These are sample positions within a channel. Channels are scanned one after the other, so a
    // hit in channel 0 wins over an earlier position in channel 1.
    int firstNonFinite = -1;
    int firstNonZero = -1;
};

OutputCheck checkOutput (const juce::AudioBuffer<float>& buffer)
{
    OutputCheck result;

    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const auto s = buffer.getSample (c, i);

            if (! std::isfinite (s) && result.firstNonFinite < 0)
                result.firstNonFinite = i;

            // NaN compares unequal to zero, so a sample that was never cleared sets both fields,
            // not just firstNonFinite.
            if (s != 0.0f && result.firstNonZero < 0)
                result.firstNonZero = i;
        }
    }

    return result;
}

//==============================================================================
class CorvantideProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor.reset (createPluginFilter());
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks for null.
        ASSERT_NE (processor, nullptr);
        processor->setRateAndBufferSizeDetails (sampleRate, preparedBlockSize);
        processor->prepareToPlay (sampleRate, preparedBlockSize);
    }

    void TearDown() override
    {
        if (processor != nullptr)
            processor->releaseResources();

        processor.reset();
    }

    // Declared before the processor, so it exists before the processor is created and is destroyed
    // after it.
    velmora::test::ScopedTestHome home;
    std::unique_ptr<juce::AudioProcessor> processor;
};

//==============================================================================
TEST_F (CorvantideProcessorTest, FactoryCreatesTheAlignedStereoInstrument)
{
    auto* corvantide = dynamic_cast<CorvantideProcessor*> (processor.get());
    ASSERT_NE (corvantide, nullptr);

    // The address is taken from the derived pointer, since a base class pointer may point
    // elsewhere in the object. A multiple of 64 leaves remainder 0.
    EXPECT_EQ (reinterpret_cast<std::uintptr_t> (corvantide) % 64u, 0u);
    EXPECT_EQ (processor->getBusCount (true), 0);
    ASSERT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (processor->acceptsMidi());
    EXPECT_FALSE (processor->producesMidi());
    EXPECT_NE (processor->getBypassParameter(), nullptr);
}

TEST_F (CorvantideProcessorTest, ReportsTheProductName)
{
    // Hosts and the standalone window may show getName(); it must not be a framework placeholder.
    EXPECT_EQ (processor->getName(), juce::String ("corvantide piano tavik"));
}

TEST_F (CorvantideProcessorTest, RendersFiniteSilenceForEveryBlockSize)
{
    auto* bypass = processor->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    // 1024 is larger than prepared: a buggy host may do that and the frame must cope.
    for (const auto numSamples : { 0, 1, 64, 511, 512, 1024 })
    {
        // Off, on, off takes the same processor into bypass and out again at each block size: 6
        // sizes by 3 values make 18 blocks with no new prepareToPlay between them.
        for (const auto bypassValue : { 0.0f, 1.0f, 0.0f })
        {
            SCOPED_TRACE (juce::String (numSamples) + " samples, bypass " + juce::String (bypassValue));

            bypass->setValue (bypassValue);
            juce::AudioBuffer<float> buffer (2, numSamples);
            juce::MidiBuffer midi;
            fillWithGarbage (buffer);
            fillMidi (midi, numSamples);

            processor->processBlock (buffer, midi);

            const auto check = checkOutput (buffer);
            EXPECT_EQ (check.firstNonFinite, -1);
            EXPECT_EQ (check.firstNonZero, -1);
        }
    }
}

TEST_F (CorvantideProcessorTest, BlockFrameAllocatesNothing)
{
    auto* bypass = processor->getBypassParameter();
    ASSERT_NE (bypass, nullptr);

    juce::AudioBuffer<float> buffer (2, preparedBlockSize);
    juce::MidiBuffer midi;
    // Reserved up front so that the events added by fillMidi don't grow the storage while
    // allocations are counted; clearing a MidiBuffer keeps its memory.
    midi.ensureSize (4096);

    const auto runBlocks = [&] (int numBlocks)
    {
        // Bypass changes every seven rounds: rounds 0 to 6 run with it off, 7 to 13 with it on, 14
        // to 20 off again.
        for (int block = 0; block < numBlocks; ++block)
        {
            for (const auto numSamples : { 64, preparedBlockSize })
            {
                // A host's automation arrives on the audio thread between blocks.
                bypass->setValue ((block / 7) % 2 == 0 ? 0.0f : 1.0f);
                // The last argument lets the buffer keep its memory when it shrinks to 64 samples
                // and grows back to 512, so the test's own resizing adds nothing to the counts.
                buffer.setSize (2, numSamples, false, false, true);
                fillMidi (midi, numSamples);
                processor->processBlock (buffer, midi);
            }
        }
    };

    // Warms up outside the counted part. Eight rounds are the fewest that reach round 7, so bypass
    // has been both off and on before counting starts.
    runBlocks (8);

    // Declared outside the scope so that the counts outlive the counters, and the expectations,
    // which may allocate themselves, run after counting has ended.
    long newCalls = 0, mallocCalls = 0;
    {
        const velmora::test::ScopedMallocCounter mallocCounter;
        const velmora::test::ScopedAllocationCounter newCounter;
        runBlocks (200);
        newCalls = newCounter.getCount();
        mallocCalls = mallocCounter.getCount();
    }

    EXPECT_EQ (newCalls, 0);
    EXPECT_EQ (mallocCalls, 0);
    // The buffer holds the last block: round 199 at 512 samples. 199 / 7 is 28, which is even, so
    // this looks at output with bypass off.
    EXPECT_EQ (checkOutput (buffer).firstNonZero, -1);
}

TEST (ScopedMallocCounterTest, SeesAllocationsThatBypassOperatorNew)
{
    // Without this the zero above could come from a counter that never counts.
    long calls = 0;
    {
        const velmora::test::ScopedMallocCounter counter;
        // AudioBuffer takes its memory from malloc and not from operator new, so an operator new
        // counter alone would miss it.
        juce::AudioBuffer<float> buffer (2, 256);
        // The volatile write keeps the optimiser from dropping the buffer together with its
        // allocation.
        volatile float* escaped = buffer.getWritePointer (0);
        escaped[0] = 1.0f;
        calls = counter.getCount();
    }

    EXPECT_GT (calls, 0);
}

} // namespace
