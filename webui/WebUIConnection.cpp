/*
 * Keeps a set of web views in step: functions, page text and address are remembered and replayed
 * on views registered later, while present views get them at once. Events take another path:
 * eventCallback turns a call into script text and queues it on the calling thread, and the timer
 * takes it out and runs it on registered views with a live engine. The same timer refills the
 * spare view that getWebViewForEditor hands out. A Registration ties a view's place in the shared
 * list to a handle, which must go before the view does.
 */
#include "webui/WebUIConnection.h"

#include "framework/Resources.h"

#include <stdexcept>

namespace velmora
{
//==============================================================================
struct WebUIConnection::Registration::Registry
{
    // Guards the list below, whose plain pointers own nothing. The connection owns this struct and
    // handles hold weak references, which is how a handle finds out that the connection is gone.
    juce::CriticalSection lock;
    juce::Array<ScriptTarget*> views;
};

void WebUIConnection::Listener::fileOpenerRequested (const juce::String&) {}

//==============================================================================
WebUIConnection::Registration::Registration (std::weak_ptr<Registry> r, ScriptTarget* v)
    : registry (std::move (r)), view (v)
{
}

WebUIConnection::Registration::~Registration()
{
    reset();
}

// The source's view is set to null, or its destructor would unregister the view this handle has
// just taken over.
WebUIConnection::Registration::Registration (Registration&& other) noexcept
    : registry (std::move (other.registry)), view (std::exchange (other.view, nullptr))
{
}

WebUIConnection::Registration& WebUIConnection::Registration::operator= (Registration&& other) noexcept
{
    if (this != &other)
    {
        // Unregisters the view held so far; otherwise it would stay in the list with no handle
        // left to remove it.
        reset();
        registry = std::move (other.registry);
        view = std::exchange (other.view, nullptr);
    }

    return *this;
}

void WebUIConnection::Registration::reset()
{
    if (view == nullptr)
        return;

    // The connection may be gone already; then there is nothing left to unregister from.
    if (auto r = registry.lock())
    {
        const juce::ScopedLock sl (r->lock);
        r->views.removeFirstMatchingValue (view);
    }

    view = nullptr;
    registry.reset();
}

//==============================================================================
WebUIConnection::WebUIConnection (AssetServer* server, ViewFactory factory)
    : registry (std::make_shared<Registration::Registry>()),
      assetServer (server),
      viewFactory (std::move (factory)),
      resources (Resources::getInstance())
{
    startTimerHz (60);
}

WebUIConnection::~WebUIConnection()
{
    // The Timer base is destroyed after the members, so ticks are ended here, before the queue,
    // spare and registry they use are gone.
    stopTimer();
}

//==============================================================================
void WebUIConnection::bind (const std::string& name, NativeFunction fn)
{
    store (name, wrapFn (std::move (fn)));
}

void WebUIConnection::bindRaw (const std::string& name, NativeFunction fn)
{
    store (name, std::move (fn));
}

void WebUIConnection::store (const std::string& name, NativeFunction fn)
{
    // Present views get their copies first, since the next line moves fn away. A repeated name is
    // appended, not replaced; addWebView replays in order, so the later function is bound last.
    forEachView ([&] (ScriptTarget& view) { view.bind (name, fn); });
    bindings.emplace_back (name, std::move (fn));
}

WebUIConnection::NativeFunction WebUIConnection::wrapFn (NativeFunction fn)
{
    return [inner = std::move (fn)] (const Value& args)
    {
        auto response = Value::object();

        try
        {
            // The status is written only once the call has returned. An answer of 3 becomes
            // {"status":"ok","data":3}; a standard exception with the text "no file" becomes
            // {"status":"error","error":"no file"}. Other exceptions pass through.
            auto data = inner (args);
            response["status"] = "ok";
            response["data"] = std::move (data);
        }
        catch (const std::exception& e)
        {
            response = Value::object();
            response["status"] = "error";
            response["error"] = e.what();
        }

        return response;
    };
}

void WebUIConnection::bindEditorSpecificFunctions (ScriptTarget& view, const Bindings& functions)
{
    // These are not added to bindings, so a view registered later does not receive them.
    for (const auto& [name, fn] : functions)
        view.bind (name, wrapFn (fn));
}

//==============================================================================
std::string WebUIConnection::makeEventScript (const std::string& eventName, const std::vector<Value>& args)
{
    // The name goes in unquoted and each argument as JSON: "window.ui.f" with 1 and "a" gives
    // window.ui.f(1,"a"); and without arguments window.ui.f();
    auto script = eventName + "(";

    for (size_t i = 0; i < args.size(); ++i)
    {
        if (i > 0)
            script += ",";

        script += toJSON (args[i]);
    }

    return script + ");";
}

void WebUIConnection::eventCallback (const std::string& eventName, const std::vector<Value>& args)
{
    enqueueScript (makeEventScript (eventName, args));
}

void WebUIConnection::enqueueScript (const std::string& script)
{
    // The implicit producer belongs to the calling thread, which keeps its texts in order. When
    // no producer can be made the event is lost; there is no one to tell on an audio thread.
    eventQueue.enqueue (toJSON (Value (script)));
}

void WebUIConnection::timerCallback()
{
    makeSpareIfDue();

    std::string quoted;

    // Empties the queue in one tick. An event taken out while no registered view has a live engine
    // is dropped, not kept for a later view.
    while (eventQueue.try_dequeue (quoted))
    {
        // The text was quoted as a JSON string when queued, so it fits in as the argument: f(1);
        // becomes window.ui.evaluate("f(1);");
        const auto script = "window.ui.evaluate(" + quoted + ");";

        forEachView ([&] (ScriptTarget& view)
        {
            if (view.hasLiveEngine())
                view.evaluateJavascript (script);
        });
    }
}

//==============================================================================
WebView::Options WebUIConnection::getWebViewOptions() const
{
    WebView::Options options;
    options.enableDebugMode = false;
    options.transparentBackground = false;
    options.customUserAgent.clear();
    // The lambda holds its own shared reference to the resources, so logging does not depend on
    // this connection still existing.
    options.log = [log = resources] (const std::string& line) { log->errorLog.logMessage (juce::String::fromUTF8 (line.c_str())); };
    options.fetchResource = [server = assetServer] (const std::string& path) -> std::optional<WebView::Options::Resource>
    {
        if (server == nullptr)
            return std::nullopt;

        return server->getResource (path);
    };

    return options;
}

std::shared_ptr<ScriptTarget> WebUIConnection::createWebView()
{
    try
    {
        auto options = getWebViewOptions();
        auto view = viewFactory != nullptr ? viewFactory (std::move (options))
                                           : std::make_shared<WebView> (std::move (options));

        // A view object alone is not enough: a factory may return null, or a view whose engine did
        // not start. Both take the error path below.
        if (view == nullptr || ! view->hasLiveEngine())
            throw std::runtime_error ("Failed to load WebView");

        return view;
    }
    catch (const std::exception& e)
    {
        resources->errorLog.logMessage ("webview creation failed");
        resources->errorLog.logMessage (juce::String::fromUTF8 (e.what()));
        throw std::runtime_error (e.what());
    }
}

WebUIConnection::EditorView WebUIConnection::getWebViewForEditor (const Bindings& editorFunctions)
{
    // A spare whose helper died since it was made would leave the editor blank: start afresh.
    if (spare != nullptr && ! spare->hasLiveEngine())
    {
        // The handle goes first, so the list never points to a freed view.
        spareRegistration = {};
        spare.reset();
    }

    if (spare == nullptr)
    {
        auto view = createWebView();
        // Registering puts the stored functions and page on the view before it becomes the spare.
        // If creation throws, spare is still null and the next call tries again.
        spareRegistration = addWebView (*view);
        spare = std::move (view);
    }

    EditorView taken { std::move (spare), std::move (spareRegistration) };
    bindEditorSpecificFunctions (*taken.view, editorFunctions);

    // Not at once: the editor's own page loads faster without a second engine starting beside
    // it, and a host that drops this editor unshown gives its view back as the spare anyway.
    spareDueAt = juce::Time::getMillisecondCounter() + spareDelayMilliseconds;
    isSpareDue = true;

    return taken;
}

void WebUIConnection::makeSpareIfDue()
{
    // The signed difference survives the wrap of the 32-bit counter: taken 256 ms before the wrap,
    // the due time is 744; 100 ms later the difference is -900, so it waits, and at 744 it is 0.
    if (! isSpareDue || static_cast<juce::int32> (juce::Time::getMillisecondCounter() - spareDueAt) < 0)
        return;

    // Cleared before the attempt, so a failure is not repeated at every tick; the next editor
    // request sets it again.
    isSpareDue = false;

    // returnUnusedView may have filled the place during the delay.
    if (spare != nullptr)
        return;

    // A spare that cannot be made only means the next editor tries again (the failure is in the
    // error log).
    try
    {
        auto next = createWebView();
        spareRegistration = addWebView (*next);
        spare = std::move (next);
    }
    catch (const std::exception&)
    {
    }
}

void WebUIConnection::returnUnusedView (EditorView returned, const std::vector<std::string>& editorFunctionNames)
{
    if (returned.view == nullptr || ! returned.view->hasLiveEngine() || ! returned.registration.isActive())
        return;

    // Those functions reach into the editor that is going.
    for (const auto& name : editorFunctionNames)
        returned.view->unbind (name);

    // Assigning the handle unregisters the newer spare, which has to happen before the next line
    // releases that view.
    spareRegistration = std::move (returned.registration);
    spare = std::move (returned.view);
}

WebUIConnection::Registration WebUIConnection::addWebView (ScriptTarget& view)
{
    const juce::ScopedLock sl (registry->lock);
    registry->views.add (&view);

    // Functions are bound before any page is loaded, so that the page's first scripts can already
    // call them.
    for (const auto& [name, fn] : bindings)
        view.bind (name, fn);

    if (rememberedHTML.has_value())
        view.setHTML (*rememberedHTML);

    if (rememberedURL.has_value())
        view.navigate (*rememberedURL);

    return Registration (registry, &view);
}

bool WebUIConnection::hasWebViews() const
{
    const juce::ScopedLock sl (registry->lock);
    return ! registry->views.isEmpty();
}

//==============================================================================
void WebUIConnection::addListener (Listener* listener)      { listeners.add (listener); }
void WebUIConnection::removeListener (Listener* listener)   { listeners.remove (listener); }

void WebUIConnection::requestFileOpener (juce::String patterns)
{
    // A copy, since a listener may remove itself or others (ListenerList::call trips GCC's
    // dangling-pointer warning).
    const auto current = listeners.getListeners();

    // The copy still holds pointers to listeners removed by an earlier callback, perhaps already
    // deleted; the check skips them.
    for (auto* listener : current)
        if (listeners.contains (listener))
            listener->fileOpenerRequested (patterns);
}

//==============================================================================
void WebUIConnection::navigate (std::string url)
{
    forEachView ([&] (ScriptTarget& view) { view.navigate (url); });

    rememberedURL = std::move (url);
}

void WebUIConnection::setHTML (std::string html)
{
    forEachView ([&] (ScriptTarget& view) { view.setHTML (html); });

    rememberedHTML = std::move (html);
}

void WebUIConnection::reload()
{
    // Only an address can be loaded again; text given to setHTML is not sent anew.
    if (! rememberedURL.has_value())
        return;

    forEachView ([&] (ScriptTarget& view) { view.navigate (*rememberedURL); });
}

void WebUIConnection::forEachView (const std::function<void (ScriptTarget&)>& fn)
{
    // By index: a view's call may register or unregister views (the lock is re-entrant).
    const juce::ScopedLock sl (registry->lock);

    for (int i = 0; i < registry->views.size(); ++i)
        fn (*registry->views.getUnchecked (i));
}

// An address never set and one set to an empty text look the same to the caller.
std::string WebUIConnection::getURL() const
{
    return rememberedURL.value_or (std::string());
}

} // namespace velmora
