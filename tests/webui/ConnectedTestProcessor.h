#pragma once

#include "framework/ParameterLoader.h"
#include "webui/ConnectedProcessor.h"
#include "support/FakeConnection.h"

#include <memory>

namespace velmora::test
{
//==============================================================================
/** A connected processor on a fake connection, so its page functions can be called directly.
    Its parameters cover the shapes the page functions treat differently: steps, a continuous
    range, several configs (one of them without a text parser), an internal one and a long name. */
class ConnectedTestProcessor : public ConnectedProcessor
{
public:
    static constexpr const char* parameterText = R"(
bypass: {name: bypass, type: toggle}
steps: {name: steps, range: {min: 0, max: 10, step: 1}, default: 3}
wide: {name: wide, range: {min: 0, max: 1000}, default: 500}
mode:
  name: mode
  configs:
    fine: {range: {min: 0, max: 1, step: 0.01}, default: 0.5}
    coarse: {type: choice, choices: [low, mid, high]}
    raw: {range: {min: 0, max: 1}}
voices: {name: voices, range: {min: 1, max: 128, step: 1}, default: 64, internal: true}
long: {name: "ääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääääää", default: 0}
)";

    /** The config of this name has no text parser. */
    static constexpr const char* configWithoutParser = "raw";

    ConnectedTestProcessor()
        : ConnectedProcessor (std::make_unique<FakeConnection>(), parameterText, loader, getDefaultProperties())
    {
    }

    FakeConnection& getPage() const noexcept   { return static_cast<FakeConnection&> (getConnection()); }

private:
    struct Loader : public ParameterLoader
    {
        ParameterConfig loadConfig (const juce::String& name, YAML::Node node, Processor& processor) override
        {
            auto config = ParameterLoader::loadConfig (name, node, processor);

            if (name == configWithoutParser)
                config.stringToValue = nullptr;

            return config;
        }
    };

    static inline Loader loader;
};

} // namespace velmora::test
