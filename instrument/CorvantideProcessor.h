#pragma once

#include "instrument/BinaryDataAssetServer.h"
#include "webui/WebProcessor.h"

/**
    The product's audio processor, created by every deliverable through createPluginFilter.
    Aligned to 64 bytes so its audio state shares no cache line with other allocations.
*/
class alignas (64) CorvantideProcessor : public velmora::WebProcessor
{
public:
    CorvantideProcessor();
    ~CorvantideProcessor() override;

    const juce::String getName() const override;

    /** Shorter names for hosts with narrow displays. */
    juce::StringArray getAlternateDisplayNames() const override;

    /** 800 by 646, resizable from 400 by 300 to 1200 by 900 in that aspect ratio. */
    WindowSize getDefaultWindowSize() const override;
    WindowSize getMinWindowSize() const override;
    WindowSize getMaxWindowSize() const override;
    int getResizeMode() const override;

    /** The embedded parameter text. */
    static juce::String getParameterText();

private:
    // Built after the base, which only keeps its address until an editor asks for a page.
    velmora::BinaryDataAssetServer assetServer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvantideProcessor)
};
