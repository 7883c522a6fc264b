#pragma once

#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

/*  What a plug-in validator checks, run against processors that a host made: the built VST3
    through JUCE's hosting, or the product's processor in the test's own process (where the
    audio-thread guard sees the product's code). Written once for both; only juce::AudioProcessor
    is used.
*/
namespace velmora::test
{
/** How one kind of host makes and drives its processors. */
struct ValidationHost
{
    /** A new instance, not yet prepared; nullptr (with a test failure) when it cannot be made. */
    std::function<std::unique_ptr<juce::AudioProcessor>()> create;

    /** Runs host automation as the host's audio thread would. */
    std::function<void (const std::function<void()>&)> runAsAudioThread = [] (const std::function<void()>& f) { f(); };

    /** Checked after every block on the thread that processed it; an empty text is a pass. */
    std::function<std::string()> takeAudioThreadFault = [] { return std::string(); };

    /** Destroys an instance on the thread that used it. Null hands it to the message thread
        instead: VST3 components are made and destroyed there (JUCE's hosting hands creation
        there itself). */
    std::function<void (std::unique_ptr<juce::AudioProcessor>)> destroyOnThisThread;
};

//==============================================================================
/** JUCE's VST3 wrapper emulates MIDI controllers with parameters named "MIDI CC channel|number":
    they belong to the wrapper, carry no state, and their automation becomes MIDI. */
inline bool isWrapperMidiControllerParameter (const juce::AudioProcessorParameter& parameter)
{
    const auto name = parameter.getName (128);

    if (! name.startsWith ("MIDI CC "))
        return false;

    const auto numbers = name.fromFirstOccurrenceOf ("MIDI CC ", false, false);
    return numbers.containsOnly ("0123456789|") && numbers.upToFirstOccurrenceOf ("|", false, false).isNotEmpty()
           && numbers.fromFirstOccurrenceOf ("|", false, false).isNotEmpty();
}

/** The first NaN, infinity or denormal of the buffer, as a failure. */
inline ::testing::AssertionResult isCleanOutput (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (const auto s = buffer.getSample (c, i); ! std::isfinite (s) || std::fpclassify (s) == FP_SUBNORMAL)
                return ::testing::AssertionFailure() << "channel " << c << " sample " << i << " is " << s;

    return ::testing::AssertionSuccess();
}

//==============================================================================
class HostValidation
{
public:
    static constexpr int blockSizes[] = { 0, 1, 17, 64, 512, 4096, 8192 };
    static constexpr double sampleRates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };
    static constexpr int largestBlock = 8192;

    HostValidation (ValidationHost hostToUse, unsigned seed) : host (std::move (hostToUse)), random (seed) {}

    /** The sine piano the checks play, in the test home's mappings folder, found by every instance. */
    static void writePiano()
    {
        ASSERT_TRUE (writeSineMapping (getDefaultMappingsFolder(), "sines", { 36, 48, 60, 72, 84 }, "piano", 2.0).existsAsFile());
    }

    //==============================================================================
    /** Instances one after another, each prepared and played before it goes. */
    void createInARow (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            SCOPED_TRACE ("instance " + juce::String (i));
            auto processor = host.create();
            ASSERT_NE (processor, nullptr);
            playBriefly (*processor, 48000.0, 512, 4);
            processor.reset();
            pumpMessages (5);
        }
    }

    /** Instances requested, played and released on threads of their own, all at once. */
    void createAtOnce (int count)
    {
        std::atomic<int> finished { 0 };
        std::vector<std::thread> threads;
        std::mutex doneLock;
        std::vector<std::unique_ptr<juce::AudioProcessor>> done;

        for (int i = 0; i < count; ++i)
        {
            threads.emplace_back ([&, i]
            {
                SCOPED_TRACE ("thread " + juce::String (i));
                auto processor = host.create();

                if (processor != nullptr)
                    playBriefly (*processor, sampleRates[static_cast<size_t> (i) % std::size (sampleRates)], 512, 20);

                if (host.destroyOnThisThread)
                {
                    host.destroyOnThisThread (std::move (processor));
                }
                else
                {
                    const std::lock_guard<std::mutex> l (doneLock);
                    done.push_back (std::move (processor));
                }

                ++finished;
            });
        }

        // The instances may post to the message thread while they are made and destroyed.
        EXPECT_TRUE (pumpUntil ([&]
        {
            const std::lock_guard<std::mutex> l (doneLock);
            done.clear();
            return finished.load() == count;
        }, 60000));

        for (auto& t : threads)
            t.join();

        done.clear();
    }

    /** Block sizes and sample rates changing between blocks, random notes, random automation of
        every parameter in every block, offline switched on and off, and the state saved and
        restored at random moments and compared after the round trip. */
    void playWithEverythingChanging (juce::AudioProcessor& processor, int numBlocks)
    {
        auto rate = sampleRates[1];
        processor.setNonRealtime (false);
        prepare (processor, rate);

        // A new instance still loads its piano: a state saved before that is not the one after.
        ASSERT_TRUE (waitForSteadyState (processor)) << "the state keeps changing on its own";

        for (int block = 0; block < numBlocks; ++block)
        {
            SCOPED_TRACE ("block " + juce::String (block));

            if (chance (0.1))
            {
                rate = sampleRates[pick (std::size (sampleRates))];
                processor.releaseResources();
                prepare (processor, rate);
            }

            if (chance (0.1))
                processor.setNonRealtime (! processor.isNonRealtime());

            if (chance (0.08))
                checkStateRoundTrip (processor);

            automateEveryParameter (processor);
            process (processor, blockSizes[pick (std::size (blockSizes))], true);
        }

        processor.setNonRealtime (false);
        processor.releaseResources();
    }

    /** Saves and restores the state from this thread while another plays, as a host's message
        thread does; the parameters stay put, so every round trip must give them back. */
    void saveAndRestoreWhilePlaying (juce::AudioProcessor& processor, int rounds)
    {
        prepare (processor, 48000.0);
        std::atomic<bool> stop { false };
        std::thread audio ([&]
        {
            while (! stop.load())
            {
                process (processor, 256, true);
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        const auto values = getStateParameterValues (processor);

        for (int round = 0; round < rounds && ! ::testing::Test::HasFatalFailure(); ++round)
        {
            pumpMessages (static_cast<int> (random() % 30));
            processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
            pumpMessages (5);

            juce::MemoryBlock again;
            processor.getStateInformation (again);
            EXPECT_EQ (getStateParameterValues (processor), values) << "round " << round;
            EXPECT_GT (again.getSize(), 0u);
        }

        stop = true;
        audio.join();
        processor.releaseResources();
    }

    /** After the notes end, blocks of silence come out as clean silence. */
    void silenceStaysClean (juce::AudioProcessor& processor)
    {
        prepare (processor, 48000.0);
        process (processor, 512, true);

        juce::MidiBuffer allOff;
        allOff.addEvent (juce::MidiMessage::allNotesOff (1), 0);
        allOff.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), 0);
        juce::AudioBuffer<float> buffer (2, 512);
        float lastPeak = 1.0f;

        for (int block = 0; block < 48000 * 4 / 512; ++block)
        {
            buffer.clear();
            processor.processBlock (buffer, allOff);
            allOff.clear();
            checkBlock (buffer);
            lastPeak = std::max (buffer.getMagnitude (0, 0, 512), buffer.getMagnitude (1, 0, 512));
        }

        EXPECT_LT (lastPeak, 1.0e-5f) << "the notes never ended";
        processor.releaseResources();
    }

    /** An instance restored from another's state renders what that one rendered. Offline, so
        both wait for their piano. */
    void renderAfterRestoreEqualsBefore()
    {
        const auto original = host.create();
        ASSERT_NE (original, nullptr);

        // Away from the defaults, bypass off: the state has something to carry.
        for (auto* p : original->getParameters())
            if (! isWrapperMidiControllerParameter (*p) && p != original->getBypassParameter())
                p->setValueNotifyingHost (uniform (0.2f, 0.8f));

        pumpMessages (400);   // reloads that the parameters cause come at most every 100 ms

        juce::MemoryBlock state;
        original->getStateInformation (state);
        const auto before = renderPassage (*original);

        const auto restored = host.create();
        ASSERT_NE (restored, nullptr);
        restored->setStateInformation (state.getData(), static_cast<int> (state.getSize()));
        pumpMessages (400);
        EXPECT_EQ (getStateParameterValues (*restored), getStateParameterValues (*original));

        const auto after = renderPassage (*restored);
        ASSERT_EQ (after.getNumSamples(), before.getNumSamples());
        EXPECT_GT (before.getMagnitude (0, before.getNumSamples()), 1.0e-4f) << "nothing played";

        float largest = 0.0f;
        int where = -1;

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < before.getNumSamples(); ++i)
                if (const auto d = std::abs (before.getSample (c, i) - after.getSample (c, i)); d > largest)
                    largest = d, where = i;

        EXPECT_LT (largest, 1.0e-6f) << "at sample " << where;
    }

    /** Every check in turn, on instances of the host: whileAudioRuns (when given) gets an
        instance of its own after the state checks. */
    void runEveryCheck (const std::function<void (juce::AudioProcessor&)>& whileAudioRuns = {})
    {
        {
            SCOPED_TRACE ("20 instances in a row");
            createInARow (20);
        }
        {
            SCOPED_TRACE ("8 instances at once on threads");
            createAtOnce (8);
        }

        const auto processor = host.create();
        ASSERT_NE (processor, nullptr);

        {
            SCOPED_TRACE ("sizes, rates, automation, offline and state changing between blocks");
            playWithEverythingChanging (*processor, 400);
        }
        {
            SCOPED_TRACE ("state saved and restored while audio runs");
            saveAndRestoreWhilePlaying (*processor, 30);
        }

        if (whileAudioRuns)
            whileAudioRuns (*processor);

        {
            SCOPED_TRACE ("silence after the notes");
            silenceStaysClean (*processor);
        }
        {
            SCOPED_TRACE ("render after a state restore");
            renderAfterRestoreEqualsBefore();
        }
    }

    //==============================================================================
    /** Processes one block of this size with random notes; checks the output and the audio
        thread. Any thread. */
    void process (juce::AudioProcessor& processor, int numSamples, bool withNotes)
    {
        juce::AudioBuffer<float> buffer (2, numSamples);
        juce::MidiBuffer midi;
        buffer.clear();

        if (withNotes && numSamples > 0)
            addRandomNotes (midi, numSamples);

        processor.processBlock (buffer, midi);
        checkBlock (buffer);
    }

    void prepare (juce::AudioProcessor& processor, double rate)
    {
        processor.setRateAndBufferSizeDetails (rate, largestBlock);
        processor.prepareToPlay (rate, largestBlock);
    }

    bool chance (double probability)    { const std::lock_guard<std::mutex> l (randomLock); return std::uniform_real_distribution<double> (0.0, 1.0) (random) < probability; }
    size_t pick (size_t count)          { const std::lock_guard<std::mutex> l (randomLock); return std::uniform_int_distribution<size_t> (0, count - 1) (random); }
    float uniform (float low, float high) { const std::lock_guard<std::mutex> l (randomLock); return std::uniform_real_distribution<float> (low, high) (random); }

private:
    void playBriefly (juce::AudioProcessor& processor, double rate, int blockSize, int numBlocks)
    {
        processor.setRateAndBufferSizeDetails (rate, blockSize);
        processor.prepareToPlay (rate, blockSize);

        for (int i = 0; i < numBlocks; ++i)
            process (processor, blockSize, true);

        processor.releaseResources();
    }

    void checkBlock (const juce::AudioBuffer<float>& buffer)
    {
        EXPECT_TRUE (isCleanOutput (buffer));

        if (const auto fault = host.takeAudioThreadFault(); ! fault.empty())
            ADD_FAILURE() << fault;
    }

    void addRandomNotes (juce::MidiBuffer& midi, int numSamples)
    {
        const std::lock_guard<std::mutex> l (randomLock);
        const auto count = std::uniform_int_distribution<int> (0, 3) (random);

        for (int i = 0; i < count; ++i)
        {
            const auto at = std::uniform_int_distribution<int> (0, numSamples - 1) (random);
            const auto note = std::uniform_int_distribution<int> (30, 96) (random);

            switch (std::uniform_int_distribution<int> (0, 5) (random))
            {
                case 0:  midi.addEvent (juce::MidiMessage::noteOff (1, note), at); break;
                case 1:  midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, (random() % 2) * 127), at); break;
                default: midi.addEvent (juce::MidiMessage::noteOn (1, note, static_cast<juce::uint8> (1 + random() % 127)), at); break;
            }
        }
    }

    void automateEveryParameter (juce::AudioProcessor& processor)
    {
        std::vector<float> values;

        for (int i = 0; i < processor.getParameters().size(); ++i)
            values.push_back (uniform (0.0f, 1.0f));

        host.runAsAudioThread ([&]
        {
            const auto& parameters = processor.getParameters();

            for (int i = 0; i < parameters.size(); ++i)
                parameters[i]->setValue (values[static_cast<size_t> (i)]);
        });
    }

    /** The parameters that a state carries (not the wrapper's controllers) as their texts: a
        state holds each value in its parameter's steps, while a VST3 host keeps the unstepped
        value it last sent until the plug-in reports another. */
    static juce::StringArray getStateParameterValues (juce::AudioProcessor& processor)
    {
        juce::StringArray values;

        for (auto* p : processor.getParameters())
            if (! isWrapperMidiControllerParameter (*p))
                values.add (p->getName (64) + " " + p->getText (p->getValue(), 64));

        return values;
    }

    /** Waits until two states saved 100 ms apart are the same. */
    static bool waitForSteadyState (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock previous;
        processor.getStateInformation (previous);

        return pumpUntil ([&]
        {
            pumpMessages (100);
            juce::MemoryBlock now;
            processor.getStateInformation (now);
            std::swap (now, previous);
            return now == previous;
        }, 10000);
    }

    /** A saved state as the text it holds, so a failure shows what differs. */
    static std::string describeState (const juce::MemoryBlock& state)
    {
        if (const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), static_cast<int> (state.getSize())))
        {
            // JUCE's VST3 hosting wraps the plug-in's own state in base64.
            if (const auto* component = xml->getChildByName ("IComponent"))
            {
                juce::MemoryBlock inner;

                if (inner.fromBase64Encoding (component->getAllSubText().trim()))
                    return "component: " + describeState (inner);
            }

            return xml->toString().toStdString();
        }

        return "(" + std::to_string (state.getSize()) + " bytes of another format) " + juce::String::toHexString (state.getData(), static_cast<int> (state.getSize())).toStdString();
    }

    /** Saves, moves every parameter, restores, and expects the values saved and an equal state. */
    void checkStateRoundTrip (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        const auto values = getStateParameterValues (processor);

        for (auto* p : processor.getParameters())
            if (! isWrapperMidiControllerParameter (*p))
                p->setValue (uniform (0.0f, 1.0f));

        processor.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
        pumpMessages (5);
        EXPECT_EQ (getStateParameterValues (processor), values) << "the parameters after the round trip";

        juce::MemoryBlock again;
        processor.getStateInformation (again);
        EXPECT_EQ (describeState (again), describeState (saved)) << "the state saved after the round trip";
    }

    juce::AudioBuffer<float> renderPassage (juce::AudioProcessor& processor)
    {
        constexpr int blockSize = 480;
        constexpr int numBlocks = 300;
        processor.setNonRealtime (true);
        processor.setRateAndBufferSizeDetails (48000.0, blockSize);
        processor.prepareToPlay (48000.0, blockSize);

        juce::AudioBuffer<float> out (2, blockSize * numBlocks), block (2, blockSize);

        for (int b = 0; b < numBlocks; ++b)
        {
            juce::MidiBuffer midi;

            // A chord every half second, each held for a quarter of a second.
            if (b % 50 == 0)
                for (const auto note : { 48, 55, 64 })
                    midi.addEvent (juce::MidiMessage::noteOn (1, note + b / 50, static_cast<juce::uint8> (100)), 7);

            if (b % 50 == 25)
                for (const auto note : { 48, 55, 64 })
                    midi.addEvent (juce::MidiMessage::noteOff (1, note + b / 50), 3);

            block.clear();
            processor.processBlock (block, midi);
            checkBlock (block);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, b * blockSize, block, c, 0, blockSize);
        }

        processor.releaseResources();
        return out;
    }

    ValidationHost host;
    std::mutex randomLock;
    std::mt19937 random;
};

} // namespace velmora::test
