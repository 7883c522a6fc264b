#include "webui/attachments/WebUIAttachment.h"

#include "webui/WebProcessor.h"
#include "webui/WebUIConnection.h"

namespace velmora
{
WebUIAttachment::WebUIAttachment (UIConnection* connectionToUse, WebUIConnection* webConnectionToUse, WebProcessor* processorToUse)
    : UIAttachment (connectionToUse), webConnection (webConnectionToUse), processor (processorToUse)
{
    jassert (webConnection != nullptr && processor != nullptr);
}

WebUIAttachment::~WebUIAttachment() = default;

void WebUIAttachment::addBindings()
{
    webConnection->bind ("juce_getDefaultWindowSize", [this] (const Value&) -> Value
    {
        // As declared: the page lays itself out against this, whatever the editor's size now.
        const auto size = processor->getDefaultWindowSize();
        return { { "width", size.width }, { "height", size.height } };
    });

    webConnection->bind ("juce_requestFileChooser", [this] (const Value& args) -> Value
    {
        // Answered at once; an open editor sends the choice later as an event.
        webConnection->requestFileOpener (juce::String::fromUTF8 (getArgument (args, 0, "").c_str()));
        return {};
    });
}

} // namespace velmora
