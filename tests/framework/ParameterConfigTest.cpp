/*
 * Checks how a config type name such as "db" or "sync" turns a parameter's plain value into shown
 * text, reads typed text back and computes the value used for processing. The fixture builds a
 * config from a range, a number format and then the type, against a processor that supplies sample
 * rate, tempo and the parameter a ratio refers to. Tables of cases then go through shared helpers,
 * which call the config's functions and compare the results. The tests at the end call the range,
 * note name and text functions directly, without a processor.
 */
#include "framework/ParameterConfig.h"

#include "framework/Parameter.h"
#include "framework/ParameterLoader.h"
#include "framework/Processor.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
using velmora::ConfigTypeOptions;
using velmora::DisplayValue;
using velmora::ParameterConfig;

// Expected result of reading "1/0" as a note length: the division by zero goes through as a float
// instead of being rejected.
constexpr auto infinity = std::numeric_limits<float>::infinity();

// One value and the two parts of its display. Number and unit are compared separately, so "50"
// with "%" differs from "50%" with an empty suffix.
struct ShowCase
{
    float value;
    const char* text;
    const char* suffix;
};

// Typed text and the plain value it must give. The text may carry the unit or leave it out.
struct ReadCase
{
    const char* text;
    float value;
};

// An input, its expected output and the allowed error. The range tests reuse it for mapping and
// snapping, where "processed" is the mapped or snapped result.
struct ProcessCase
{
    float value;
    float processed;
    // Absolute error, limit included, so 0 demands an exact match, as for the silent decibel
    // values.
    float tolerance;
};

// Decodes the bytes as UTF-8. The plain juce::String constructor for char pointers expects ASCII,
// so texts with a degree sign or an umlaut would not compare correctly through it.
juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

// Formats each value and compares both parts. Free functions can be passed as well as a config's
// members, because both convert to std::function.
void expectShows (const std::function<DisplayValue (float)>& format, const std::vector<ShowCase>& cases)
{
    // Calling an empty std::function throws, so the helper stops here. ASSERT_TRUE returns from
    // this helper only; the calling test goes on with its next check.
    ASSERT_TRUE (format != nullptr);

    for (const auto& c : cases)
    {
        // A failure below is reported at the helper's own line, so the trace names the input that
        // caused it.
        SCOPED_TRACE (testing::Message() << "value " << c.value);
        const auto shown = format (c.value);
        EXPECT_EQ (shown.value, utf8 (c.text));
        EXPECT_EQ (shown.suffix, utf8 (c.suffix));
    }
}

// Parses each text and compares with EXPECT_FLOAT_EQ, which allows a few units in the last place.
// Around an expected 0 that is practically an exact match.
void expectReads (const std::function<float (const juce::String&)>& parse, const std::vector<ReadCase>& cases)
{
    ASSERT_TRUE (parse != nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "text \"" << c.text << "\"");
        EXPECT_FLOAT_EQ (parse (utf8 (c.text)), c.value);
    }
}

// Runs the config's processing on each value. Types that leave processing empty must not come
// here; their tests check for the empty function instead.
void expectProcesses (const ParameterConfig& config, const std::vector<ProcessCase>& cases)
{
    ASSERT_TRUE (config.processing != nullptr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "value " << c.value);
        EXPECT_NEAR (config.processing (c.value), c.processed, c.tolerance);
    }
}

//==============================================================================
/** A processor with one parameter for the "ratio" type to name; it runs at the 48 kHz and 120 BPM
    (no time signature) a processor has before its first block. */
class ConfigTypeTest : public ::testing::Test
{
protected:
    // The text declares one parameter with the id "depth" and the name "Depth". The different
    // letter case lets the ratio tests tell a lookup by id from the name that is displayed.
    ConfigTypeTest()
        : processor (std::make_unique<velmora::Processor> ("depth:\n  name: Depth\n", loader,
                                                           velmora::Processor::getDefaultProperties()))
    {
    }

    /** A config as the loader builds it before applying the type: the text's range, the number
        format and no processing. */
    ParameterConfig make (const juce::String& type, const ConfigTypeOptions& options = {},
                          juce::NormalisableRange<float> textRange = { -60.0f, 6.0f, 0.5f })
    {
        // The type has to be applied last: "toggle" and "choice" overwrite the range set here, and
        // an unknown type relies on the number format being in place already.
        ParameterConfig config;
        config.range = textRange;
        velmora::setNumberFormat (config);
        velmora::applyConfigType (config, type, options, *processor);
        return config;
    }

    // Options with nothing but the sync mode set. The mode is passed on unchecked, so a test can
    // also hand in a spelling that is not recognised.
    static ConfigTypeOptions syncOptions (const char* mode)
    {
        ConfigTypeOptions options;
        options.syncMode = mode;
        return options;
    }

    // Compares with the default range of make(), so it suits just those configs that were built
    // without a range of their own and whose type keeps the text's range.
    static void expectTextRange (const ParameterConfig& config)
    {
        EXPECT_FLOAT_EQ (config.range.start, -60.0f);
        EXPECT_FLOAT_EQ (config.range.end, 6.0f);
        EXPECT_FLOAT_EQ (config.range.interval, 0.5f);
    }

    // Declared before the processor because the constructor passes it on; members are initialised
    // in this order and destroyed in reverse, so the loader outlives the processor.
    velmora::ParameterLoader loader;
    std::unique_ptr<velmora::Processor> processor;
};

TEST_F (ConfigTypeTest, NumberAndUnknownTypesShowTheNumber)
{
    // Type names are compared exactly: a different letter case falls back to "number".
    for (const auto* type : { "number", "Percent", "nonsense", "" })
    {
        SCOPED_TRACE (type);
        const auto config = make (type);

        // Six significant digits without trailing zeros, which is why 1234567 turns into
        // "1.23457e+06".
        expectShows (config.valueToString, { { 50.0f, "50", "" },
                                             { 0.25f, "0.25", "" },
                                             { -3.5f, "-3.5", "" },
                                             { 1234567.0f, "1.23457e+06", "" } });
        // The leading number counts and the rest is ignored, so "1.5abc" gives 1.5. Text without a
        // number gives 0.
        expectReads (config.stringToValue, { { "1.5abc", 1.5f }, { "-2", -2.0f }, { "abc", 0.0f } });
        EXPECT_FALSE (config.processing);
        EXPECT_FALSE (config.tempoSynced);
        expectTextRange (config);
    }
}

TEST_F (ConfigTypeTest, Percent)
{
    const auto config = make ("percent");

    // The value is multiplied by 100 and rounded to a whole number: 0.125 is 12.5 and shows "13".
    // -0.004 is -0.4 and shows "0", without a minus sign.
    expectShows (config.valueToString, { { 0.5f, "50", "%" },
                                         { 0.125f, "13", "%" },
                                         { 1.0f, "100", "%" },
                                         { -0.004f, "0", "%" } });
    // The number is divided by 100 whether or not the sign follows, so a bare "12.5" means 0.125
    // and not 12.5.
    expectReads (config.stringToValue, { { "50%", 0.5f }, { "12.5", 0.125f }, { "-20 %", -0.2f } });
    EXPECT_FALSE (config.processing);
    expectTextRange (config);
}

// Shown text and processing share the -60 limit. Processing gives the linear gain 10^(dB/20): -6
// becomes about 0.501, and -59.9 about 0.001012. At -60 the formula would give 0.001, but the
// result there is exactly 0.
TEST_F (ConfigTypeTest, Decibels)
{
    const auto config = make ("db");

    // "-inf" comes without a unit. Small values on either side of zero both show "0.00", so
    // rounding leaves no "-0.00" behind.
    expectShows (config.valueToString, { { -60.0f, "-inf", "" },
                                         { -75.0f, "-inf", "" },
                                         { -59.99f, "-59.99", "db" },
                                         { 0.00004f, "0.00", "db" },
                                         { -0.00004f, "0.00", "db" },
                                         { -3.5f, "-3.50", "db" },
                                         { 6.0f, "6.00", "db" } });
    expectReads (config.stringToValue, { { "-3.50db", -3.5f }, { "-6 dB", -6.0f }, { "2", 2.0f } });
    // What shows as -inf is silent.
    expectProcesses (config, { { -100.0f, 0.0f, 0.0f },
                               { -140.0f, 0.0f, 0.0f },
                               { -99.0f, 0.0f, 0.0f },
                               { -60.0f, 0.0f, 0.0f },
                               { -59.9f, 1.012e-3f, 1.0e-6f },
                               { 0.0f, 1.0f, 1.0e-6f },
                               { -6.0f, 0.501f, 1.0e-3f },
                               { 6.0f, 1.995f, 1.0e-3f } });
    expectTextRange (config);
}

TEST_F (ConfigTypeTest, Time)
{
    const auto config = make ("time");

    // Seconds are shown in milliseconds with about three digits: 0.05 is "50.0" and 0.005 is
    // "5.00". The change to seconds comes before a full second, so 0.999 shows "1.00" s. Negative
    // times get three decimals whatever their size.
    expectShows (config.valueToString, { { 0.25f, "250", "ms" },
                                         { 0.05f, "50.0", "ms" },
                                         { 0.005f, "5.00", "ms" },
                                         { 0.01f, "10.0", "ms" },
                                         { 0.1f, "100", "ms" },
                                         { 0.0005f, "0.500", "ms" },
                                         { 0.00005f, "0.050", "ms" },
                                         { -0.01f, "-10.000", "ms" },
                                         { 0.0f, "0", "ms" },
                                         { 0.999f, "1.00", "s" },
                                         { 1.5f, "1.50", "s" } });
    // A number without a unit is taken as seconds, the unit of the plain value, although short
    // times are shown in milliseconds.
    expectReads (config.stringToValue, { { "250ms", 0.25f }, { "2s", 2.0f }, { "0.5", 0.5f } });
    EXPECT_FALSE (config.processing);
}

TEST_F (ConfigTypeTest, SamplesUseTheProcessorsSampleRate)
{
    const auto config = make ("samples");

    // Samples are divided by the sample rate and then shown like a time: 4800 / 48000 is 0.1 s,
    // shown as "100" ms.
    expectShows (config.valueToString, { { 4800.0f, "100", "ms" },
                                         { 480.0f, "10.0", "ms" },
                                         { 96000.0f, "2.00", "s" } });
    // Reading multiplies by the sample rate again: 2 s * 48000 gives 96000 samples.
    expectReads (config.stringToValue, { { "100ms", 4800.0f }, { "2s", 96000.0f } });
    EXPECT_FALSE (config.processing);
}

TEST_F (ConfigTypeTest, Frequency)
{
    const auto config = make ("freq");

    // From 10000 on the number is in thousands, with the "k" in the text and "Hz" as the suffix.
    // Below that, digits are cut off instead of rounded: 9999.9 shows "9999", so it doesn't turn
    // into "10000" just under the limit.
    expectShows (config.valueToString, { { 12500.0f, "12.5k", "Hz" },
                                         { 10000.0f, "10.0k", "Hz" },
                                         { 9999.9f, "9999", "Hz" },
                                         { 440.0f, "440", "Hz" },
                                         { 440.9f, "440", "Hz" },
                                         { 100.0f, "100.0", "Hz" },
                                         { 50.0f, "50.0", "Hz" },
                                         { 5.0f, "5.00", "Hz" } });
    // A "k" after the number multiplies by 1000 in either letter case, with or without "Hz" and a
    // space in between.
    expectReads (config.stringToValue, { { "440Hz", 440.0f },
                                         { "440 hz", 440.0f },
                                         { "12.5k", 12500.0f },
                                         { "12.5kHz", 12500.0f },
                                         { "12.5 KHz", 12500.0f } });
    EXPECT_FALSE (config.processing);
}

TEST_F (ConfigTypeTest, Degrees)
{
    const auto config = make ("degrees");

    // "\xc2\xb0" is the degree sign as two UTF-8 bytes.
    expectShows (config.valueToString, { { 90.0f, "90", "\xc2\xb0" }, { -45.5f, "-45.5", "\xc2\xb0" } });
    expectReads (config.stringToValue, { { "90\xc2\xb0", 90.0f }, { "-45.5", -45.5f } });
}

TEST_F (ConfigTypeTest, ToggleReplacesTheRange)
{
    const auto config = make ("toggle");

    // A value halfway between the two states already shows "on".
    expectShows (config.valueToString, { { 0.0f, "off", "" }, { 1.0f, "on", "" }, { 0.5f, "on", "" } });
    // Words are matched without regard to letter case or surrounding spaces, and the numbers 0 and
    // 1 are accepted too.
    expectReads (config.stringToValue, { { "1", 1.0f }, { "0", 0.0f }, { "on", 1.0f }, { " OFF ", 0.0f }, { "On", 1.0f } });
    // The -60 to 6 range from make() must be gone: two states need 0 to 1 in steps of 1, with a
    // skew of 1 for a linear mapping.
    EXPECT_FLOAT_EQ (config.range.start, 0.0f);
    EXPECT_FLOAT_EQ (config.range.end, 1.0f);
    EXPECT_FLOAT_EQ (config.range.interval, 1.0f);
    EXPECT_FLOAT_EQ (config.range.skew, 1.0f);
}

TEST_F (ConfigTypeTest, Semitone)
{
    const auto config = make ("semitone");

    // The value is rounded to the nearest semitone and the rest shown as signed cents: 3.7 is 4
    // minus 0.3, so "4st -30ct". Halves round away from zero, giving "4st -50ct" for 3.5 and "-4st
    // +50ct" for -3.5. For 2.999 the rest is -0.1 cents, which shows as "+0ct". Both units sit in
    // the text, so the suffix stays empty.
    expectShows (config.valueToString, { { 3.2f, "3st +20ct", "" },
                                         { 3.7f, "4st -30ct", "" },
                                         { 3.5f, "4st -50ct", "" },
                                         { -3.2f, "-3st -20ct", "" },
                                         { -3.5f, "-4st +50ct", "" },
                                         { 2.999f, "3st +0ct", "" },
                                         { 0.0f, "0st +0ct", "" },
                                         { -12.0f, "-12st +0ct", "" } });
    // Semitones and a hundredth of the cents are added with their own signs: "-4st +50ct" is -4 +
    // 0.5 = -3.5. Either part may be missing, a bare number counts as semitones, and empty text
    // gives 0.
    expectReads (config.stringToValue, { { "3st +20ct", 3.2f },
                                         { "4st -30ct", 3.7f },
                                         { "-4st +50ct", -3.5f },
                                         { "3ST +20CT", 3.2f },
                                         { "50ct", 0.5f },
                                         { "+50ct", 0.5f },
                                         { "-30 CT", -0.3f },
                                         { "3", 3.0f },
                                         { "", 0.0f } });
}

TEST_F (ConfigTypeTest, SemitoneTextReadsBackToItsValue)
{
    const auto config = make ("semitone");

    // The odd step of 0.13 spreads the values over many different cents on both sides of zero.
    for (auto value = -24.0f; value <= 24.0f; value += 0.13f)
    {
        // The text holds whole cents, so the value that comes back is the input rounded to two
        // decimals, not the input itself.
        const auto cents = std::round (value * 100.0f) / 100.0f;
        EXPECT_NEAR (config.stringToValue (config.valueToString (value).value), cents, 1.0e-4f) << value;
    }
}

TEST_F (ConfigTypeTest, Cent)
{
    const auto config = make ("cent");

    // Here the whole value is one decimal number in semitones, with two decimals for the cents,
    // instead of separate semitone and cent parts.
    expectShows (config.valueToString, { { 3.2f, "3.20", "st" }, { -0.5f, "-0.50", "st" } });
    expectReads (config.stringToValue, { { "3.20st", 3.2f }, { "-0.5", -0.5f } });
}

// The three types differ in their suffix, not in the number shown or read: "1/4dotted" reads as
// 0.25. The dotted and triplet factors come in with processing.
TEST_F (ConfigTypeTest, SyncTypesShowNoteLengths)
{
    struct Case
    {
        const char* type;
        const char* suffix;
        std::vector<ReadCase> reads;
    };

    const std::vector<Case> cases {
        { "sync", "note", { { "1/4note", 0.25f }, { "1/8", 0.125f }, { "2", 2.0f }, { "1/0", infinity } } },
        { "sync-dotted", "dotted", { { "1/4dotted", 0.25f }, { "1/8d", 0.125f }, { "4", 4.0f } } },
        { "sync-triplet", "triplet", { { "1/4triplet", 0.25f }, { "1/16t", 0.0625f }, { "1", 1.0f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.type);
        const auto config = make (c.type);

        // The nearest power of two is found on a logarithmic scale: log2 of 0.3 is about -1.74,
        // which rounds to -2 and shows "1/4"; log2 of 3 is about 1.58, which rounds to 2 and shows
        // "4".
        expectShows (config.valueToString, { { 0.25f, "1/4", c.suffix },
                                             { 0.3f, "1/4", c.suffix },
                                             { 1.0f, "1", c.suffix },
                                             { 3.0f, "4", c.suffix },
                                             { 0.0078125f, "1/128", c.suffix } });
        expectReads (config.stringToValue, c.reads);
        // This flag sets the sync types apart from plain ones such as "number", where it stays
        // false.
        EXPECT_TRUE (config.tempoSynced);
        expectTextRange (config);
    }
}

TEST_F (ConfigTypeTest, SyncProcessingGivesSecondsOrHertz)
{
    // 120 BPM without a time signature: one bar lasts 2 s.
    struct Case
    {
        const char* type;
        const char* mode;
        std::vector<ProcessCase> processes;
    };

    // A quarter of the 2 s bar lasts 0.5 s; dotted multiplies by 1.5 to 0.75 s, triplet by 2/3 to
    // 0.333 s. "inverse" gives the reciprocal in hertz, 1 / 0.75 = 1.333. "Inverse" with a capital
    // isn't recognised and behaves like "normal". The triplet value 1.5 gives 1.5 * 2 * 2/3 = 2,
    // so processing uses the value as it is, without the rounding to a power of two done for
    // display.
    const std::vector<Case> cases {
        { "sync", "normal", { { 1.0f, 2.0f, 1.0e-6f }, { 0.25f, 0.5f, 1.0e-6f } } },
        { "sync", "inverse", { { 1.0f, 0.5f, 1.0e-6f }, { 0.25f, 2.0f, 1.0e-6f } } },
        { "sync", "Inverse", { { 0.25f, 0.5f, 1.0e-6f } } },
        { "sync-dotted", "normal", { { 0.25f, 0.75f, 1.0e-6f } } },
        { "sync-dotted", "inverse", { { 0.25f, 1.3333333f, 1.0e-5f } } },
        { "sync-triplet", "normal", { { 0.25f, 0.3333333f, 1.0e-6f }, { 1.5f, 2.0f, 1.0e-5f } } },
        { "sync-triplet", "inverse", { { 0.25f, 3.0f, 1.0e-5f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.type << " " << c.mode);
        expectProcesses (make (c.type, syncOptions (c.mode)), c.processes);
    }
}

TEST_F (ConfigTypeTest, ChoiceReplacesTheRange)
{
    ConfigTypeOptions options;
    options.choices = { "a", "b", "c" };
    const auto config = make ("choice", options);

    EXPECT_EQ (config.choices, options.choices);
    // The plain value is an index into the choices, so three choices give 0 to 2 in steps of 1.
    EXPECT_FLOAT_EQ (config.range.start, 0.0f);
    EXPECT_FLOAT_EQ (config.range.end, 2.0f);
    EXPECT_FLOAT_EQ (config.range.interval, 1.0f);
    expectShows (config.valueToString, { { 0.0f, "a", "" }, { 1.0f, "b", "" }, { 1.4f, "b", "" }, { 2.0f, "c", "" } });
    // Text that matches no choice gives 3 here, one past the last index, so the result can lie
    // outside the range. Unlike the toggle words, choices are compared with their letter case: "B"
    // is not "b".
    expectReads (config.stringToValue, { { "a", 0.0f }, { "c", 2.0f }, { "d", 3.0f }, { "B", 3.0f } });
}

TEST_F (ConfigTypeTest, ChoiceTextsKeepTheirCharacters)
{
    ConfigTypeOptions options;
    // Two bytes stand for one character here. Decoding them one by one would give two characters
    // and fail the comparison in both directions.
    options.choices = { "Fl\xc3\xbcgel", "Stutz" };
    const auto config = make ("choice", options);

    expectShows (config.valueToString, { { 0.0f, "Fl\xc3\xbcgel", "" } });
    expectReads (config.stringToValue, { { "Fl\xc3\xbcgel", 0.0f } });
}

TEST_F (ConfigTypeTest, RatioMultipliesByTheNamedParameter)
{
    auto* depth = processor->getParameter ("depth");
    // The next line dereferences the pointer, so the test has to end here if the lookup fails.
    ASSERT_NE (depth, nullptr);
    depth->setValue (0.25f);

    ConfigTypeOptions options;
    options.ratioParameter = "depth";
    const auto config = make ("ratio", options);

    // Above 1 the value stands before ":1"; from 1 down its reciprocal stands after "1:", so 0.25
    // shows "1:4.00". The suffix uses the parameter's name "Depth", not its id.
    expectShows (config.valueToString, { { 2.0f, "2.00:1", "-> Depth" },
                                         { 1.0f, "1:1.00", "-> Depth" },
                                         { 0.25f, "1:4.00", "-> Depth" } });
    // Reading divides the left side by the right, 1 / 4 = 0.25, and ignores the arrow and what
    // follows it. A bare number is the ratio itself.
    expectReads (config.stringToValue, { { "2.00:1", 2.0f }, { "1:4.00-> Depth", 0.25f }, { "1:4 -> depth", 0.25f }, { "3", 3.0f } });
    expectProcesses (config, { { 2.0f, 0.5f, 1.0e-6f }, { 1.0f, 0.25f, 1.0e-6f } });

    // The config was built before this change, yet 2 * 1.0 must give 2.0: processing looks at the
    // parameter's current value on each call and keeps no copy from setup.
    depth->setValue (1.0f);
    expectProcesses (config, { { 2.0f, 2.0f, 1.0e-6f } });
    expectTextRange (config);
}

TEST_F (ConfigTypeTest, RatioDisplayTextAndUnresolvedParameter)
{
    ConfigTypeOptions shown;
    shown.ratioParameter = "depth";
    // A display text replaces the parameter's name after the arrow, while the lookup still goes by
    // the id.
    shown.ratioDisplay = "of depth";
    expectShows (make ("ratio", shown).valueToString, { { 2.0f, "2.00:1", "-> of depth" } });

    ConfigTypeOptions missing;
    missing.ratioParameter = "nowhere";
    const auto config = make ("ratio", missing);
    // Without a matching parameter the id from the options is shown as it stands, and processing
    // returns the value unchanged, exactly, since the tolerance is 0.
    expectShows (config.valueToString, { { 2.0f, "2.00:1", "-> nowhere" } });
    expectProcesses (config, { { 2.0f, 2.0f, 0.0f } });
}

TEST_F (ConfigTypeTest, ProcessingAllocatesNothing)
{
    ConfigTypeOptions ratio;
    ratio.ratioParameter = "depth";
    ConfigTypeOptions missing;
    missing.ratioParameter = "nowhere";

    // Built before counting starts, because setting up configs, strings and std::function objects
    // may allocate; the calls alone are measured.
    const std::vector<ParameterConfig> configs { make ("db"), make ("sync"), make ("sync-dotted", syncOptions ("inverse")),
                                                 make ("sync-triplet"), make ("ratio", ratio), make ("ratio", missing) };
    auto sum = 0.0f;
    long allocations = 0;

    {
        velmora::test::ScopedAllocationCounter counter;

        // Iterating by reference matters: copying a config would copy its std::function members,
        // which may allocate and spoil the count.
        for (const auto& config : configs)
            sum += config.processing (0.5f);

        // Read inside the scope, while the counter exists and before the test macros below can
        // allocate anything themselves.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0);
    // Using the sum keeps the processing calls from being optimised away as unused.
    EXPECT_GT (sum, 0.0f);
}

//==============================================================================
TEST (ExponentialRange, MapsLogarithmically)
{
    const auto range = velmora::getNormalisableRangeExp (20.0f, 20000.0f, 0.0f);

    EXPECT_FLOAT_EQ (range.start, 20.0f);
    EXPECT_FLOAT_EQ (range.end, 20000.0f);

    // The mapping is 20 * 1000^v: the middle gives 20 * 31.62 = 632.456, and one third gives 20 *
    // 10 = 200. A linear range would put 10010 in the middle.
    const std::vector<ProcessCase> from0to1 { { 0.0f, 20.0f, 1.0e-3f },
                                              { 0.5f, 632.456f, 0.05f },
                                              { 1.0f, 20000.0f, 0.05f },
                                              { 1.0f / 3.0f, 200.0f, 0.01f } };

    for (const auto& c : from0to1)
        EXPECT_NEAR (range.convertFrom0to1 (c.value), c.processed, c.tolerance) << c.value;

    EXPECT_NEAR (range.convertTo0to1 (632.5f), 0.5f, 1.0e-4f);
    EXPECT_NEAR (range.convertTo0to1 (20.0f), 0.0f, 1.0e-4f);
    EXPECT_NEAR (range.convertTo0to1 (20000.0f), 1.0f, 1.0e-4f);
    // Values outside the range map like its ends (the fast logarithm need not give exactly 0 or 1).
    EXPECT_FLOAT_EQ (range.convertTo0to1 (1.0f), range.convertTo0to1 (20.0f));
    EXPECT_FLOAT_EQ (range.convertTo0to1 (1.0e6f), range.convertTo0to1 (20000.0f));

    // Float steps add up inexactly, so the last pass may fall just short of 1; the upper end has
    // its own check above.
    for (auto v = 0.0f; v <= 1.0f; v += 0.05f)
        EXPECT_NEAR (range.convertTo0to1 (range.convertFrom0to1 (v)), v, 1.0e-4f) << v;

    // An interval of 0 means no steps, so the value passes through unchanged.
    EXPECT_FLOAT_EQ (range.snapToLegalValue (633.3f), 633.3f);
}

TEST (ExponentialRange, SnapsToItsStepUnclamped)
{
    const auto range = velmora::getNormalisableRangeExp (20.0f, 20000.0f, 10.0f);

    EXPECT_FLOAT_EQ (range.interval, 10.0f);

    // Steps are even in the plain value, not in the logarithmic position. 25 lies halfway between
    // 20 and 30 and goes up. 20006 snaps to 20010, beyond the end of 20000, so a caller that needs
    // the limit has to clamp the result itself.
    const std::vector<ProcessCase> snaps { { 634.0f, 630.0f, 1.0e-3f },
                                           { 636.0f, 640.0f, 1.0e-3f },
                                           { 25.0f, 30.0f, 1.0e-3f },
                                           { 20004.0f, 20000.0f, 1.0e-3f },
                                           { 20006.0f, 20010.0f, 1.0e-3f } };

    for (const auto& c : snaps)
        EXPECT_NEAR (range.snapToLegalValue (c.value), c.processed, c.tolerance) << c.value;
}

TEST (TempoSyncRange, MapsPowersOfTwo)
{
    struct Case
    {
        bool inverse;
        std::vector<ProcessCase> from0to1, to0to1, snaps;
    };

    // Exponents -4 to 2 span six octaves, so position v maps to 2^(-4 + 6v): 0.25 gives 2^-2.5 =
    // 0.17678, which is not snapped. The way back snaps and clamps first: 0.3 becomes 2^-2 and (-2
    // + 4) / 6 = 1/3. Snapping works on the logarithm, so 0.36 goes to 0.5 although 0.25 is closer
    // in plain distance. The inverse range mirrors the position, turning 1/3 into 2/3.
    const std::vector<Case> cases {
        { false,
          { { 0.0f, 0.0625f, 1.0e-7f }, { 1.0f, 4.0f, 1.0e-6f }, { 0.5f, 0.5f, 1.0e-6f }, { 0.25f, 0.17678f, 1.0e-5f } },
          { { 0.0625f, 0.0f, 1.0e-6f }, { 0.25f, 1.0f / 3.0f, 1.0e-6f }, { 0.3f, 1.0f / 3.0f, 1.0e-6f }, { 4.0f, 1.0f, 1.0e-6f }, { 100.0f, 1.0f, 1.0e-6f }, { 0.001f, 0.0f, 1.0e-6f } },
          { { 0.3f, 0.25f, 1.0e-7f }, { 0.36f, 0.5f, 1.0e-7f }, { 3.0f, 4.0f, 1.0e-6f }, { 100.0f, 4.0f, 1.0e-6f }, { 0.001f, 0.0625f, 1.0e-7f } } },
        { true,
          { { 0.0f, 4.0f, 1.0e-6f }, { 1.0f, 0.0625f, 1.0e-7f }, { 0.5f, 0.5f, 1.0e-6f } },
          { { 4.0f, 0.0f, 1.0e-6f }, { 0.0625f, 1.0f, 1.0e-6f }, { 0.25f, 2.0f / 3.0f, 1.0e-6f } },
          { { 0.3f, 0.25f, 1.0e-7f } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inverse ? "inverse" : "normal");
        const auto range = velmora::getTempoSyncRange (-4, 2, c.inverse);

        // The ends keep their order in the inverse case too; just the mapping runs backwards, so
        // start stays below end.
        EXPECT_FLOAT_EQ (range.start, 0.0625f);
        EXPECT_FLOAT_EQ (range.end, 4.0f);

        for (const auto& p : c.from0to1)
            EXPECT_NEAR (range.convertFrom0to1 (p.value), p.processed, p.tolerance) << "from " << p.value;

        for (const auto& p : c.to0to1)
            EXPECT_NEAR (range.convertTo0to1 (p.value), p.processed, p.tolerance) << "to " << p.value;

        for (const auto& p : c.snaps)
            EXPECT_NEAR (range.snapToLegalValue (p.value), p.processed, p.tolerance) << "snap " << p.value;
    }
}

//==============================================================================
TEST (DefaultValueText, DecimalsFollowTheMagnitude)
{
    // The absolute value picks the decimals: three for 0.05, two for 0.5, one for 5 and none for
    // 12.6. Zero is a case of its own and shows a plain "0".
    const std::vector<ShowCase> cases { { 0.0f, "0", "" },      { 0.05f, "0.050", "" }, { -0.05f, "-0.050", "" },
                                        { 0.5f, "0.50", "" },   { 5.0f, "5.0", "" },    { -9.94f, "-9.9", "" },
                                        { 12.6f, "13", "" },    { -12.4f, "-12", "" },  { 1000.0f, "1000", "" } };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::getDefaultValueText (c.value), c.text) << c.value;
}

TEST (SyncFractionText, ShowsTheNearestPowerOfTwo)
{
    struct Case
    {
        double bars;
        const char* text;
    };

    // The switch between neighbours lies at their geometric mean, about 0.707 between 1/2 and 1:
    // 0.7 shows "1/2", 0.75 shows "1". Zero has no logarithm and shows "0".
    const std::vector<Case> cases { { 0.25, "1/4" },        { 0.125, "1/8" },    { 1.0, "1" },
                                    { 4.0, "4" },           { 3.0, "4" },        { 1.5, "2" },
                                    { 0.7, "1/2" },         { 0.75, "1" }, { 1.0 / 64.0, "1/64" },
                                    { 1.0 / 128.0, "1/128" }, { 1.0 / 256.0, "1/256" }, { 64.0, "64" },
                                    { 0.0, "0" } };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::getSyncFractionText (c.bars), c.text) << c.bars;
}

TEST (NoteNames, NameAndNumber)
{
    struct Case
    {
        int number;
        const char* name;
    };

    // The octave is the number divided by 12, minus 2: 60 / 12 - 2 gives C3, and 0 gives C-2. A
    // negative number has no name.
    const std::vector<Case> names { { 60, "C3" }, { 61, "C#3" }, { 0, "C-2" }, { 11, "B-2" }, { 73, "C#4" },
                                    { 69, "A3" }, { 127, "G8" }, { -1, "" } };

    for (const auto& c : names)
        EXPECT_EQ (velmora::getNoteName (c.number), c.name) << c.number;

    // Reading takes a letter from A to G, an optional sharp and an octave digit: B9 is (9 + 2) *
    // 12 + 11 = 143. Anything else gives -1, including negative octaves, so "C-2" is a name
    // getNoteName produces but getNoteNumber does not read.
    const std::vector<Case> numbers { { 60, "C3" }, { 73, "C#4" }, { 24, "C0" }, { 143, "B9" }, { -1, "H3" },
                                      { -1, "C-2" }, { -1, "" }, { -1, "C" }, { -1, "#3" }, { -1, " 3" }, { -1, "3" } };

    for (const auto& c : numbers)
        EXPECT_EQ (velmora::getNoteNumber (c.name), c.number) << c.name;

    // The round trip covers C0 to B9, the octaves that have a single digit and no sign.
    for (int n = 24; n < 144; ++n)
        EXPECT_EQ (velmora::getNoteNumber (velmora::getNoteName (n)), n);
}

TEST (DisplayFunctions, FurtherFormatsAndParsers)
{
    // Channel 0 stands for "all", and fractions are cut off: 0.9 is still "all" and 3.7 is channel
    // 3.
    expectShows (velmora::channelToDisplay, { { 0.0f, "all", "" }, { 0.9f, "all", "" }, { 3.7f, "3", "" } });
    expectReads (velmora::displayToChannel, { { "ALL", 0.0f }, { "5", 5.0f }, { "x", 0.0f } });
    expectShows (velmora::percentToDisplayPrecise, { { 0.1234f, "12.3", "%" }, { 1.0f, "100.0", "%" } });
    // A linear gain is shown as 20 * log10(gain), so 0.5 gives -6.02. Zero and negative gains have
    // no logarithm and show "-inf".
    expectShows (velmora::gainToDisplay, { { 1.0f, "0.00", "db" }, { 0.5f, "-6.02", "db" }, { 0.0f, "-inf", "" }, { -1.0f, "-inf", "" } });
    expectShows (velmora::noteToDisplay, { { 60.0f, "C3", "" }, { 61.9f, "C#3", "" }, { -1.0f, "", "" } });
    // A bare number is not taken as a note number: "3" gives -1, like any other text that isn't a
    // note name.
    expectReads (velmora::displayToNote, { { "C3", 60.0f }, { "3", -1.0f }, { "", -1.0f }, { "H3", -1.0f } });
}

} // namespace
