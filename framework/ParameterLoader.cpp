/*
 * Turns a YAML map of parameters into Parameter objects, each top-level key being a uid.
 * loadParameters walks the keys through loadParameter, which calls loadConfig for each config;
 * that builds the range with getRange and lets applyConfigType add what the type needs. Two
 * members carry state between these steps: currentUid names the parameter in error messages, and
 * ratioReferences collects links that can be checked only once every uid is known. Faults leave as
 * exceptions, so a caller gets the full list or nothing.
 */
#include "framework/ParameterLoader.h"

#include "framework/Processor.h"

#include <set>

namespace velmora
{
namespace
{
// A missing key, a null value and a node that is not a map all give the default. A value that
// cannot be converted to T makes as() throw instead of falling back.
template <typename T>
T read (const YAML::Node& node, const char* key, T defaultValue)
{
    if (node.IsDefined() && node.IsMap())
        if (const auto member = node[key]; member.IsDefined() && ! member.IsNull())
            return member.as<T>();

    return defaultValue;
}

// Unlike read, this counts a key with a null value as present, so an empty "configs:" reaches the
// map check and fails there.
bool has (const YAML::Node& node, const char* key)
{
    return node.IsDefined() && node.IsMap() && node[key].IsDefined();
}

bool isDiscreteRange (const juce::NormalisableRange<float>& range)
{
    if (range.interval <= 0.0f)
        return false;

    // Fewer than 100 steps count as discrete: 0 to 10 in steps of 0.5 gives 20 and is discrete, 0
    // to 100 in steps of 1 gives exactly 100 and is not.
    return (juce::jmax (range.end, range.start) - range.start) / range.interval < 100.0f;
}

[[noreturn]] void fail (const juce::String& uid, const juce::String& message)
{
    throw ParameterTextError (("parameter '" + uid + "': " + message).toStdString());
}
} // namespace

//==============================================================================
std::vector<std::unique_ptr<Parameter>> ParameterLoader::loadParameters (const juce::String& yamlText, Processor& processor)
{
    std::vector<std::unique_ptr<Parameter>> result;
    // A loader can be used again, even after a load that threw halfway, so links left from an
    // earlier text must not be checked against this one.
    ratioReferences.clear();

    const auto root = YAML::Load (yamlText.toStdString());

    if (! root.IsDefined() || root.IsNull())
        return result;

    if (! root.IsMap())
        throw ParameterTextError ("the parameter text is not a map of parameters");

    std::set<juce::String> uids;

    for (const auto& entry : root)
    {
        const juce::String uid (entry.first.as<std::string>());

        if (! uids.insert (uid).second)
            fail (uid, "declared twice");

        for (auto& parameter : loadParameter (uid, entry.second, processor))
            result.push_back (std::move (parameter));
    }

    // Checked after the loop so that a ratio may name a parameter declared further down the text.
    for (const auto& [owner, target] : ratioReferences)
        if (uids.count (target) == 0)
            fail (owner, "ratio names the unknown parameter '" + target + "'");

    return result;
}

std::vector<std::unique_ptr<Parameter>> ParameterLoader::loadParameter (const juce::String& uid, YAML::Node node,
                                                                        Processor& processor)
{
    // Set before any config is loaded, because loadConfig and getRange take the uid for their
    // messages from here.
    currentUid = uid;
    // Lookups go through a const reference, as the non-const operator[] of yaml-cpp may add the
    // key it is asked for to the node.
    const YAML::Node& n = node;

    const auto name = read<std::string> (n, "name", "");
    const auto internal = read<bool> (n, "internal", false);
    const auto meta = read<bool> (n, "meta", false);
    const auto automatable = read<bool> (n, "automatable", true);
    const auto jitter = read<float> (n, "jitter", 0.0f);

    std::vector<ParameterConfig> configs;

    if (has (n, "configs"))
    {
        const auto configNodes = n["configs"];

        if (! configNodes.IsMap() || configNodes.size() == 0)
            fail (uid, "\"configs\" must be a map with at least one config");

        for (const auto& entry : configNodes)
            configs.push_back (loadConfig (juce::String (entry.first.as<std::string>()), entry.second, processor));
    }
    else
    {
        // Without "configs" the parameter's own node doubles as its single config, so "type",
        // "range" and "default" stand beside "name".
        configs.push_back (loadConfig ("default", node, processor));
    }

    std::vector<std::unique_ptr<Parameter>> result;
    result.push_back (std::make_unique<Parameter> (uid.toStdString(), name, std::move (configs),
                                                   meta, internal, automatable, jitter, 1));
    return result;
}

ParameterConfig ParameterLoader::loadConfig (const juce::String& name, YAML::Node node, Processor& processor)
{
    const YAML::Node& n = node;
    const juce::String type (read<std::string> (n, "type", "number"));

    ParameterConfig config;
    // An undefined node makes every read in getRange fall back, giving a continuous linear range
    // from 0 to 1.
    config.range = getRange (has (n, "range") ? n["range"] : YAML::Node (YAML::NodeType::Undefined));
    config.reverse = read<bool> (n, "reverse", false);
    config.discrete = isDiscreteRange (config.range);
    config.defaultValue = read<float> (n, "default", 0.0f);
    config.name = name.toStdString();
    // applyConfigType expects the range and the number format to be in place, so this has to come
    // before it.
    setNumberFormat (config);

    ConfigTypeOptions options;
    options.syncMode = juce::String (read<std::string> (n, "sync", "normal"));

    if (type == "choice")
    {
        if (! has (n, "choices") || ! n["choices"].IsSequence())
            fail (currentUid, "a \"choice\" config needs a \"choices\" list");

        options.choices = n["choices"].as<std::vector<std::string>>();
    }
    else if (type == "ratio")
    {
        const auto ratio = has (n, "ratio") ? n["ratio"] : YAML::Node (YAML::NodeType::Undefined);

        if (! has (ratio, "name"))
            fail (currentUid, "a \"ratio\" config needs \"ratio\" with a parameter \"name\"");

        options.ratioParameter = juce::String (ratio["name"].as<std::string>());
        options.ratioDisplay = juce::String (read<std::string> (ratio, "display", ""));
        ratioReferences.emplace_back (currentUid, options.ratioParameter);
    }

    applyConfigType (config, type, options, processor);

    // Toggles and choices replace their range: their steps are only known now. Hosts show a
    // bypass switch as a switch only when it is discrete.
    config.discrete = isDiscreteRange (config.range);

    return config;
}

juce::NormalisableRange<float> ParameterLoader::getRange (YAML::Node rangeNode)
{
    const YAML::Node& n = rangeNode;
    const auto type = read<std::string> (n, "type", "normal");
    const auto step = read<float> (n, "step", 0.0f);

    if (type == "freq")
        return getNormalisableRangeExp (read<float> (n, "min", 20.0f), read<float> (n, "max", 20000.0f), step);

    const auto min = read<float> (n, "min", 0.0f);
    const auto max = read<float> (n, "max", 1.0f);
    const auto skew = read<float> (n, "skew", 1.0f);
    const auto inverse = read<bool> (n, "inverse", false);
    const auto symmetricSkew = read<bool> (n, "symmetricSkew", false);

    if (type == "exp")
    {
        if (! has (n, "min") || min <= 0.0f)
            fail (currentUid, "an \"exp\" range needs a positive \"min\"");

        return getNormalisableRangeExp (min, max, step);
    }

    if (type == "sync")
    {
        // The ends are exponents of two cut to whole numbers: -2 and 1 span 0.25 to 2, while 0.2
        // and 0.8 both become 0 and are refused.
        const auto a = static_cast<int> (min);
        const auto b = static_cast<int> (max);

        if (a == b)
            fail (currentUid, "a \"sync\" range needs different \"min\" and \"max\" exponents");

        return getTempoSyncRange (a, b, inverse);
    }

    return juce::NormalisableRange<float> (min, max, step, skew, symmetricSkew);
}

} // namespace velmora
