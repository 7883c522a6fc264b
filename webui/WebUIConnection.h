#pragma once

#include "webui/AssetServer.h"
#include "webui/ScriptTarget.h"
#include "webui/UIConnection.h"
#include "webui/WebView.h"

#include <juce_events/juce_events.h>

#include <concurrentqueue/concurrentqueue.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Resources;

namespace velmora
{
//==============================================================================
/**
    The page connection over web views. Every bound function is kept and bound on every view
    registered now or later; events become scripts that cross a lock-free queue and are run on
    every registered view 60 times a second. One spare view is kept loading the page, so that an
    editor can show a page at once.
*/
class WebUIConnection : public UIConnection,
                        private juce::Timer
{
public:
    //==============================================================================
    /** Hears the page's requests that need an editor. Not deleted through this interface. */
    class Listener
    {
    public:
        /** The page asked for a file chooser with these wildcard patterns. UI. */
        virtual void fileOpenerRequested (const juce::String& patterns);

    protected:
        ~Listener() = default;
    };

    //==============================================================================
    /**
        Keeps a view registered while it lives and unregisters it when destroyed or reset, so
        the connection never runs a script on a freed view. Destroy it before the view. It may
        outlive the connection.
    */
    class Registration
    {
    public:
        Registration() = default;
        ~Registration();

        Registration (Registration&& other) noexcept;
        Registration& operator= (Registration&& other) noexcept;

        /** Unregisters the view now. UI. */
        void reset();

        /** True while this handle keeps a view registered. */
        bool isActive() const noexcept   { return view != nullptr; }

    private:
        friend class WebUIConnection;
        struct Registry;

        Registration (std::weak_ptr<Registry> registry, ScriptTarget* view);

        std::weak_ptr<Registry> registry;
        ScriptTarget* view = nullptr;

        JUCE_DECLARE_NON_COPYABLE (Registration)
    };

    /** A view handed to an editor, with the handle that keeps it registered. The handle is
        declared last, so it is destroyed before the view; reset it first when releasing the two
        separately. */
    struct EditorView
    {
        std::shared_ptr<ScriptTarget> view;
        Registration registration;
    };

    /** Makes a view from the page options; velmora::WebView when not set (tests pass fakes). */
    using ViewFactory = std::function<std::shared_ptr<ScriptTarget> (WebView::Options)>;

    /** Names and native functions, bound in this order. */
    using Bindings = std::vector<std::pair<std::string, NativeFunction>>;

    //==============================================================================
    /** The asset server (not owned, may be null: every request then gives 404) serves the pages.
        Starts the 60 Hz timer that delivers events. UI. */
    explicit WebUIConnection (AssetServer* assetServer, ViewFactory viewFactory = {});

    /** Stops delivering; events still queued are dropped. UI. */
    ~WebUIConnection() override;

    //==============================================================================
    /** Binds fn, answering a Response object ({"status":"ok","data":...} or
        {"status":"error","error":text} for a standard exception), on every registered view and on
        every view registered later. A name bound again replaces the earlier function. UI. */
    void bind (const std::string& name, NativeFunction fn) override;

    /** Like bind, but the page gets fn's answer itself; a standard exception escaping fn rejects
        the page's promise without a reason. For the few functions the page calls without the
        Response wrapper. UI. */
    void bindRaw (const std::string& name, NativeFunction fn);

    /** Queues the call of eventName with these arguments for every registered view. Takes no lock;
        a thread's first event allocates. Any thread. */
    void eventCallback (const std::string& eventName, const std::vector<Value>& args) override;

    //==============================================================================
    /** The options every view is created with: the page is served by the asset server, debug
        mode, custom user agent and transparent background are off, and what fails after the
        view was made is written to the error log. UI. */
    WebView::Options getWebViewOptions() const;

    /** A new view, not yet registered. When it cannot be created (no live engine gives
        "Failed to load WebView"), writes "webview creation failed" and the reason to the error log
        and throws a std::runtime_error with the reason. UI. */
    std::shared_ptr<ScriptTarget> createWebView();

    /** Hands the spare view (created now if there is none) to an editor, with these functions
        bound on it alone, and starts a new spare a second later. Throws as createWebView when
        there was no spare and none can be made; a new spare that fails only leaves none. UI. */
    EditorView getWebViewForEditor (const Bindings& editorFunctions = {});

    /** Takes back the view of an editor that goes without ever having been shown (a host may
        build an editor only to drop it): the editor functions are unbound and the view becomes
        the spare again, in place of the newer one, whose page has had less time to load. A view
        without a live engine is released. UI. */
    void returnUnusedView (EditorView view, const std::vector<std::string>& editorFunctionNames);

    /** The spare view, if there is one. UI. */
    ScriptTarget* getSpareView() const noexcept         { return spare.get(); }

    /** Registers a view: it gets every stored binding, the remembered page or address, and every
        event from now on, until the returned handle is destroyed. UI. */
    [[nodiscard]] Registration addWebView (ScriptTarget& view);

    /** Binds these functions, each wrapped in a Response, on this one view only. UI. */
    static void bindEditorSpecificFunctions (ScriptTarget& view, const Bindings& functions);

    /** True while any view is registered. Any thread. */
    bool hasWebViews() const;

    //==============================================================================
    /** Adding a listener twice does nothing. UI. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    /** Tells every listener that the page asked for a file chooser. UI. */
    void requestFileOpener (juce::String patterns);

    //==============================================================================
    /** Navigates every registered view, and those registered later, to this address. UI. */
    void navigate (std::string url);

    /** Makes this text the page of every registered view and of those registered later. UI. */
    void setHTML (std::string html);

    /** Navigates every registered view to the remembered address, if any. UI. */
    void reload();

    /** The remembered address, or an empty text. UI. */
    std::string getURL() const;

private:
    //==============================================================================
    static NativeFunction wrapFn (NativeFunction fn);
    static std::string makeEventScript (const std::string& eventName, const std::vector<Value>& args);

    void store (const std::string& name, NativeFunction fn);
    void makeSpareIfDue();
    void enqueueScript (const std::string& script);
    void forEachView (const std::function<void (ScriptTarget&)>& fn);
    void timerCallback() override;

    //==============================================================================
    juce::ListenerList<Listener> listeners;
    std::shared_ptr<Registration::Registry> registry;
    static constexpr juce::uint32 spareDelayMilliseconds = 1000;

    std::shared_ptr<ScriptTarget> spare;
    Registration spareRegistration;
    juce::uint32 spareDueAt = 0;
    bool isSpareDue = false;
    Bindings bindings;
    std::optional<std::string> rememberedHTML, rememberedURL;
    AssetServer* assetServer;
    ViewFactory viewFactory;
    moodycamel::ConcurrentQueue<std::string> eventQueue { 256 };
    std::shared_ptr<Resources> resources;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebUIConnection)
};

} // namespace velmora
