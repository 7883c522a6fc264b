#include "FuzzSupport.h"

#include "framework/XMLInput.h"

#include <juce_data_structures/juce_data_structures.h>

// XML from outside: the checks before JUCE's parser, the parser on what they let through, and
// the value tree that host chunks and legacy sets become.
namespace
{
const velmora::XMLInputLimits limits { 1 << 20 };

// Text inside the deepest element is no level of its own: the parser does not go deeper for it.
int getDepth (const juce::XmlElement& element)
{
    int deepest = 0;

    for (const auto* child : element.getChildIterator())
        if (! child->isTextElement())
            deepest = std::max (deepest, getDepth (*child));

    return deepest + 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::initialiseEnvironment();
    velmora::fuzz::tearDownAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    // The settings file lets JUCE's parser read any value that passes here.
    if (velmora::isSafeForXMLParser (text, limits))
        juce::parseXML (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));

    std::unique_ptr<juce::XmlElement> xml;

    try
    {
        xml = velmora::parseXMLInput (text, limits);
    }
    catch (const velmora::XMLInputError&)
    {
        return 0;
    }

    FUZZ_CHECK (xml != nullptr);
    FUZZ_CHECK (getDepth (*xml) <= limits.maximumDepth);

    // What JUCE writes, the checks must accept, and it reads back to the same tree: host chunks
    // hold the state as JUCE wrote it. Text may come back merged and trimmed, but the readers
    // only look at the value tree.
    const auto tree = juce::ValueTree::fromXml (*xml);

    for (const auto& written : { xml->toString(), tree.toXmlString() })
    {
        const auto writtenText = written.toStdString();

        try
        {
            const auto reread = velmora::parseXMLInput (writtenText, { writtenText.size() });

            if (! juce::ValueTree::fromXml (*reread).isEquivalentTo (tree))
            {
                std::fprintf (stderr, "read back otherwise:\n%s\n%s\n", writtenText.c_str(), reread->toString().toRawUTF8());
                velmora::fuzz::fail ("the written form reads back to the same tree", __FILE__, __LINE__);
            }
        }
        catch (const velmora::XMLInputError& e)
        {
            std::fprintf (stderr, "written form refused: %s\n%s\n", e.what(), writtenText.c_str());
            velmora::fuzz::fail ("the written form of accepted XML is accepted", __FILE__, __LINE__);
        }
    }

    return 0;
}
