#pragma once

#include "webui/WebUIConnection.h"
#include "webui/WebView.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

class WinKeypressWorkaround;

namespace velmora
{
class WebUIPluginEditor;

//==============================================================================
/**
    Shows an editor's page: takes a view from the connection (usually the spare, whose page has
    loaded already) and embeds its native window once the page says it is ready.

    An embedded native window ignores component alpha, so it stays out of the editor until the
    component is shown: at once when a page that had loaded answers "window.ui.onUIOpened();"
    with "juce_setUILoaded"(false), or after a 120 ms fade for a page that starts with
    "juce_setUILoaded"(true). Until then the editor's own background, the loading screen's
    colour, is what the user sees. Everything here runs on the message thread.
*/
class ChocBrowserComponent : public juce::Component,
                             private WebView::Listener
{
public:
    /** Takes a view for this editor. When none can be made, getFailure() says why and the
        component shows nothing. UI. */
    ChocBrowserComponent (WebUIPluginEditor& editor, WebUIConnection& connection);

    /** Unregisters the view, removes its window, then releases it. A component that was never
        in a window gives its view back to the connection as the spare instead. UI. */
    ~ChocBrowserComponent() override;

    void resized() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

    //==============================================================================
    /** The page's view, or nullptr when none could be made. */
    ScriptTarget* getWebView() const noexcept              { return webView.get(); }

    /** Why no page is shown: no view could be made, or its engine ended. Empty otherwise. */
    const juce::String& getFailure() const noexcept         { return failure; }

    /** True once the page is shown (the fade has ended, or it was shown at once). */
    bool isShown() const noexcept;

    /** True while the page fades in. */
    bool isFading() const noexcept                          { return fading; }

    /** The embedded native window of the page; nullptr until it is shown. */
    juce::Component* getNativeWindow() const noexcept       { return nativeWindow.get(); }

private:
    //==============================================================================
    Value setUILoaded (const Value& args);
    void fadeStep();
    void showNativeWindow();

    void noteIfInWindow();

    void webViewReady (WebView&) override;
    void webViewEngineLost (WebView&, const std::string& reason) override;
    void webViewEngineRestarted (WebView&, const std::string& reason) override;

    //==============================================================================
    WebUIPluginEditor& editor;
    WebUIConnection& connection;
    std::shared_ptr<ScriptTarget> webView;
    WebUIConnection::Registration registration;
    std::unique_ptr<juce::XEmbedComponent> nativeWindow;
    juce::VBlankAttachment vblank;
    juce::uint32 fadeStart = 0;
    bool fading = false;
    const int fadeLength = 120;
    std::unique_ptr<WinKeypressWorkaround> keypressWorkaround;
    juce::String failure;
    std::vector<std::string> editorFunctionNames;
    bool wasEverInWindow = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChocBrowserComponent)
};

} // namespace velmora
