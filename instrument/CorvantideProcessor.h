#pragma once

#include "framework/Processor.h"

/**
    The product's audio processor, created by every deliverable through createPluginFilter.
    Aligned to 64 bytes so its audio state shares no cache line with other allocations.
*/
class alignas (64) CorvantideProcessor : public velmora::Processor
{
public:
    CorvantideProcessor();
    ~CorvantideProcessor() override;

    const juce::String getName() const override;

    /** Shorter names for hosts with narrow displays. */
    juce::StringArray getAlternateDisplayNames() const override;

    /** The embedded parameter text. */
    static juce::String getParameterText();

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvantideProcessor)
};
