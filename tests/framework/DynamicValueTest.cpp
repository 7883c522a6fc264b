/*
 * Pins down how JSON text turns into a Value, how typed readers take arguments and members out of
 * it, and how a Value is written back as text. The reader tests parse small documents and compare
 * what comes out with tables of expected results, where the type of the default passed in selects
 * the type read. Parsing tests expect a JSONParseError for malformed or too deeply nested text.
 * Writing tests compare exact strings, so member order and spacing count as behaviour.
 */
#include "framework/DynamicValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace
{
using velmora::Value;

//==============================================================================
TEST (DynamicValue, ArgumentsAndMembersFollowTheKindRule)
{
    // Numbers beyond a type's range are expected to stop at that type's limits instead of
    // wrapping, so these constants appear as results in the table below.
    constexpr int intMax = std::numeric_limits<int>::max();
    constexpr int intMin = std::numeric_limits<int>::min();
    constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
    constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto floatMax = std::numeric_limits<float>::max();

    // Defaults: int -7, int64 -7, double and float -7.5, bool true, string "default".
    struct Case
    {
        // Text of a single value; the loop puts it into a one-element array and under the member
        // "key", so both readers meet the same input.
        const char* json;
        int asInt;
        std::int64_t asInt64;
        double asDouble;
        float asFloat;
        bool asBool;
        const char* asString;
    };

    // Fractions are cut towards zero: 2.75 reads as 2 and -2.75 as -2. Kinds that are not numbers
    // or booleans give the numeric default, and the string reader takes strings alone, so 3 gives
    // "default" while an empty string stays empty. 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so the int64 column would end in 2 if the value passed through one.
    const Case cases[] = {
        // json                     int      int64              double       float        bool   string
        { "3",                      3,       3,                 3.0,         3.0f,        true,  "default" },
        { "0",                      0,       0,                 0.0,         0.0f,        false, "default" },
        { "2.75",                   2,       2,                 2.75,        2.75f,       true,  "default" },
        { "-2.75",                  -2,      -2,                -2.75,       -2.75f,      true,  "default" },
        { "true",                   1,       1,                 1.0,         1.0f,        true,  "default" },
        { "false",                  0,       0,                 0.0,         0.0f,        false, "default" },
        { "\"4\"",                  -7,      -7,                -7.5,        -7.5f,       true,  "4" },
        { "\"\"",                   -7,      -7,                -7.5,        -7.5f,       true,  "" },
        { "null",                   -7,      -7,                -7.5,        -7.5f,       true,  "default" },
        { "{\"a\": 1}",             -7,      -7,                -7.5,        -7.5f,       true,  "default" },
        { "[1]",                    -7,      -7,                -7.5,        -7.5f,       true,  "default" },
        { "9007199254740993",       intMax,  9007199254740993,  0x1p53,      0x1p53f,     true,  "default" },   // int64 not via double
        { "18446744073709551615",   intMax,  int64Max,          0x1p64,      0x1p64f,     true,  "default" },
        { "-9223372036854775808",   intMin,  int64Min,          -0x1p63,     -0x1p63f,    true,  "default" },
        { "1e300",                  intMax,  int64Max,          1e300,       floatMax,    true,  "default" },
        { "-1e300",                 intMin,  int64Min,          -1e300,      -floatMax,   true,  "default" },
    };

    for (const auto& c : cases)
    {
        // Adds the JSON text to each failure message, since the checks below are shared by all
        // rows.
        SCOPED_TRACE (c.json);
        const auto args = velmora::parseJSON (std::string ("[") + c.json + "]");
        const auto object = velmora::parseJSON (std::string ("{\"key\": ") + c.json + "}");

        // The default's type picks the conversion, so the same element is read as int, int64,
        // double, float, bool and string in turn. The defaults differ from the values that rows
        // with a real conversion expect, except for the bool true, where the "false" and "0" rows
        // show that the value was really read.
        EXPECT_EQ (velmora::getArgument (args, 0, -7), c.asInt);
        EXPECT_EQ (velmora::getArgument (args, 0, std::int64_t { -7 }), c.asInt64);
        EXPECT_EQ (velmora::getArgument (args, 0, -7.5), c.asDouble);
        EXPECT_EQ (velmora::getArgument (args, 0, -7.5f), c.asFloat);
        EXPECT_EQ (velmora::getArgument (args, 0, true), c.asBool);
        EXPECT_EQ (velmora::getArgument (args, 0, "default"), c.asString);
        // With a Value as default nothing is converted: the element comes back as it is, null
        // included.
        EXPECT_EQ (velmora::getArgument (args, 0, Value()), args[0]);

        // Members must follow the same table as arguments. The float reading is checked for
        // arguments alone.
        EXPECT_EQ (velmora::getMember (object, "key", -7), c.asInt);
        EXPECT_EQ (velmora::getMember (object, "key", std::int64_t { -7 }), c.asInt64);
        EXPECT_EQ (velmora::getMember (object, "key", -7.5), c.asDouble);
        EXPECT_EQ (velmora::getMember (object, "key", true), c.asBool);
        EXPECT_EQ (velmora::getMember (object, "key", "default"), c.asString);
    }
}

TEST (DynamicValue, MissingArgumentPositionsThrow)
{
    // None of these has an element 0. The object with the member "0" shows that a position is not
    // looked up as a name, and "text" that a string is not indexed by character.
    const char* const argumentLists[] = { "[]", "null", "{\"0\": 1}", "\"text\"", "3" };

    for (const auto* json : argumentLists)
    {
        SCOPED_TRACE (json);
        const auto args = velmora::parseJSON (json);

        try
        {
            // A missing position throws even though a default is given; the default serves
            // elements that exist but have an unsuitable kind, such as the null in the table
            // above.
            velmora::getArgument (args, 0, 1);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::exception& e)
        {
            // The message is part of what is checked here; the exact exception type is checked
            // after the loop.
            EXPECT_STREQ (e.what(), "Index out of range");
        }
    }

    // Index 2 is one past the end of two elements and throws, while index 1 is the last valid one
    // and gives 2.
    EXPECT_THROW (velmora::getArgument (velmora::parseJSON ("[1, 2]"), 2, 0), std::out_of_range);
    EXPECT_EQ (velmora::getArgument (velmora::parseJSON ("[1, 2]"), 1, 0), 2);
}

TEST (DynamicValue, MissingMembersGiveTheDefault)
{
    // Unlike positions, absent names never throw in these cases. Names are case-sensitive, so "A"
    // does not find "a", and an array or a null Value counts as having no members.
    EXPECT_EQ (velmora::getMember (velmora::parseJSON ("{\"a\": 1}"), "b", 5), 5);
    EXPECT_EQ (velmora::getMember (velmora::parseJSON ("{\"a\": 1}"), "A", 5), 5);
    EXPECT_EQ (velmora::getMember (velmora::parseJSON ("[1]"), "0", 5), 5);
    EXPECT_EQ (velmora::getMember (Value(), "a", std::string ("none")), "none");
}

//==============================================================================
TEST (DynamicValue, InvalidTextIsAParseError)
{
    // Blank text holds no value, "1 2" has a second value after the first, and 1e400 is beyond the
    // largest double (about 1.8e308), so it is refused instead of becoming infinity.
    const char* const texts[] = { "", "  \n", "{", "[1,]", "1 2", "nan", "{'a': 1}", "\"open", "1e400" };

    for (const auto* text : texts)
    {
        SCOPED_TRACE (text);

        try
        {
            velmora::parseJSON (text);
            ADD_FAILURE() << "no exception";
        }
        catch (const velmora::JSONParseError& e)
        {
            const std::string message (e.what());
            EXPECT_FALSE (message.empty());
            // The text must start with the description itself and not with a bracketed prefix.
            EXPECT_NE (message.front(), '[') << message;
        }
    }
}

// Joins the given number of copies; zero or a negative count gives an empty string.
std::string repeated (const std::string& text, int times)
{
    std::string result;

    for (int i = 0; i < times; ++i)
        result += text;

    return result;
}

TEST (DynamicValue, NestingDeeperThanTheLimitIsRefusedBeforeParsing)
{
    constexpr int limit = velmora::maximumJSONDepth;
    // Far beyond the limit, so that a parser that recursed once per level would risk running out
    // of stack before it could report anything.
    constexpr int deep = 200000;
    // Wraps inner in depth pairs: "[", "", "]" and 2 give "[[]]".
    const auto nested = [] (const std::string& open, const std::string& inner, const std::string& close, int depth)
    {
        return repeated (open, depth) + inner + repeated (close, depth);
    };

    // An empty messagePart: the text is read.
    struct Case { const char* what; std::string text; const char* messagePart; };

    // The innermost {} is a level of its own, so limit - 1 wrappers reach the limit exactly. With
    // limit + 1 arrays the 65th bracket is the one too many, and it stands at byte 64 counted from
    // zero. After an escaped backslash the quote closes the string, so the arrays that follow
    // count and, with the outer one, make 65 levels.
    const std::vector<Case> cases {
        { "arrays at the limit",                       nested ("[", "", "]", limit),                      "" },
        { "objects at the limit",                      nested ("{\"a\":", "{}", "}", limit - 1),          "" },
        { "one level more",                            nested ("[", "", "]", limit + 1),                  "deeper than 64 levels at byte 64" },
        { "200,000 arrays",                            nested ("[", "", "]", deep),                       "deeper than 64" },
        { "200,000 objects",                           nested ("{\"k\":", "1", "}", deep),                "deeper than 64" },
        { "deep and truncated",                        std::string (deep, '['),                           "deeper than 64" },
        { "brackets inside a string",                  "[\"" + std::string (deep, '[') + "\"]",            "" },
        { "an escaped quote does not end a string",    "[\"\\\"" + std::string (deep, '{') + "\"]",         "" },
        { "an escaped backslash does",                 "[\"\\\\\"," + nested ("[", "", "]", limit) + "]", "deeper than 64" },
        { "closing brackets first",                    std::string (deep, ']') + std::string (deep, '['), "syntax error" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        try
        {
            velmora::parseJSON (c.text);
            // Getting here means the text was accepted, which is right just for rows with an empty
            // messagePart.
            EXPECT_STREQ (c.messagePart, "") << "read";
        }
        catch (const velmora::JSONParseError& e)
        {
            // Needed beside the search below, because find ("") succeeds in any string and a row
            // that should have been read would pass unnoticed.
            EXPECT_NE (std::string_view (c.messagePart), "");
            EXPECT_NE (std::string (e.what()).find (c.messagePart), std::string::npos) << e.what();
        }
    }
}

TEST (DynamicValue, WritesCompactJSONInMemberOrder)
{
    // The names are deliberately out of alphabetical order, so a writer that sorted members would
    // fail the comparison.
    const std::string text = R"({"zeta":1,"alpha":[1,2.5,"x",null,true],"mid":{"b":false,"a":-3}})";
    EXPECT_EQ (velmora::toJSON (velmora::parseJSON (text)), text);

    // JSON has no notation for NaN or infinity, so these elements are expected as null while the
    // array keeps its length and the finite 1.5.
    const Value nonFinite = { std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              1.5 };
    EXPECT_EQ (velmora::toJSON (nonFinite), "[null,null,null,1.5]");

    // Invalid UTF-8 must not make writing fail.
    EXPECT_EQ (velmora::toJSON (Value ("a\xff")), "\"a\xef\xbf\xbd\"");
}

} // namespace
