#pragma once

#include "framework/Parameter.h"

#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora
{
class Processor;

/** A fault in a parameter text: names the parameter concerned. */
class ParameterTextError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

//==============================================================================
/**
    Reads a YAML parameter text and creates one Parameter per top-level key, in document order,
    with its configs. Used once while a processor is constructed.

    Faults in the text (invalid YAML, a value of the wrong kind, a "choice" without "choices",
    a "ratio" without a parameter name or naming no parameter of the text, an "exp" range
    without "min", a "sync" range whose ends are equal, an empty "configs" map, a uid given twice)
    throw: the text is part of the product, so they show at the first start of a build.
*/
class ParameterLoader
{
public:
    ParameterLoader() = default;
    virtual ~ParameterLoader() = default;

    /** Every parameter of the text, in document order. */
    std::vector<std::unique_ptr<Parameter>> loadParameters (const juce::String& yamlText, Processor& processor);

    /** The parameters declared under one uid. */
    virtual std::vector<std::unique_ptr<Parameter>> loadParameter (const juce::String& uid, YAML::Node node,
                                                                   Processor& processor);

    /** The range of a range node; an undefined node gives every default. */
    juce::NormalisableRange<float> getRange (YAML::Node rangeNode);

protected:
    virtual ParameterConfig loadConfig (const juce::String& name, YAML::Node node, Processor& processor);

private:
    juce::String currentUid;
    std::vector<std::pair<juce::String, juce::String>> ratioReferences;
};

} // namespace velmora
