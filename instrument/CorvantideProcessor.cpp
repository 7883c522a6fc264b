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
    : velmora::Processor (getParameterText(), getLoader(), getDefaultProperties())
{
}

CorvantideProcessor::~CorvantideProcessor() = default;

const juce::String CorvantideProcessor::getName() const { return "corvantide piano tavik"; }

juce::StringArray CorvantideProcessor::getAlternateDisplayNames() const
{
    return { "corvantide piano", "corvantide", "crvntd", "cvdt", "c" };
}
