#pragma once

#include "framework/DynamicValue.h"
#include "webui/ScriptTarget.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace velmora
{
//==============================================================================
/**
    A web page in a native window, with named native functions that the page can call.

    The web engine (WebKitGTK) runs in the helper program corvantide-webview, never in this
    process: the helper shows the page in an X window (a GtkPlug) that an editor embeds with
    juce::XEmbedComponent, and the two talk over a socket. When the helper cannot start or dies,
    the view has no live engine; everything then does nothing and the host goes on.

    The page is served from the resource callback under the view's own origin (getHomeURL());
    navigation anywhere else is refused. Everything here runs on the message thread (UI).
*/
class WebView : public ScriptTarget,
                private juce::AsyncUpdater
{
public:
    //==============================================================================
    struct Options
    {
        struct Resource
        {
            std::vector<std::uint8_t> data;
            std::string mimeType;
        };

        /** Answers a request for a URL path (as it appears in the URL, "/" for the home page);
            nothing answers 404 "Not Found". UI. */
        using FetchResource = std::function<std::optional<Resource> (const std::string& path)>;

        /** Turns on the engine's developer tools, its context menu and console output on stdout. */
        bool enableDebugMode = false;

        /** The page's transparent parts show the plug window's background, which is transparent
            too; only a compositing window manager makes the host's pixels show through. */
        bool transparentBackground = false;

        /** Replaces the engine's user agent text when not empty. */
        std::string customUserAgent;

        /** When set, the view opens getHomeURL() at once and serves every request from it. */
        FetchResource fetchResource;

        /** ARGB colour shown before the page's first frame and behind an unpainted page. */
        std::uint32_t backgroundColour = 0xffffffff;

        /** Receives lines for the error log: why an engine failed or was restarted after the view
            was made, and the helper's notices (such as the web sandbox being off). UI. */
        std::function<void (const std::string& line)> log;

        /** A helper that leaves frames unread this long is hung: it is killed and started again. */
        int hangTimeoutMilliseconds = 5000;
    };

    /** A native function: takes the array of the page's arguments, returns the answer (a null
        value answers null). A std::exception escaping it rejects the page's promise. */
    using CallbackFn = std::function<Value (const Value& args)>;

    /** Gets the script's result, or an error text and a null result. */
    using CompletionHandler = std::function<void (const std::string& error, const Value& result)>;

    //==============================================================================
    /** Receives the key presses that the page reports through "juce_onKeyDown" and "juce_onKeyUp".
        Not owned by the view, and not deleted through this interface. */
    class KeyListener
    {
    public:
        /** A key went down in the page. UI. */
        virtual void keyDown (std::string key);

        /** A key went up in the page. UI. */
        virtual void keyUp (std::string key);

    protected:
        ~KeyListener() = default;
    };

    //==============================================================================
    enum class LoadState
    {
        none,       // no page yet
        loading,    // a page is loading
        loaded,     // the page finished loading
        failed      // the last page could not be loaded
    };

    /** Hears about the helper and the page. Every call comes on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;

        /** The native window exists: getWindowHandle() can now be embedded. UI. */
        virtual void webViewReady (WebView&) {}

        /** The native window was embedded in, or removed from, a host window. UI. */
        virtual void webViewEmbeddedChanged (WebView&, bool /*isEmbedded*/) {}

        /** A page started loading, committed, finished or failed. UI. */
        virtual void webViewLoadStateChanged (WebView&, LoadState, const std::string& /*url*/) {}

        /** A navigation to another origin, or to a new window, was refused. UI. */
        virtual void webViewNavigationRefused (WebView&, const std::string& /*url*/) {}

        /** The helper ended or failed: the view has no live engine from now on. UI. */
        virtual void webViewEngineLost (WebView&, const std::string& /*reason*/) {}

        /** A hung helper, or one that ended after it showed its window, was replaced by a new
            one, which loads the page again: the old window has gone, and webViewReady comes
            again with the new one. UI. */
        virtual void webViewEngineRestarted (WebView&, const std::string& /*reason*/) {}
    };

    //==============================================================================
    /** Starts the helper. When it cannot start, the view has no live engine and
        getEngineFailure() says why; a helper that fails later reports it through the listeners
        and the log. Binds "juce_enableKeyEvents", "juce_onKeyDown" and "juce_onKeyUp" for the
        key listeners. UI. */
    explicit WebView (Options options);

    /** Asks the helper to quit and waits briefly for it, killing it if it lingers. Destroy the
        XEmbedComponent that shows the view first. UI. */
    ~WebView() override;

    //==============================================================================
    /** True while the helper runs. UI. */
    bool hasLiveEngine() const noexcept override        { return live; }

    /** Why the engine is not live; empty while it is. UI. */
    const std::string& getEngineFailure() const noexcept { return failure; }

    /** The X window id of the view for juce::XEmbedComponent; 0 until the helper is ready. UI. */
    unsigned long getWindowHandle() const noexcept      { return windowHandle; }

    /** True while the native window is embedded in a host window. UI. */
    bool isEmbedded() const noexcept                    { return embedded; }

    /** The state of the current page and its address. UI. */
    LoadState getLoadState() const noexcept             { return loadState; }
    const std::string& getURL() const noexcept          { return currentURL; }

    /** The helper's process id, or -1 when none runs. UI. */
    int getHelperProcessId() const noexcept;

    //==============================================================================
    /** Makes a global script function of this name call fn; replaces an earlier binding of the
        name. Pages already shown get it at once. False without a live engine. UI. */
    bool bind (const std::string& name, CallbackFn fn) override;

    /** Removes a binding from this view and its pages; a call already under way is not
        answered. False without a live engine. UI. */
    bool unbind (const std::string& name) override;

    /** Runs a script in the current page; the handler, if any, gets its result. False (and no
        call of the handler) without a live engine. UI. */
    bool evaluateJavascript (const std::string& script, CompletionHandler onDone = {}) override;

    /** Opens an address; only addresses of getHomeURL()'s origin are loaded. UI. */
    bool navigate (const std::string& url) override;

    /** Shows this HTML text as a page of the view's origin. UI. */
    bool setHTML (const std::string& html) override;

    //==============================================================================
    /** Adds a key listener; ignored without a live engine. UI. */
    void addKeyListener (KeyListener* listener);

    /** Removes a key listener. UI. */
    void removeKeyListener (KeyListener* listener);

    /** Calls keyDown or keyUp on every key listener. UI. */
    void sendKeyDown (std::string key);
    void sendKeyUp (std::string key);

    //==============================================================================
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    //==============================================================================
    /** The address of the page served from the resource callback. */
    static std::string getHomeURL();

    /** The helper program: corvantide-webview beside the shared object that contains this code
        (the plug-in inside its bundle), else beside the running program. Test programs may
        name another one; nothing from outside the process can. */
    static juce::File findHelperExecutable();

private:
    //==============================================================================
    class HelperProcess;

    bool startEngine();
    void restartEngine (const std::string& reason);
    void logLines (std::initializer_list<std::string> lines);

    void handleAsyncUpdate() override;
    void handleFrame (int type, const std::string& body);
    void handleCall (const std::string& text);
    void handleResourceRequest (const std::string& body);
    void handleLoadState (const std::string& body);
    void handleEvaluateResult (const std::string& body);
    void engineLost (const std::string& reason);
    bool failUnansweredScripts (const std::string& error);
    bool send (std::string frame);
    void bindKeyFunctions();
    void callListeners (const std::function<void (Listener&)>& callback);

    Options options;
    std::unique_ptr<HelperProcess> helper;
    std::shared_ptr<bool> alive;

    std::map<std::string, CallbackFn> bindings;
    std::map<std::uint64_t, CompletionHandler> completions;
    std::uint64_t lastCompletionId = 0;

    std::unordered_set<KeyListener*> keyListeners;
    juce::ListenerList<Listener> listeners;

    bool live = false;
    bool readyReceived = false;
    bool pageEverLoaded = false;
    int restarts = 0;
    bool embedded = false;
    unsigned long windowHandle = 0;
    LoadState loadState = LoadState::none;
    std::string currentURL;
    std::string failure;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace velmora
