#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

/*  XML from outside (host chunks, legacy sets, the settings file another process writes) is
    checked here before JUCE's parser sees it. That parser recurses once per element level,
    puts every tag and attribute name into one global pool, resolves document type
    declarations (even reading the files they name), parses the name of an entity it does not
    know as markup, loops forever on a processing instruction
    followed by text inside an element, steps over bytes that malformed UTF-8 claims, and
    decodes attribute values in time that grows with the square of their references. The
    check accepts the plain XML that JUCE itself writes, follows the parser's own reading of
    it, and refuses whatever it does not understand rather than guess.
*/
namespace velmora
{
/** Thrown for outside XML that is refused or cannot be parsed; the text says why. */
class XMLInputError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** What outside XML may hold. Every real file of the product stays far below these. */
struct XMLInputLimits
{
    /** Largest text in bytes; each reader chooses its own. */
    size_t maximumSize = 0;

    /** Deepest element nesting. */
    int maximumDepth = 64;

    /** Most attributes on one element: turning an element into a ValueTree looks up each
        attribute among those before it. */
    int maximumAttributesPerElement = 256;

    /** Most different tag and attribute names in one text: each one stays in JUCE's global
        name pool, which inserts into a sorted array. */
    int maximumDistinctNames = 1024;

    /** Most bytes the parser may go over while decoding attribute values. It appends to the
        value after each entity reference and finds the value's end anew each time, so a value
        of n bytes with k references costs about 2·k·n: a megabyte of JSON with a hundred
        thousand quotes passes, a value of nothing but references does not (the parser would
        take minutes over a few megabytes of them). */
    std::uint64_t maximumEntityWork = std::uint64_t { 1 } << 38;
};

//==============================================================================
/** Throws XMLInputError when the text is too large or empty, is not UTF-8, holds a zero byte,
    a document type or other declaration, an entity other than the five predefined ones and
    numeric character references, an attribute given twice in one element, a processing
    instruction inside the root element, nests, names or decodes beyond the limits, or ends
    before its root element is closed. Text after the root element is not looked at: the parser
    does not read it either.
*/
void checkXMLInput (std::string_view text, const XMLInputLimits& limits);

/** checkXMLInput, then JUCE's parser. Returns the root element; throws XMLInputError when the
    text is refused or the parser fails (with the parser's own message).
*/
std::unique_ptr<juce::XmlElement> parseXMLInput (std::string_view text, const XMLInputLimits& limits);

/** readFileWithLimit, then parseXMLInput; every failure is an XMLInputError. */
std::unique_ptr<juce::XmlElement> parseXMLInputFile (const juce::File& file, const XMLInputLimits& limits);

/** True when JUCE's parser may read this text without recursing deeper than the limit, looping
    forever or reading past the text: it passes checkXMLInput, or it has too few '<' to nest that
    deep (each level of the parser starts at one) and no declaration, processing instruction or
    entity. PropertiesFile parses every value that looks like XML when it saves; plain texts
    such as "<3" pass here.
*/
bool isSafeForXMLParser (std::string_view text, const XMLInputLimits& limits);

} // namespace velmora
