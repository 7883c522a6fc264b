#include "framework/XMLInput.h"

#include "framework/Utilities.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace velmora
{
namespace
{
bool isSpace (char c) noexcept      { return c == ' ' || (c >= '\t' && c <= '\r'); }

/** The ASCII part of the parser's name characters. Others are refused: where the parser
    disagrees about a name's end it stops reading the tag and takes the rest for content. */
bool isNameChar (char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
           || c == '_' || c == '-' || c == ':' || c == '.';
}

std::string at (size_t offset)      { return " at byte " + std::to_string (offset); }

//==============================================================================
class Checker
{
public:
    Checker (std::string_view textToCheck, const XMLInputLimits& limitsToUse)
        : text (textToCheck), limits (limitsToUse)
    {
    }

    void check()
    {
        if (text.size() > limits.maximumSize)
            refuse ("the text is larger than " + std::to_string (limits.maximumSize) + " bytes");

        if (const auto bad = findMalformedUTF8 (text); bad != std::string_view::npos)
            refuse (text[bad] == 0 ? "a zero byte" + at (bad) : "malformed UTF-8" + at (bad));

        if (startsWith ("\xef\xbb\xbf"))
            pos = 3;

        skipProlog();
        readElements();
    }

private:
    std::string_view text;
    const XMLInputLimits& limits;
    size_t pos = 0;
    int depth = 0;
    std::uint64_t entityWork = 0;
    std::unordered_set<std::string_view> names;
    std::vector<std::string_view> attributeNames;

    // The longest accepted, "#x10FFFF" or "#1114111", with room to spare.
    static constexpr size_t maximumEntityLength = 10;

    [[noreturn]] static void refuse (const std::string& reason)    { throw XMLInputError (reason); }

    bool atEnd() const noexcept                                     { return pos >= text.size(); }
    bool startsWith (std::string_view s) const noexcept             { return text.substr (pos, s.size()) == s; }

    void skipSpaces() noexcept
    {
        while (! atEnd() && isSpace (text[pos]))
            ++pos;
    }

    /** Moves past a section that begins at pos with opening, when one does. */
    bool skipSection (std::string_view opening, std::string_view closing, const char* what)
    {
        if (! startsWith (opening))
            return false;

        const auto end = text.find (closing, pos + opening.size());

        if (end == std::string_view::npos)
            refuse (std::string ("the text ends inside ") + what + " begun" + at (pos));

        pos = end + closing.size();
        return true;
    }

    //==============================================================================
    /** Up to the root element: the declaration, comments and processing instructions. */
    void skipProlog()
    {
        for (;;)
        {
            skipSpaces();

            if (atEnd())
                refuse ("the text holds no element");

            if (skipSection ("<!--", "-->", "a comment") || skipSection ("<?", "?>", "a processing instruction"))
                continue;

            if (startsWith ("<!"))
                refuse ("declarations such as <!DOCTYPE are not accepted" + at (pos));

            if (text[pos] != '<')
                refuse ("text before the root element" + at (pos));

            return;
        }
    }

    /** From the root's '<' to the end of the root element. */
    void readElements()
    {
        do
        {
            readMarkupInContent();
        }
        while (depth > 0);
    }

    /** One piece of markup at pos, or the content up to the next one. */
    void readMarkupInContent()
    {
        if (depth > 0)
        {
            readCharacterData();

            if (atEnd())
                refuse ("the text ends inside an element");
        }

        const auto start = pos;

        if (skipSection ("<!--", "-->", "a comment") || skipSection ("<![CDATA[", "]]>", "a CDATA section"))
            return;

        if (startsWith ("<!"))
        {
            refuse ("declarations such as <!DOCTYPE are not accepted" + at (start));
        }
        else if (startsWith ("<?"))
        {
            // The parser can loop forever on one followed by text.
            refuse ("a processing instruction inside an element" + at (start));
        }
        else if (startsWith ("</"))
        {
            // The parser does not compare the name: it closes the open element at the next '>'.
            const auto end = text.find ('>', pos);

            if (end == std::string_view::npos)
                refuse ("the text ends inside a closing tag" + at (start));

            pos = end + 1;
            --depth;
        }
        else
        {
            readTag();
        }
    }

    /** Text up to the next '<', with its entities checked. */
    void readCharacterData()
    {
        while (! atEnd() && text[pos] != '<')
        {
            if (text[pos] == '&')
                readEntity();
            else
                ++pos;
        }
    }

    void readTag()
    {
        const auto start = pos++;
        const auto tagName = readName();

        if (tagName.empty())
            refuse ("a '<' that begins no tag" + at (start));

        attributeNames.clear();

        for (;;)
        {
            skipSpaces();

            if (atEnd())
                refuse ("the text ends inside a tag" + at (start));

            const auto c = text[pos];

            if (c == '/' && startsWith ("/>"))
            {
                checkAttributeNamesDiffer (start);
                pos += 2;
                return;
            }

            if (c == '>')
            {
                checkAttributeNamesDiffer (start);
                ++pos;

                if (++depth > limits.maximumDepth)
                    refuse ("elements nest deeper than " + std::to_string (limits.maximumDepth) + " levels" + at (start));

                return;
            }

            if (! isNameChar (c))
                refuse ("an unexpected character in a tag" + at (pos));

            if (static_cast<int> (attributeNames.size()) >= limits.maximumAttributesPerElement)
                refuse ("more than " + std::to_string (limits.maximumAttributesPerElement) + " attributes in one element" + at (start));

            attributeNames.push_back (readName());
            readAttributeValue();
        }
    }

    /** The parser keeps both of an attribute given twice, and so does the ValueTree made from
        it, which then loses one when it is written: the state read is not the state saved. */
    void checkAttributeNamesDiffer (size_t start)
    {
        std::sort (attributeNames.begin(), attributeNames.end());

        if (std::adjacent_find (attributeNames.begin(), attributeNames.end()) != attributeNames.end())
            refuse ("an attribute given twice in one element" + at (start));
    }

    /** A tag or attribute name, counted among the distinct names. */
    std::string_view readName()
    {
        const auto start = pos;

        while (! atEnd() && isNameChar (text[pos]))
            ++pos;

        const auto name = text.substr (start, pos - start);

        if (! name.empty() && names.insert (name).second && static_cast<int> (names.size()) > limits.maximumDistinctNames)
            refuse ("more than " + std::to_string (limits.maximumDistinctNames) + " different tag and attribute names");

        return name;
    }

    void readAttributeValue()
    {
        const auto start = pos;
        skipSpaces();

        if (atEnd() || text[pos] != '=')
            refuse ("an attribute without '='" + at (start));

        ++pos;
        skipSpaces();

        if (atEnd() || (text[pos] != '"' && text[pos] != '\''))
            refuse ("an attribute value without quotes" + at (pos));

        const auto quote = text[pos++];
        const auto valueStart = pos;

        for (;;)
        {
            if (atEnd())
                refuse ("the text ends inside an attribute value" + at (start));

            if (text[pos] == quote)
            {
                ++pos;
                return;
            }

            if (text[pos] == '&')
            {
                entityWork += 2 * (pos - valueStart);

                if (entityWork > limits.maximumEntityWork)
                    refuse ("attribute values hold more entity references than the parser can decode in reasonable time" + at (pos));

                readEntity();
            }
            else
            {
                ++pos;
            }
        }
    }

    /** The parser jumps from '&' to the next ';' for names it does not know, and from a
        malformed number onwards by a character of its choosing, so only exact forms pass. */
    void readEntity()
    {
        const auto start = pos++;

        // Looked for nearby only: a text of '&'s must not be searched to its end each time.
        const auto length = text.substr (pos, maximumEntityLength + 1).find (';');

        if (length == std::string_view::npos)
            refuse ("a malformed entity reference" + at (start));

        const auto body = text.substr (pos, length);
        pos += length + 1;

        const auto isNamed = [&] (std::string_view name)
        {
            return body.size() == name.size()
                   && std::equal (body.begin(), body.end(), name.begin(),
                                  [] (char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
        };

        if (isNamed ("amp") || isNamed ("lt") || isNamed ("gt") || isNamed ("quot") || isNamed ("apos"))
            return;

        if (body.size() >= 2 && body[0] == '#')
        {
            const auto isHex = body[1] == 'x' || body[1] == 'X';
            const auto digits = body.substr (isHex ? 2 : 1);
            long code = 0;

            const auto isDigit = [isHex] (char c)
            {
                return (c >= '0' && c <= '9') || (isHex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
            };

            if (! digits.empty() && digits.size() <= (isHex ? 6u : 7u) && std::all_of (digits.begin(), digits.end(), isDigit))
            {
                for (const auto c : digits)
                    code = code * (isHex ? 16 : 10) + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);

                if (code > 0 && code <= 0x10ffff)
                    return;
            }
        }

        refuse ("an entity reference other than &amp; &lt; &gt; &quot; &apos; or a character number" + at (start));
    }
};
} // namespace

//==============================================================================
void checkXMLInput (std::string_view text, const XMLInputLimits& limits)
{
    Checker (text, limits).check();
}

std::unique_ptr<juce::XmlElement> parseXMLInput (std::string_view text, const XMLInputLimits& limits)
{
    checkXMLInput (text, limits);

    if (text.substr (0, 3) == "\xef\xbb\xbf")
        text.remove_prefix (3);

    juce::XmlDocument document (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    auto root = document.getDocumentElement();

    if (root == nullptr)
    {
        const auto error = document.getLastParseError();
        throw XMLInputError (error.isNotEmpty() ? error.toStdString() : std::string ("the text holds no element"));
    }

    return root;
}

std::unique_ptr<juce::XmlElement> parseXMLInputFile (const juce::File& file, const XMLInputLimits& limits)
{
    std::string text;

    try
    {
        text = readFileWithLimit (file, limits.maximumSize);
    }
    catch (const std::runtime_error& e)
    {
        throw XMLInputError (e.what());
    }

    return parseXMLInput (text, limits);
}

bool isSafeForXMLParser (std::string_view text, const XMLInputLimits& limits)
{
    try
    {
        checkXMLInput (text, limits);
        return true;
    }
    catch (const XMLInputError&)
    {
    }

    // Without declarations, each level of the parser starts at a '<' of its own; without
    // processing instructions it cannot be caught in the loop that one inside an element starts.
    // Without entities it cannot misread one: it steps past the end of the text after a
    // malformed character number there, and parses what an entity stands for as markup.
    return text.size() <= limits.maximumSize
           && findMalformedUTF8 (text) == std::string_view::npos
           && text.find ('&') == std::string_view::npos
           && text.find ("<!") == std::string_view::npos
           && text.find ("<?") == std::string_view::npos
           && std::count (text.begin(), text.end(), '<') <= limits.maximumDepth;
}

} // namespace velmora
