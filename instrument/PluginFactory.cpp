#include "instrument/CorvantideProcessor.h"

// Every deliverable creates its processor here. The class is over-aligned, so the new-expression
// takes aligned storage and releases it with the matching deallocation if construction throws.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new CorvantideProcessor();
}
