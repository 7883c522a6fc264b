#include "instrument/CorvantideProcessor.h"

#include "framework/ParameterLoader.h"

#include "CorvantideResources.h"

namespace
{
velmora::ParameterLoader& getLoader()
{
    // The loader keeps state while it reads a text, and hosts may create instances on several
    // threads at once: one loader per thread.
    thread_local velmora::ParameterLoader loader;
    return loader;
}
} // namespace

juce::String CorvantideProcessor::getParameterText()
{
    int size = 0;
    const auto* data = velmora::resources::getNamedResource ("Parameters_yaml", size);
    jassert (data != nullptr);
    return juce::String::fromUTF8 (data, size);
}

CorvantideProcessor::CorvantideProcessor()
    : velmora::WebProcessor (&assetServer, getParameterText(), getLoader(), getDefaultProperties()),
      assetServer (velmora::resources::getNamedResource, velmora::resources::getNamedResourceOriginalFilename)
{
}

CorvantideProcessor::~CorvantideProcessor() = default;

const juce::String CorvantideProcessor::getName() const { return "corvantide piano tavik"; }

juce::StringArray CorvantideProcessor::getAlternateDisplayNames() const
{
    return { "corvantide piano", "corvantide", "crvntd", "cvdt", "c" };
}

velmora::WebProcessor::WindowSize CorvantideProcessor::getDefaultWindowSize() const   { return { 800, 646 }; }
velmora::WebProcessor::WindowSize CorvantideProcessor::getMinWindowSize() const       { return { 400, 300 }; }
velmora::WebProcessor::WindowSize CorvantideProcessor::getMaxWindowSize() const       { return { 1200, 900 }; }
int CorvantideProcessor::getResizeMode() const                                         { return 1; }
