#pragma once

#include "webui/UIAttachment.h"

namespace velmora
{
class WebProcessor;
class WebUIConnection;

//==============================================================================
/**
    What the page needs of the web processor and its editor: the processor's declared default
    window size, and a native file chooser opened by the editor window. The chosen files reach
    the page later as "window.ui.juceFileOpened"; with no editor open nothing happens.
    Everything runs on the message thread.
*/
class WebUIAttachment : public UIAttachment
{
public:
    /** The web connection is the same object as the connection; neither it nor the processor
        is owned. */
    WebUIAttachment (UIConnection* connection, WebUIConnection* webConnection, WebProcessor* processor);
    ~WebUIAttachment() override;

    void addBindings() override;

private:
    WebUIConnection* webConnection;
    WebProcessor* processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebUIAttachment)
};

} // namespace velmora
