/*
 * Feeds short YAML texts to the parameter loader and checks the parameters it returns, from names
 * and ranges to flags and order. The fixture's load() hands the text to one loader together with
 * an already built processor, and the returned vector owns the parameters. Faulty texts must end
 * in an exception instead. The last test lets a processor load its own text, so that one parameter
 * can follow another by name.
 */
#include "framework/ParameterLoader.h"
#include "framework/Processor.h"

#include <gtest/gtest.h>

using velmora::ParameterLoader;

namespace
{
struct LoaderFixture : ::testing::Test
{
    ParameterLoader loader;
    // Members are constructed in declaration order, so the loader has to stay above the processor
    // that receives it here.
    velmora::Processor processor { "", loader, ProcessorBase::getDefaultProperties() };

    std::vector<std::unique_ptr<velmora::Parameter>> load (const char* text)
    {
        return loader.loadParameters (text, processor);
    }
};
} // namespace

TEST_F (LoaderFixture, PlainParameterTakesTheDefaults)
{
    const auto params = load ("tone:\r\n  name: tone\r\n  range: {min: -12, max: 12, step: 1}\r\n  default: 0\r\n");
    ASSERT_EQ (params.size(), 1u);

    const auto& p = *params.front();
    ASSERT_EQ (p.getConfigs().size(), 1u);
    const auto& config = p.getConfig();

    EXPECT_EQ (p.getUid(), "tone");
    EXPECT_EQ (p.getName (100), "tone");
    // A parameter without a "configs" map still gets one config, named "default".
    EXPECT_EQ (config.name, "default");
    EXPECT_FLOAT_EQ (config.range.start, -12.0f);
    EXPECT_FLOAT_EQ (config.range.end, 12.0f);
    EXPECT_FLOAT_EQ (config.range.interval, 1.0f);
    EXPECT_TRUE (config.discrete);
    EXPECT_FLOAT_EQ (config.defaultValue, 0.0f);
    EXPECT_TRUE (p.isAutomatable());
    EXPECT_FALSE (p.isMetaParameter());
    EXPECT_FALSE (p.isInternal());
    EXPECT_FLOAT_EQ (p.jitter.load(), 0.0f);
    // getValue() is normalised: 0 on -12..12 is 0.5, and getText() maps that back to "0".
    EXPECT_EQ (p.getText (p.getValue(), 100), "0");
}

TEST_F (LoaderFixture, FlagsAndDocumentOrder)
{
    // The plain words "yes" and "no" must be read as booleans just like "true".
    const auto params = load (R"(
zeta: {name: z, internal: true, meta: yes, automatable: no, jitter: 0.2}
alpha:
  name: a
  configs:
    b: {range: {min: 0, max: 10}}
    a: {type: percent}
)");
    ASSERT_EQ (params.size(), 2u);
    EXPECT_EQ (params[0]->getUid(), "zeta") << "document order, not sorted";
    EXPECT_TRUE (params[0]->isInternal());
    EXPECT_TRUE (params[0]->isMetaParameter());
    EXPECT_FALSE (params[0]->isAutomatable());
    EXPECT_FLOAT_EQ (params[0]->jitter.load(), 0.2f);

    ASSERT_EQ (params[1]->getConfigs().size(), 2u);
    EXPECT_EQ (params[1]->getConfigs()[0].name, "b");
    EXPECT_EQ (params[1]->getConfigs()[1].name, "a");
    EXPECT_EQ (params[1]->getConfig().name, "b") << "the first config is current";
}

TEST_F (LoaderFixture, Ranges)
{
    const auto params = load (R"(
freq: {range: {type: freq}}
sync: {type: sync, range: {type: sync, min: -4.7, max: 2}}
skewed: {range: {min: 0, max: 1, skew: 0.5, symmetricSkew: true}}
toggle: {type: toggle}
choice: {type: choice, choices: [a, b, c]}
)");
    ASSERT_EQ (params.size(), 5u);

    const auto& freq = params[0]->getConfig().range;
    EXPECT_FLOAT_EQ (freq.start, 20.0f);
    EXPECT_FLOAT_EQ (freq.end, 20000.0f);
    // The middle of an exponential range is the geometric mean: sqrt (20 * 20000) is about 632.46,
    // where a linear range would give 10010.
    EXPECT_NEAR (freq.convertFrom0to1 (0.5f), 632.45f, 0.1f) << "exponential mapping";
    EXPECT_FLOAT_EQ (freq.snapToLegalValue (633.3f), 633.3f) << "no snapping";

    const auto& sync = params[1]->getConfig().range;
    // Sync limits are powers of two. -4.7 is cut towards zero to -4, giving 2^-4 = 1/16; rounding
    // down would give 1/32. The upper limit is 2^2 = 4.
    EXPECT_FLOAT_EQ (sync.start, 1.0f / 16.0f) << "exponents are truncated";
    EXPECT_FLOAT_EQ (sync.end, 4.0f);

    const auto& skewed = params[2]->getConfig().range;
    EXPECT_FLOAT_EQ (skewed.skew, 0.5f);
    EXPECT_TRUE (skewed.symmetricSkew);

    EXPECT_TRUE (params[3]->getConfig().discrete) << "a toggle's discrete flag follows its own range";
    EXPECT_FLOAT_EQ (params[3]->getConfig().range.interval, 1.0f);

    EXPECT_TRUE (params[4]->getConfig().discrete) << "a choice's discrete flag follows its own range";
    // The value is the index of the choice, so three choices span 0 to 2.
    EXPECT_FLOAT_EQ (params[4]->getConfig().range.end, 2.0f);
}

TEST_F (LoaderFixture, EmptyTextGivesNoParameters)
{
    EXPECT_TRUE (load ("").empty());
    EXPECT_TRUE (load ("# only a comment\n").empty());
}

TEST_F (LoaderFixture, FaultsInTheTextAreRefused)
{
    // A null namedInError asks for an exception with whatever text; otherwise the message must
    // contain the parameter's uid. In the sync case 1.5 and 1.9 both truncate to 1, which leaves
    // an empty range.
    const struct { const char* text; const char* namedInError; } cases[] = {
        { "a: [unclosed", nullptr },
        { "a: {jitter: lots}", nullptr },
        { "- a\n- b\n", nullptr },
        { "pick: {type: choice}", "pick" },
        { "rat: {type: ratio}", "rat" },
        { "rat: {type: ratio, ratio: {display: x}}", "rat" },
        { "rat: {type: ratio, ratio: {name: nobody}}", "rat" },
        { "e: {range: {type: exp, max: 100}}", "e" },
        { "e: {range: {type: exp, min: 0, max: 100}}", "e" },
        { "s: {type: sync, range: {type: sync, min: 1.5, max: 1.9}}", "s" },
        { "c: {configs: {}}", "c" },
        { "dup: {name: one}\ndup: {name: two}\n", "dup" },
    };

    for (const auto& c : cases)
    {
        try
        {
            load (c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        }
        catch (const std::exception& e)
        {
            if (c.namedInError != nullptr)
            {
                EXPECT_NE (std::string (e.what()).find (c.namedInError), std::string::npos) << e.what();
            }
        }
    }
}

TEST (ParameterLoader, RatioFollowsTheNamedParameter)
{
    ParameterLoader loader;
    velmora::Processor processor (R"(
amount: {name: amount, default: 0.5}
ratio: {name: ratio, type: ratio, range: {min: 0.25, max: 4}, default: 2, ratio: {name: amount}}
)", loader, ProcessorBase::getDefaultProperties());

    auto* ratio = processor.getParameter ("ratio");
    ASSERT_NE (ratio, nullptr);
    // The ratio's own value 2 is multiplied by the 0.5 of "amount", so 1 is expected. -1 stands in
    // place of a voice index.
    EXPECT_NEAR (ratio->getProcessedValue (-1), 2.0f * 0.5f, 1.0e-4f);
    EXPECT_EQ (ratio->getCurrentDisplayValue().suffix, "-> amount");
}
