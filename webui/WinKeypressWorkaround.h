#pragma once

#include "webui/WebView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <string>

//==============================================================================
/**
    While the page has the keyboard focus, keys never reach the host's window, so the host's
    shortcuts (the space bar, say) stop working. The page reports each key it does not handle
    itself; this sends it on to the host's top-level window as a synthesised X11 key event,
    with the focus moved there for the moment, and gives the focus back 30 ms after the last key.

    It talks to the X server over a connection of its own, so its round trips never take events
    meant for JUCE's windows off JUCE's connection. One per browser component; a view that is not
    shown in an editor has none, so its keys go nowhere. Everything here runs on the message thread.
*/
class WinKeypressWorkaround : public velmora::WebView::KeyListener,
                             private juce::Timer
{
public:
    /** Listens to the view's keys (when it has a live engine; the view may be null) and sends
        them to the top-level window of the component's window. Neither is owned. */
    WinKeypressWorkaround (velmora::WebView* view, juce::Component* browserComponent);
    ~WinKeypressWorkaround() override;

    void keyDown (std::string key) override;
    void keyUp (std::string key) override;

    /** The X key symbol for a page key name (a single character, or a name such as "Enter",
        "ArrowUp" or "F5"), or 0 when there is none. */
    static unsigned long getKeySymForKey (const std::string& key);

private:
    class Connection;

    void sendKey (const std::string& key, bool isDown);
    void timerCallback() override;

    velmora::WebView* webView;
    juce::Component* browserComponent;
    std::atomic<unsigned long> savedFocus { 0 };
    std::unique_ptr<Connection> connection;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WinKeypressWorkaround)
};
