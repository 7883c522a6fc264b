/*
 * Tests a check that runs over XML text before JUCE's parser sees it. Text that passes is handed
 * to the parser and comes back as an element tree; text that fails raises XMLInputError, whose
 * message gives the reason and, in several cases, the byte position. The first two tests cover
 * both outcomes through parseXMLInput with shared limits. The last covers isSafeForXMLParser,
 * which answers yes or no for a value that need not be XML at all.
 */
#include "framework/XMLInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using velmora::XMLInputError;

std::string repeated (const std::string& text, int times)
{
    std::string result;

    for (int i = 0; i < times; ++i)
        result += text;

    return result;
}

// Opens all elements before closing any, so the depth reached equals the argument: 3 gives
// <a><a><a></a></a></a>.
std::string nestedElements (int depth)
{
    return repeated ("<a>", depth) + repeated ("</a>", depth);
}

// Sets the size limit of 4194304 bytes and leaves the rest at their defaults, which the expected
// messages below show: 64 levels, 256 attributes and 1024 different names.
const velmora::XMLInputLimits limits { 4 * 1024 * 1024 };

// Collects what the writer has to escape or encode: both kinds of quote, markup, an ampersand, a
// line break and characters beyond ASCII, along with a text node and an element without content.
// The check must not refuse the program's own output.
std::string writtenByJUCE()
{
    juce::XmlElement root ("set");
    root.setAttribute ("name", "quotes \" ' and <tags> & ampersands\nünïcode \xf0\x9f\x8e\xb9");
    auto* child = root.createNewChildElement ("sound");
    child->setAttribute ("path", "a/b.wav");
    child->addTextElement ("text with <markup> & more");
    root.createNewChildElement ("empty");
    return root.toString().toStdString();
}

//==============================================================================
TEST (XMLInput, WhatPassesTheCheckIsReadByTheParser)
{
    // Far above the depth limit, yet the repeated tags stand in values, comments, CDATA or after
    // the root, where they open no element. A check that merely counted '<' would refuse these
    // cases. At three bytes a tag they take 300000 bytes, so the size limit plays no part.
    constexpr int deep = 100000;

    struct Case { const char* what; std::string text; };

    const std::vector<Case> cases {
        { "what JUCE writes",               writtenByJUCE() },
        { "nesting at the limit",           nestedElements (limits.maximumDepth) },
        { "prolog, comments, CDATA and entities",
          "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- before --><?pi?><r a = 'x' b=\"&quot;\">"
          "<!-- <a> --><![CDATA[<b>]]>text &amp; &LT; &#65; &#x1F3B9;<c/></r>" },
        { "markup in attribute values",     "<r v=\"" + repeated ("<b>", deep) + "\" w='\"<c>'/>" },
        { "markup in a comment",            "<r><!--" + repeated ("<a>", deep) + "--></r>" },
        { "markup in CDATA",                "<r><![CDATA[" + repeated ("<a>", deep) + "]]></r>" },
        { "a closing tag ends at its '>'",  "<r><a></a b=\">\"></r>" },
        { "JSON in a value, quotes and all", "<r v=\"" + repeated ("{&quot;key&quot;:[1,&quot;text&quot;]},", 2000) + "\"/>" },
        { "text after the root is not read", "<r/>" + repeated ("<a>", deep) + "&&" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Declared outside the macro so that it can be tested afterwards; it stays null if the
        // call throws.
        std::unique_ptr<juce::XmlElement> xml;
        EXPECT_NO_THROW (xml = velmora::parseXMLInput (c.text, limits));
        EXPECT_NE (xml, nullptr);
    }

    // The check must not change what is read, so the result is compared with that of JUCE's parser
    // alone. The false means that a different order of attributes counts as a difference.
    const auto original = juce::parseXML (juce::String (writtenByJUCE()));
    EXPECT_TRUE (velmora::parseXMLInput (writtenByJUCE(), limits)->isEquivalentTo (original.get(), false));
}

TEST (XMLInput, TextThatCouldMisleadTheParserIsRefused)
{
    constexpr int deep = 100000;

    // reasonPart is a piece of the expected message, enough to show that the text was refused for
    // this reason and not for another.
    struct Case { const char* what; std::string text; const char* reasonPart; };

    // Several cases sit one step past a limit. With 65 levels the last "<a>" starts after 64 * 3
    // bytes, hence byte 192, counted from 0. The attribute loop includes 256 and so makes 257, and
    // 1024 generated names plus "r" make 1025. The 300000 entity references take about 1.2 million
    // bytes, well within the size limit, so it is their number that is refused; the 8000 in the
    // JSON case above pass.
    const std::vector<Case> cases {
        { "one level too deep",             nestedElements (limits.maximumDepth + 1),        "elements nest deeper than 64 levels at byte 192" },
        { "100,000 levels",                 nestedElements (deep),                           "nest deeper" },
        { "100,000 levels, truncated",      repeated ("<a x='1'>", deep),                    "nest deeper" },
        { "larger than the limit",          "<r>" + std::string (limits.maximumSize, ' ') + "</r>", "larger than 4194304 bytes" },
        { "empty",                          "",                                              "holds no element" },
        { "truncated in an element",        "<r><a>text",                                    "ends inside an element" },
        { "truncated in a tag",             "<r a=\"1\"",                                    "ends inside a tag" },
        { "truncated in a value",           "<r a=\"1",                                      "ends inside an attribute value" },
        { "truncated in a comment",         "<r><!-- x",                                     "ends inside a comment" },
        { "truncated in CDATA",             "<r><![CDATA[x",                                 "ends inside a CDATA section" },
        { "truncated in a closing tag",     "<r></r",                                        "ends inside a closing tag" },
        { "an external entity",             "<!DOCTYPE r SYSTEM \"/dev/zero\"><r>&e;</r>",   "<!DOCTYPE" },
        { "a declaration inside",           "<r><!ENTITY e \"x\"></r>",                     "declarations" },
        { "an unknown entity",              "<r>&e;</r>",                                    "entity reference" },
        { "markup in an entity name",       "<r>&" + repeated ("<a>", 100) + ";</r>",        "entity reference" },
        { "a malformed number in a value",  "<r a=\"&#x\"><b></b></r>",                      "entity reference" },
        { "a number beyond Unicode",        "<r>&#x110000;</r>",                             "entity reference" },
        { "a value of nothing but entities", "<r v=\"" + repeated ("&lt;", 300000) + "\"/>",                 "more entity references than the parser can decode" },
        { "an instruction before text",     "<r><?pi?>text</r>",                             "processing instruction inside an element" },
        { "a comment inside a tag",         "<r <!-- x --> a=\"1\"/>",                       "unexpected character in a tag at byte 3" },
        { "an unquoted value",              "<r a=1/>",                                      "without quotes" },
        { "an attribute without value",     "<r a/>",                                        "without '='" },
        { "an attribute given twice",       "<r><a b=\"1\" c='' b=\"1\"></a></r>",               "attribute given twice in one element at byte 3" },
        { "a space after '<'",              "<r>< a/></r>",                                  "begins no tag" },
        { "a name beyond ASCII",            "<r\xc3\xa4 a=\"x\"><b/></r>",                   "unexpected character" },
        { "UTF-8 that hides a '<'",         "<r>\xe0<a></a></r>",                            "malformed UTF-8 at byte 3" },
        { "a zero byte",                    std::string ("<r>\0</r>", 8),                    "a zero byte at byte 3" },
        { "text before the root",           "x<r/>",                                         "text before the root element" },
        { "too many attributes",            "<r" + [] { std::string a; for (int i = 0; i <= 256; ++i) a += " a" + std::to_string (i) + "=''"; return a; }() + "/>",
                                            "more than 256 attributes" },
        { "too many names",                 "<r>" + [] { std::string a; for (int i = 0; i < 1024; ++i) a += "<n" + std::to_string (i) + "/>"; return a; }() + "</r>",
                                            "more than 1024 different" },
    };

    // In the malformed UTF-8 case, 0xe0 announces a sequence of three bytes. A decoder that
    // trusted it would swallow the "<a" that follows and see different markup than the check did.
    // The number 0x110000 is the first past the end of Unicode, 0x10ffff.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        try
        {
            velmora::parseXMLInput (c.text, limits);
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "read";
        }
        catch (const XMLInputError& e)
        {
            EXPECT_NE (std::string (e.what()).find (c.reasonPart), std::string::npos) << e.what();
        }
    }
}

TEST (XMLInput, ValuesAreSafeForTheParserWhenTheyCannotNestDeepOrLoop)
{
    // Passing does not mean being valid XML: "<3 love" passes because it can do the parser no
    // harm. A text with 64 '<' passes too, since it cannot open more than 64 levels. The document
    // type case is refused because its entity refers to itself twice, so expanding it would never
    // end.
    const struct { std::string text; bool safe; } cases[] = {
        { "<3 love",                                         true },
        { "no markup",                                       true },
        { writtenByJUCE(),                                   true },
        { repeated ("<", limits.maximumDepth) + "a",         true },
        { nestedElements (100000),                           false },
        { "&" + repeated ("<a>", 100) + ";",                 false },
        { "<!DOCTYPE r [<!ENTITY e \"&e;&e;\">]><r>&e;</r>", false },
        { "<r>\xe0",                                         false },
        { "<a><a><?pi?>text<",                               false },   // the parser would loop forever
        { "<a>&#x",                                          false },   // the parser would read past the end
        { "<a><a>&lt;a>",                                    false },
    };

    // Shows just the first 40 bytes on failure, as the nested case alone is 700000 bytes long.
    for (const auto& c : cases)
        EXPECT_EQ (velmora::isSafeForXMLParser (c.text, limits), c.safe) << c.text.substr (0, 40);
}

} // namespace
