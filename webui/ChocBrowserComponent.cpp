#include "webui/ChocBrowserComponent.h"

#include "webui/WebUIPluginEditor.h"
#include "webui/WinKeypressWorkaround.h"

namespace velmora
{
ChocBrowserComponent::ChocBrowserComponent (WebUIPluginEditor& editorToUse, WebUIConnection& connectionToUse)
    : editor (editorToUse),
      connection (connectionToUse),
      vblank (this, [this] { fadeStep(); })
{
    try
    {
        const auto windowFunctions = editor.getWindowFunctions();

        for (const auto& function : windowFunctions)
            editorFunctionNames.push_back (function.first);

        editorFunctionNames.push_back ("juce_setUILoaded");

        auto taken = connection.getWebViewForEditor (windowFunctions);
        webView = std::move (taken.view);
        registration = std::move (taken.registration);
    }
    catch (const std::exception& e)
    {
        // The connection has logged it; the editor shows it instead of the page.
        failure = juce::String::fromUTF8 (e.what());
    }

    auto* nativeView = dynamic_cast<WebView*> (webView.get());

    // A view whose engine could not start says why in the window.
    if (nativeView != nullptr && ! nativeView->hasLiveEngine() && failure.isEmpty())
        failure = juce::String::fromUTF8 (nativeView->getEngineFailure().c_str());

    if (webView != nullptr)
        webView->bind ("juce_setUILoaded", [this] (const Value& args) { return setUILoaded (args); });

    if (nativeView != nullptr)
        nativeView->addListener (this);

    keypressWorkaround = std::make_unique<WinKeypressWorkaround> (nativeView, this);

    setOpaque (false);
    setAlpha (0.01f);

    // Only a page that has loaded already answers this, and is then shown at once.
    if (webView != nullptr && webView->hasLiveEngine())
        webView->evaluateJavascript ("window.ui.onUIOpened();");
}

ChocBrowserComponent::~ChocBrowserComponent()
{
    if (auto* nativeView = dynamic_cast<WebView*> (webView.get()))
        nativeView->removeListener (this);

    // Some hosts build an editor and drop it before the one they show: its page, loading or
    // loaded, is the next editor's best start.
    if (! wasEverInWindow && nativeWindow == nullptr)
    {
        keypressWorkaround.reset();
        connection.returnUnusedView ({ std::move (webView), std::move (registration) }, editorFunctionNames);
        return;
    }

    registration.reset();
    nativeWindow.reset();   // before the view's helper goes
    keypressWorkaround.reset();
}

void ChocBrowserComponent::resized()
{
    if (nativeWindow != nullptr)
        nativeWindow->setBounds (getLocalBounds());
}

void ChocBrowserComponent::visibilityChanged()          { noteIfInWindow(); }
void ChocBrowserComponent::parentHierarchyChanged()     { noteIfInWindow(); }

void ChocBrowserComponent::noteIfInWindow()
{
    // In a window at all, shown or not yet: from then on the user may have seen this editor.
    wasEverInWindow = wasEverInWindow || getPeer() != nullptr;
}

bool ChocBrowserComponent::isShown() const noexcept
{
    return ! fading && getAlpha() >= 1.0f;
}

//==============================================================================
Value ChocBrowserComponent::setUILoaded (const Value& args)
{
    if (fading || getAlpha() > 0.02f)
        return {};

    // A call without an argument throws, and the page's promise is rejected.
    const auto argument = getArgument<Value> (args, 0, Value());

    if (argument.is_boolean() && argument.get<bool>())
    {
        fadeStart = juce::Time::getMillisecondCounter();
        fading = true;
    }
    else
    {
        setAlpha (1.0f);
        repaint();
        showNativeWindow();
    }

    return {};
}

void ChocBrowserComponent::fadeStep()
{
    if (! fading)
        return;

    const auto t = static_cast<float> (juce::Time::getMillisecondCounter() - fadeStart) / static_cast<float> (fadeLength);

    if (t >= 1.0f)
        fading = false;

    setAlpha (juce::jlimit (0.0f, 1.0f, t));
    repaint();

    if (! fading)
        showNativeWindow();
}

void ChocBrowserComponent::showNativeWindow()
{
    auto* nativeView = dynamic_cast<WebView*> (webView.get());

    // A fresh view may be shown before its helper has made the window; then it comes with the
    // ready notice.
    if (nativeWindow != nullptr || ! isShown() || nativeView == nullptr || ! nativeView->hasLiveEngine()
        || nativeView->getWindowHandle() == 0)
        return;

    nativeWindow = std::make_unique<juce::XEmbedComponent> (nativeView->getWindowHandle(), true, false);
    addAndMakeVisible (*nativeWindow);
    nativeWindow->setBounds (getLocalBounds());   // the constructor took the plug's size
}

void ChocBrowserComponent::webViewReady (WebView&)
{
    showNativeWindow();
}

void ChocBrowserComponent::webViewEngineRestarted (WebView&, const std::string&)
{
    // The old window went with the old helper; the new one comes with its ready notice.
    nativeWindow.reset();
}

void ChocBrowserComponent::webViewEngineLost (WebView&, const std::string& reason)
{
    nativeWindow.reset();
    failure = "the page ended (" + juce::String::fromUTF8 (reason.c_str()) + ")";
    editor.repaint();
}

} // namespace velmora
