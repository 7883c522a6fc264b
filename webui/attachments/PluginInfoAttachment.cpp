/*
 * Answers the page's questions about the plug-in it runs in. The replies are put together when the
 * page calls, from build-time constants, the operating system, the processor, the shared config
 * file and an identifier held by the instance. Data flows only in reply to calls: this class sends
 * no events of its own, so a page that wants a current figure, such as the processing load, has to
 * ask again.
 */
#include "webui/attachments/PluginInfoAttachment.h"

#include "framework/Resources.h"
#include "webui/ConnectedProcessor.h"

namespace velmora
{
namespace
{
constexpr const char* version = CORVANTIDE_VERSION_STRING;
constexpr const char* productName = "corvantide piano tavik";
constexpr const char* productSlug = "corvantide-tavik";
constexpr bool isDebugBuild = false;
constexpr bool isBetaBuild = false;

std::string getPlatformName()
{
    // The type is a set of bit flags in which the Windows releases share one bit, so it is masked
    // rather than compared. Systems other than Windows and macOS fall through to the name JUCE
    // reports, for example "Linux".
    const auto type = juce::SystemStats::getOperatingSystemType();

    if ((type & juce::SystemStats::Windows) != 0)
        return "windows";

    if ((type & juce::SystemStats::MacOSX) != 0)
        return "macOS";

    return juce::SystemStats::getOperatingSystemName().toStdString();
}
} // namespace

const char* const PluginInfoAttachment::defaultURL = CORVANTIDE_MAKER_URL;

//==============================================================================
PluginInfoAttachment::PluginInfoAttachment (UIConnection* c, ConnectedProcessor* p)
    : UIAttachment (c), processor (p)
{
    jassert (processor != nullptr);
}

PluginInfoAttachment::~PluginInfoAttachment() = default;

// The formats without a name of their own are listed next to the default, so they visibly share
// its empty result. An AudioUnitv3 build therefore gives an empty text and not "AU", and the page
// must cope with that.
std::string PluginInfoAttachment::getWrapperTypeText (juce::AudioProcessor::WrapperType type)
{
    switch (type)
    {
        case juce::AudioProcessor::wrapperType_VST:         return "VST2";
        case juce::AudioProcessor::wrapperType_VST3:        return "VST3";
        case juce::AudioProcessor::wrapperType_AudioUnit:   return "AU";
        case juce::AudioProcessor::wrapperType_AAX:         return "AAX";
        case juce::AudioProcessor::wrapperType_Standalone:  return "Standalone";
        case juce::AudioProcessor::wrapperType_Undefined:
        case juce::AudioProcessor::wrapperType_AudioUnitv3:
        case juce::AudioProcessor::wrapperType_Unity:
        case juce::AudioProcessor::wrapperType_LV2:
        default:                                            return {};
    }
}

//==============================================================================
void PluginInfoAttachment::addBindings()
{
    connection->bind ("juce_getCurrentVersion", [] (const Value&) -> Value { return version; });

    connection->bind ("juce_getWrapperType", [this] (const Value&) -> Value
    {
        // wrapperType belongs to the processor, so instances of one binary loaded in different
        // formats each report their own.
        return getWrapperTypeText (processor->wrapperType);
    });

    connection->bind ("juce_getPluginName", [] (const Value&) -> Value { return productName; });
    connection->bind ("juce_getIsDebug", [] (const Value&) -> Value { return isDebugBuild; });
    connection->bind ("juce_getPlatform", [] (const Value&) -> Value { return getPlatformName(); });
    connection->bind ("juce_getDebugVersionString", [] (const Value&) -> Value { return ""; });
    connection->bind ("juce_getCpuLoad", [this] (const Value&) -> Value { return processor->getCpuLoad(); });

    connection->bind ("juce_getUUID", [this] (const Value&) -> Value
    {
        // The identifier is const and made with the attachment, so repeated calls return the same
        // text for as long as this attachment lives.
        return instanceID.toString().toStdString();
    });

    connection->bind ("juce_getIsBeta", [] (const Value&) -> Value { return isBetaBuild; });

    // The return type has to be spelled out here, because a lambda cannot deduce one from an empty
    // pair of braces.
    connection->bind ("juce_openURL", [this] (const Value& args) -> Value
    {
        // Only web addresses: a local path or another scheme would have the desktop open or run
        // whatever the page names.
        launcher.openURL (getArgument (args, 0, defaultURL));
        return {};
    });

    // The total is stored as text in the config file and parsed on each call; a key that was never
    // written reads as 0.
    connection->bind ("juce_getTimeOpened", [] (const Value&) -> Value
    {
        // Milliseconds over every earlier run: 32 bits last only 24 days.
        return Resources::getInstance()->getConfigFile().getValue ("timeOpened").getLargeIntValue();
    });

    connection->bind ("juce_getProductSlug", [] (const Value&) -> Value { return productSlug; });
}

} // namespace velmora
