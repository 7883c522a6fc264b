#include "FuzzSupport.h"

#include "framework/XMLInput.h"

#include <juce_data_structures/juce_data_structures.h>

// XML from outside: the checks before JUCE's parser, the parser on what they let through, and
// the value tree that host chunks and legacy sets become.
namespace
{
const velmora::XMLInputLimits limits { 1 << 20 };

int getDepth (const juce::XmlElement& element)
{
    int deepest = 0;

    for (const auto* child : element.getChildIterator())
        deepest = std::max (deepest, getDepth (*child));

    return deepest + 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::initialiseEnvironment();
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

    // What JUCE writes, the checks must accept: host chunks hold the state as JUCE wrote it.
    const auto tree = juce::ValueTree::fromXml (*xml);
    const auto written = xml->toString().toStdString();
    std::unique_ptr<juce::XmlElement> reread;

    try
    {
        reread = velmora::parseXMLInput (written, { written.size() });
    }
    catch (const velmora::XMLInputError& e)
    {
        std::fprintf (stderr, "written form refused: %s\n", e.what());
        velmora::fuzz::fail ("the written form of accepted XML is accepted", __FILE__, __LINE__);
    }

    FUZZ_CHECK (reread != nullptr && reread->isEquivalentTo (xml.get(), false));

    if (tree.isValid())
        if (const auto fromTree = tree.createXml())
            juce::ignoreUnused (velmora::parseXMLInput (fromTree->toString().toStdString(), { 1 << 22 }));

    return 0;
}
