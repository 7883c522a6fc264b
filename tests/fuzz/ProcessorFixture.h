#pragma once

#include "FuzzSupport.h"

#include "instrument/CorvantideProcessor.h"

#include <cmath>
#include <memory>

namespace velmora::fuzz
{
//==============================================================================
/** The product's processor as a host makes it, once per fuzzing process: the fuzzing thread
    plays the host's message thread and, between inputs, its audio thread. */
class ProcessorFixture
{
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 128;

    /** Made on first use, released at exit while JUCE still runs. */
    static ProcessorFixture& get()
    {
        static ProcessorFixture* fixture = nullptr;

        if (fixture == nullptr)
        {
            initialiseEnvironment();
            fixture = new ProcessorFixture();
            atTearDown ([] { delete fixture; fixture = nullptr; });
            tearDownAtExit();
        }

        return *fixture;
    }

    CorvantideProcessor& getProcessor() noexcept   { return *processor; }

    /** Delivers waiting messages, renders a block with a note starting and one ending, and
        delivers what that block posted. The output must be finite. */
    void settle()
    {
        dispatchPendingMessages();

        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOn (1, 60 + (blocks % 24), static_cast<juce::uint8> (100)), 0);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60 + ((blocks + 12) % 24)), blockSize / 2);
        ++blocks;

        buffer.clear();
        processor->processBlock (buffer, midi);

        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                FUZZ_CHECK (std::isfinite (buffer.getSample (c, i)));

        dispatchPendingMessages();
    }

private:
    ProcessorFixture()
        : processor (dynamic_cast<CorvantideProcessor*> (createPluginFilter()))
    {
        FUZZ_CHECK (processor != nullptr);
        processor->setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor->prepareToPlay (sampleRate, blockSize);
        buffer.setSize (processor->getTotalNumOutputChannels(), blockSize);
    }

    std::unique_ptr<CorvantideProcessor> processor;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int blocks = 0;
};

} // namespace velmora::fuzz
