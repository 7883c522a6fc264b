#include "ProcessorFixture.h"

#include "framework/ParameterLoader.h"
#include "framework/Utilities.h"

#include <map>

// Text a host's user types into a parameter: every parameter of the product, and one of every
// config type the framework offers. The input's first line names the parameter ("uid" or
// "uid/config"; framework parameters as "framework:uid"), the rest is the text.
namespace
{
// One parameter per config type; the ratio one follows "freq".
constexpr const char* everyConfigType = R"(
number: {name: number, range: {min: -100, max: 100, step: 0.5}}
percent: {name: percent, type: percent, range: {min: 0, max: 1, step: 0.01}}
db: {name: db, type: db, range: {min: -60, max: 12, step: 0.01, skew: 2}}
time: {name: time, type: time, range: {min: 0, max: 20, skew: 0.3}}
samples: {name: samples, type: samples, range: {min: 0, max: 96000, step: 1}}
freq: {name: freq, type: freq, range: {min: 20, max: 20000}}
degrees: {name: degrees, type: degrees, range: {min: -180, max: 180}}
toggle: {name: toggle, type: toggle}
semitone: {name: semitone, type: semitone, range: {min: -48, max: 48, step: 0.01}}
cent: {name: cent, type: cent, range: {min: -100, max: 100}}
sync: {name: sync, type: sync, range: {type: sync, min: -6, max: 3}}
dotted: {name: dotted, type: sync-dotted, range: {type: sync, min: -6, max: 3}}
triplet: {name: triplet, type: sync-triplet, range: {type: sync, min: -6, max: 3}}
inverse: {name: inverse, type: sync, sync: inverse, range: {type: sync, min: -6, max: 3}}
choice: {name: choice, type: choice, choices: [one, two, three]}
ratio: {name: ratio, type: ratio, ratio: {name: freq}, range: {min: 0.25, max: 4}}
configs:
  name: configs
  configs:
    hz: {type: freq, range: {min: 0.1, max: 100}}
    beats: {type: sync, range: {type: sync, min: -4, max: 2}}
)";

struct Entry
{
    velmora::Parameter* parameter;
    int config;
};

struct Fixture
{
    velmora::ParameterLoader loader;
    velmora::Processor framework { everyConfigType, loader, ProcessorBase::getDefaultProperties() };
    std::map<std::string, Entry, std::less<>> entries;
};

Fixture* fixture = nullptr;

bool isNormalised (float value) noexcept    { return value >= 0.0f && value <= 1.0f; }
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    auto& product = velmora::fuzz::ProcessorFixture::get().getProcessor();
    fixture = new Fixture();
    velmora::fuzz::atTearDown ([] { delete fixture; });
    velmora::fuzz::tearDownAtExit();

    for (const auto* processor : { static_cast<velmora::Processor*> (&product), &fixture->framework })
    {
        const std::string prefix = processor == &product ? "" : "framework:";

        for (auto* parameter : processor->getParameters())
        {
            fixture->entries[prefix + parameter->getUid()] = { parameter, 0 };

            for (int i = 0; i < static_cast<int> (parameter->getConfigs().size()); ++i)
                fixture->entries[prefix + parameter->getUid() + "/" + parameter->getConfigs()[(size_t) i].name] = { parameter, i };
        }
    }

    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    velmora::fuzz::InputReader input (data, size);
    const auto found = fixture->entries.find (input.takeLine());

    if (found == fixture->entries.end())
        return 0;

    const auto& entry = found->second;
    auto& parameter = *entry.parameter;

    if (parameter.getConfigIndex() != entry.config)
        parameter.setConfig (entry.config);

    // Hosts hand over text they converted from their own encoding: never malformed.
    const auto text = textFromBytes (input.takeRest());

    const auto value = parameter.getValueForText (text);
    FUZZ_CHECK (isNormalised (value));

    // The text shown for a typed value reads back to a value shown the same way.
    const auto shown = parameter.getText (value, 1024);
    const auto again = parameter.getValueForText (shown);
    FUZZ_CHECK (isNormalised (again));
    FUZZ_CHECK (parameter.getText (again, 1024) == shown);

    // The page's display value and the plain formatters take any user value of the range.
    const auto display = parameter.getDisplayValue (parameter.convertFrom0to1 (value, false));
    FUZZ_CHECK ((display.value + display.suffix).isNotEmpty());
    return 0;
}
