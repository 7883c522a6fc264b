/*
 * Gives the host the fixed answers of a stereo MIDI instrument and holds no data of its own.
 * Preparing, releasing, program changes and state calls do nothing here, so a subclass overrides
 * those it needs.
 */
#include "framework/ProcessorBase.h"

ProcessorBase::ProcessorBase (const BusesProperties& buses)
    : juce::AudioProcessor (buses)
{
}

juce::AudioProcessor::BusesProperties ProcessorBase::getDefaultProperties()
{
    return BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

const juce::String ProcessorBase::getName() const { return "myplugin"; }
void ProcessorBase::prepareToPlay (double, int) {}
void ProcessorBase::releaseResources() {}
double ProcessorBase::getTailLengthSeconds() const { return 0.0; }
bool ProcessorBase::acceptsMidi() const { return true; }
bool ProcessorBase::producesMidi() const { return false; }
bool ProcessorBase::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* ProcessorBase::createEditor() { return new juce::GenericAudioProcessorEditor (*this); }
bool ProcessorBase::hasEditor() const { return true; }
int ProcessorBase::getNumPrograms() { return 1; }
int ProcessorBase::getCurrentProgram() { return 0; }
void ProcessorBase::setCurrentProgram (int) {}
const juce::String ProcessorBase::getProgramName (int) { return {}; }
void ProcessorBase::changeProgramName (int, const juce::String&) {}
// Leaves the block untouched, so nothing is stored; a subclass with settings overrides this and
// setStateInformation together.
void ProcessorBase::getStateInformation (juce::MemoryBlock&) {}
void ProcessorBase::setStateInformation (const void*, int) {}

bool ProcessorBase::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // The call is virtual: a subclass that reports a MIDI effect accepts every layout.
    if (isMidiEffect())
        return true;

    // Inputs and further buses are not looked at; a disabled main output is neither mono nor
    // stereo, so it is refused.
    const auto& output = layouts.getMainOutputChannelSet();
    return output == juce::AudioChannelSet::mono() || output == juce::AudioChannelSet::stereo();
}
