#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/**
    A juce::AudioProcessor with plain default answers for everything but processBlock, so a
    processor class only adds what it really does.
*/
class ProcessorBase : public juce::AudioProcessor
{
public:
    explicit ProcessorBase (const BusesProperties& buses);
    ~ProcessorBase() override = default;

    /** One stereo output bus named "Output", enabled, and no input: the instrument's layout. */
    static BusesProperties getDefaultProperties();

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    using juce::AudioProcessor::processBlock;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorBase)
};
