/*  corvantide-webview: runs WebKitGTK for velmora::WebView in its own process, so that neither
    GTK nor a crash of the web engine can reach the host. The view lives in a GtkPlug that the
    host embeds with XEmbed; everything else crosses the socket on descriptor 3 (see
    WebViewProtocol.h). When that socket closes, this program quits.
*/

#include "framework/DynamicValue.h"
#include "webui/helper/WebViewProtocol.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
using namespace velmora::webview;
using JSON = nlohmann::json;

// The world in which only our relay script runs. Page scripts cannot reach its message
// handler; they dispatch an event that the relay, injected into the top frame alone, forwards.
constexpr const char* relayWorld = "corvantide";
// Used in the relay script, in the signal name and in the registration; all three must agree or
// calls from the page go unheard.
constexpr const char* messageHandlerName = "corvantide";
// The bindings prelude dispatches this event and the relay listens for it, so both scripts are
// built from the one constant.
constexpr const char* callEventName = "corvantide:call";
// Both the check that the program exists and the trial run use this path.
constexpr const char* bubblewrapProgram = "/usr/bin/bwrap";

// Only the page's own scheme is loaded; the page may still use inline code and data/blob URLs.
constexpr const char* contentSecurityPolicy =
    "default-src corvantide: data: blob: 'unsafe-inline' 'unsafe-eval'";

// WebKit takes a null-terminated list. It injects the scripts only into addresses that match, and
// the scripts check the location once more themselves.
const char* const pageURLPatterns[] = { "corvantide://ui/*", nullptr };

// Makes a script literal out of any text by writing it as a JSON string: a"b becomes "a\"b" with
// its quotes. Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
std::string quoteForScript (const std::string& text)
{
    return JSON (text).dump (-1, ' ', false, JSON::error_handler_t::replace);
}

// The relay shares the document with the page but not its script objects, so a DOM event is the
// way across. It forwards string details alone, which is why the prelude turns each call into JSON
// text before dispatching it.
std::string makeRelayScript()
{
    return std::string ("(function () {\n"
                        "    if (location.protocol !== \"corvantide:\" || location.host !== \"ui\" || window.top !== window)\n"
                        "        return;\n"
                        "    const handler = window.webkit.messageHandlers.") + messageHandlerName + ";\n"
           "    document.addEventListener (\"" + callEventName + "\", function (event) {\n"
           "        if (typeof event.detail === \"string\")\n"
           "            handler.postMessage (event.detail);\n"
           "    }, true);\n"
           "})();\n";
}

// Numbers each call (the first is 2), keeps its promise's resolve and reject under that number
// and posts {id, fn, params}; the host answers with window._fnBindings[id].resolve (...) or .reject().
// Arguments that cannot be written as JSON (cyclic, or too deep for the engine) reject at once.
std::string makeBindingsPrelude()
{
    // The guard lets the prelude run again on a live page, as bind() does, without losing the
    // promises still waiting. The slot is filled before the event is dispatched, so an answer
    // finds it. counter and invoke are defined as properties that do not show up when the slots
    // are enumerated. A first call f (1, "a") posts {"id":2,"fn":"f","params":[1,"a"]}; a bigint
    // travels as its decimal digits.
    return std::string ("if (! window._fnBindings) {\n"
                        "    const slots = {};\n"
                        "    Object.defineProperty (slots, \"counter\", { value: 1, writable: true });\n"
                        "    Object.defineProperty (slots, \"invoke\", { value: function (fn, args) {\n"
                        "        const id = ++slots.counter;\n"
                        "        let text;\n"
                        "        try {\n"
                        "            text = JSON.stringify ({ id: id, fn: fn, params: Array.prototype.slice.call (args) },\n"
                        "                                   function (key, value) { return typeof value === \"bigint\" ? value.toString() : value; });\n"
                        "        } catch (e) {\n"
                        "            return Promise.reject (e);\n"
                        "        }\n"
                        "        const result = new Promise (function (resolve, reject) { slots[id] = { resolve: resolve, reject: reject }; });\n"
                        "        document.dispatchEvent (new CustomEvent (\"") + callEventName + "\", { detail: text }));\n"
           "        return result;\n"
           "    } });\n"
           "    window._fnBindings = slots;\n"
           "}\n";
}

std::string makeBindingDefinition (const std::string& name)
{
    const auto quoted = quoteForScript (name);
    return "window[" + quoted + "] = function () { return window._fnBindings.invoke (" + quoted + ", arguments); };\n";
}

//==============================================================================
class WebViewHelper
{
public:
    // Runs the program from the options to the end of the main loop and gives the exit code: 2
    // when no usable options came, 1 when the display cannot be opened or the web process ended, 0
    // when the host asked to quit or went away. The order matters: the options shape the view, and
    // the view must exist before other frames are handled.
    int run()
    {
        if (! readOptions())
            return 2;

        // Has to come before GTK is initialised, since the display is opened then.
        gdk_set_allowed_backends ("x11");   // GtkPlug exists only on X11 (XWayland on Wayland desktops)

        // The checking form returns false where gtk_init would end the process, so the host can
        // still be told why.
        if (! gtk_init_check (nullptr, nullptr))
        {
            sendFrame (makeFrame (MessageType::failed, std::string_view ("cannot open the X display")));
            return 1;
        }

        // The trial run comes first because the context needs its result before any web process
        // starts. A notice about the sandbox therefore reaches the host ahead of the ready frame.
        createView (startSandbox());

        // Whatever arrived together with the options is waiting in the reader already.
        handleWaitingFrames();

        // The host may have gone while the view was made.
        if (quitting)
            return exitCode;

        // Hang-ups and errors are watched as well as data, so the loop wakes when the host
        // disappears. Frames already held by the reader would not make the descriptor readable,
        // which is why they are handled before this.
        g_unix_fd_add (helperSocketDescriptor, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP | G_IO_ERR),
                       onSocketReadable, this);

        // Returns once quit() has stopped the loop.
        gtk_main();
        return exitCode;
    }

private:
    //==============================================================================
    struct Options
    {
        // These defaults hold for fields that the host's options leave out.
        bool debug = false;
        bool transparent = false;
        // Empty keeps the engine's own user agent.
        std::string userAgent;
        // Read both by gdk_rgba_parse for the view and as a CSS colour for the plug, so it has to
        // be written in a form both understand.
        std::string background = "rgb(255,255,255)";
    };

    // What onEvaluated needs to answer an evaluation. One is allocated for each script with an id
    // other than 0, and onEvaluated deletes it.
    struct PendingEvaluation
    {
        WebViewHelper* helper;
        std::uint64_t id;
    };

    Options options;
    // Keeps bytes of an unfinished frame until the rest arrives, so one frame may take several
    // receives.
    FrameReader reader;
    // The plug, the view and the content manager are null until createView; the frame handlers
    // rely on it having run.
    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    // Our own reference to the script now registered, kept because removing a script needs the
    // same object.
    WebKitUserScript* bindingsScript = nullptr;
    // Names in the order they were bound, each of them once; bind() sees to that.
    std::vector<std::string> bindings;
    // Requests sent to the host and not answered yet, by the number sent with them. Each entry
    // holds a reference taken in onSchemeRequest, and finishRequest gives it back.
    std::map<std::uint64_t, WebKitURISchemeRequest*> pendingRequests;
    // Raised before use, so the first request is number 1 and no number is used twice.
    std::uint64_t lastRequestId = 0;
    // Set by the first quit() and returned by run().
    int exitCode = 0;
    bool quitting = false;

    //==============================================================================
    // The host sends the options first; they are needed before anything is created.
    bool readOptions()
    {
        // Ten seconds in all, not for each wait. The monotonic clock does not jump when the system
        // time is changed.
        const auto deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;

        for (;;)
        {
            // The reader is asked before waiting, as one receive may have brought the whole frame.
            if (auto frame = reader.next())
            {
                // Any other type in first place means that the host does not keep to the protocol.
                if (frame->type != MessageType::options)
                    return false;

                // A missing field keeps its default, while one of the wrong type throws and makes
                // the start fail.
                try
                {
                    const auto json = velmora::parseJSON (frame->body);
                    options.debug = json.value ("debug", false);
                    options.transparent = json.value ("transparent", false);
                    options.userAgent = json.value ("userAgent", std::string());
                    options.background = json.value ("background", options.background);
                }
                catch (const std::exception&)
                {
                    return false;
                }

                return true;
            }

            // From microseconds to the milliseconds poll takes: 2,500,000 left gives 2500. Less
            // than a millisecond gives 0, which counts as time up.
            const auto remaining = static_cast<int> ((deadline - g_get_monotonic_time()) / 1000);

            if (reader.isBroken() || remaining <= 0)
                return false;

            pollfd descriptor { helperSocketDescriptor, POLLIN, 0 };

            // After a signal or a timeout the code goes on to the receive, which finds nothing and
            // returns true; the loop then works out the remaining time anew.
            if (::poll (&descriptor, 1, remaining) < 0 && errno != EINTR)
                return false;

            // A host that sent its options and closed the socket at once counts as gone, even
            // though the options may be complete.
            if (! receiveAvailable())
                return false;
        }
    }

    // Reads whatever is waiting without blocking; false when the host has gone.
    bool receiveAvailable()
    {
        char buffer[65536];

        for (;;)
        {
            // MSG_DONTWAIT applies to this call alone. The descriptor's own mode is left as it is,
            // because sendFrame counts on sends that wait for room.
            const auto got = ::recv (helperSocketDescriptor, buffer, sizeof (buffer), MSG_DONTWAIT);

            if (got > 0)
            {
                reader.append (buffer, static_cast<size_t> (got));
                continue;
            }

            // Everything waiting has been read. A stream the reader can no longer split into
            // frames is treated like a host that has gone.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return ! reader.isBroken();

            if (got < 0 && errno == EINTR)
                continue;

            // Zero means the host closed its end; other errors also leave nothing more to read.
            return false;
        }
    }

    // Sends a whole frame, waiting for room if needed. A failure means that the host has gone, so
    // it quits instead of reporting back; callers may carry on, since later sends fail the same
    // way and a second quit() does nothing.
    void sendFrame (const std::string& frame)
    {
        size_t sent = 0;

        while (sent < frame.size())
        {
            // The socket may take less than it is offered: if 60,000 of 100,000 bytes go, the next
            // round starts at byte 60,000. MSG_NOSIGNAL turns a closed socket into an error, where
            // SIGPIPE would end the process on the spot.
            const auto result = ::send (helperSocketDescriptor, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

            if (result < 0 && errno == EINTR)
                continue;

            if (result <= 0)
            {
                quit (0);
                return;
            }

            sent += static_cast<size_t> (result);
        }
    }

    // The first call decides the exit code. If the web process ends after the host has gone, the
    // failed send quits with 0 and the quit (1) that follows changes nothing.
    void quit (int code)
    {
        if (quitting)
            return;

        quitting = true;
        exitCode = code;

        // Before the main loop runs, run() sees the flag instead.
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }

    void sendNotice (const std::string& text)
    {
        sendFrame (makeFrame (MessageType::notice, text));
    }

    //==============================================================================
    // WebKit runs its web processes under bubblewrap when the sandbox is on. Where bubblewrap
    // cannot make its namespaces (some containers, hardened kernels) no web process could start,
    // so it is tried first; without it the view runs unsandboxed and the host's log says why.
    bool startSandbox()
    {
        // Returns whether the view may use the sandbox. An empty reason means the trial worked.
        const auto reason = findSandboxProblem();

        if (reason.empty())
            return true;

        sendNotice ("webview sandbox off: " + reason);
        return false;
    }

    // Gives the reason the sandbox cannot work, or empty text when it can. It checks that the
    // programs exist, then really starts one, because an installed bubblewrap may still be denied
    // its namespaces.
    static std::string findSandboxProblem()
    {
        // The places WebKit itself starts them from.
        for (const auto* program : { bubblewrapProgram, "/usr/bin/xdg-dbus-proxy" })
            if (::access (program, X_OK) != 0)
                return std::string (program) + " is not installed";

        // The namespaces WebKit asks for its web processes, around a program that does nothing.
        // Without the privilege to make them, bubblewrap makes a user namespace first, as it
        // does for WebKit.
        const gchar* arguments[] = { bubblewrapProgram, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                     "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net",
                                     "--die-with-parent", "/bin/true", nullptr };
        // Null from the start, so the clean-up below also holds when the program could not be
        // started and nothing was filled in.
        gchar* errorOutput = nullptr;
        gint status = 0;
        GError* error = nullptr;

        // Blocks until the program has ended, which is acceptable because the main loop is not
        // running yet. Standard output is dropped and error output is kept for the reason.
        const auto ran = g_spawn_sync (nullptr, const_cast<gchar**> (arguments), nullptr,
                                       static_cast<GSpawnFlags> (G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                                       nullptr, &errorOutput, &status, &error);
        std::string problem;

        // Two different failures: the program could not be started at all, or it started and ended
        // with an error, in which case its own error text says why.
        if (! ran)
            problem = std::string ("bubblewrap cannot be run: ") + (error != nullptr ? error->message : "unknown error");
        else if (! g_spawn_check_wait_status (status, nullptr))
            problem = "bubblewrap cannot start here: " + std::string (errorOutput != nullptr ? g_strstrip (errorOutput) : "");

        // The reason already holds a copy of the text. g_free accepts null.
        g_free (errorOutput);

        if (error != nullptr)
            g_error_free (error);

        return problem;
    }

    //==============================================================================
    void createView (bool sandboxed)
    {
        // An ephemeral context keeps website data in memory and writes none of it to disk. The
        // sandbox has to be set before the context starts its first web process.
        auto* context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled (context, sandboxed);

        // Network traffic goes to a proxy that cannot exist. Loads elsewhere are refused anyway;
        // this also stops the connection that the engine opens ahead of a refused navigation.
        auto* proxy = webkit_network_proxy_settings_new ("http://127.0.0.1:0", nullptr);
        webkit_website_data_manager_set_network_proxy_settings (webkit_web_context_get_website_data_manager (context),
                                                                WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free (proxy);
        webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // The helper is handed over without a destroy function because main owns it, and it lives
        // until the loop has ended.
        webkit_web_context_register_uri_scheme (context, uriScheme, onSchemeRequest, this, nullptr);

        auto* security = webkit_web_context_get_security_manager (context);
        // Marked as secure, the scheme does not count as mixed content; marked for CORS, it may be
        // asked by cross-origin requests, which the headers in finishRequest then allow.
        webkit_security_manager_register_uri_scheme_as_secure (security, uriScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled (security, uriScheme);

        contentManager = webkit_user_content_manager_new();

        // Connected before registering, so no message can arrive unheard.
        const auto signalName = std::string ("script-message-received::") + messageHandlerName;
        g_signal_connect (contentManager, signalName.c_str(), G_CALLBACK (onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler_in_world (contentManager, messageHandlerName, relayWorld);

        // Runs at document start, so the listener is in place before the page's own scripts make
        // their first call.
        auto* relay = webkit_user_script_new_for_world (makeRelayScript().c_str(),
                                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                        relayWorld, pageURLPatterns, nullptr);
        // The manager holds its own reference, so ours can be dropped.
        webkit_user_content_manager_add_script (contentManager, relay);
        webkit_user_script_unref (relay);
        // Registers the prelude even though nothing is bound yet; the first page loaded then has
        // window._fnBindings from its start.
        updateBindingsScript();

        auto* settings = webkit_settings_new();
        // The inspector and console output are there in debug mode alone; onContextMenu follows
        // the same option.
        webkit_settings_set_enable_developer_extras (settings, options.debug);
        webkit_settings_set_enable_write_console_messages_to_stdout (settings, options.debug);
        webkit_settings_set_javascript_can_open_windows_automatically (settings, false);

        if (! options.userAgent.empty())
            webkit_settings_set_user_agent (settings, options.userAgent.c_str());

        // The context, the content manager and the security policy can be given only while the
        // view is constructed, hence g_object_new with properties.
        view = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", contentManager,
                                              "settings", settings,
                                              "default-content-security-policy", contentSecurityPolicy,
                                              nullptr));
        // The view keeps its own references to both. The content manager is not released here, as
        // later changes to the bindings need it.
        g_object_unref (settings);
        g_object_unref (context);

        GdkRGBA background {};

        // A colour that cannot be parsed is treated like the transparent option: alpha 0, so what
        // lies behind the page shows through.
        if (options.transparent || ! gdk_rgba_parse (&background, options.background.c_str()))
            background = GdkRGBA { 0.0, 0.0, 0.0, 0.0 };

        webkit_web_view_set_background_color (view, &background);

        // Connected before the ready frame and before any frame is handled, so the first
        // navigation already passes the policy and is reported.
        g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), this);
        g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), this);
        g_signal_connect (view, "load-failed", G_CALLBACK (onLoadFailed), this);
        g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), this);
        g_signal_connect (view, "context-menu", G_CALLBACK (onContextMenu), this);
        g_signal_connect (view, "create", G_CALLBACK (onCreate), this);

        // Zero makes a plug without a socket; the host embeds it later by the window id sent
        // below.
        plug = gtk_plug_new (0);
        gtk_widget_set_name (plug, "corvantide-plug");
        // The style rule selects the plug by the name set just above.
        setPlugBackground (options.transparent ? "rgba(0,0,0,0)" : options.background);
        // A size to start with, until the embedding host gives the plug another.
        gtk_window_set_default_size (GTK_WINDOW (plug), 800, 600);
        gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));

        // When the host's embedding window goes away, GtkPlug asks to be deleted; the view stays.
        g_signal_connect (plug, "delete-event", G_CALLBACK (onPlugDeleteEvent), this);
        g_signal_connect (plug, "notify::embedded", G_CALLBACK (onPlugEmbeddedChanged), this);

        // Not mapped until embedded, so nothing appears on screen before that.
        gtk_widget_show_all (plug);

        // Sent last, when the view can take commands. The number is the plug's X window id,
        // widened to 64 bits.
        sendFrame (makeFrame (MessageType::ready, encodeUInt64 (static_cast<std::uint64_t> (gtk_plug_get_id (GTK_PLUG (plug))))));
    }

    // Against a grey flash before the page's first frame.
    void setPlugBackground (const std::string& colour)
    {
        // The provider is added to the plug's own style context, which keeps it alive after our
        // reference is dropped. The -1 says that the text ends at its zero byte.
        auto* provider = gtk_css_provider_new();
        const auto css = "#corvantide-plug { background-color: " + colour + "; }";
        gtk_css_provider_load_from_data (provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider (gtk_widget_get_style_context (plug), GTK_STYLE_PROVIDER (provider),
                                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref (provider);
    }

    //==============================================================================
    // The functions bound so far, defined at the start of every page the view loads.
    void updateBindingsScript()
    {
        // A registered script cannot be changed, so the old one is taken out and a new one is
        // built from the whole list. On the first call there is nothing to remove.
        if (bindingsScript != nullptr)
        {
            webkit_user_content_manager_remove_script (contentManager, bindingsScript);
            webkit_user_script_unref (bindingsScript);
            bindingsScript = nullptr;
        }

        // The check and the definitions sit inside one function, so the return leaves all of them
        // out on a foreign page. The prelude comes first because the definitions go through its
        // invoke.
        std::string source = "(function () {\n"
                             "if (location.protocol !== \"corvantide:\" || location.host !== \"ui\")\n"
                             "    return;\n"
                             + makeBindingsPrelude();

        for (const auto& name : bindings)
            source += makeBindingDefinition (name);

        source += "})();\n";

        // Unlike the relay, this runs in the page's own world, since the functions have to appear
        // on the page's window. A page already loaded is not changed by it; bind() and unbind()
        // take care of that one.
        bindingsScript = webkit_user_script_new (source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, pageURLPatterns, nullptr);
        webkit_user_content_manager_add_script (contentManager, bindingsScript);
    }

    // The address is null until something has been loaded, which counts as no page.
    bool isShowingPage() const
    {
        const auto* uri = webkit_web_view_get_uri (view);
        return uri != nullptr && isPageOriginURL (uri);
    }

    // Runs a script in the page. With the id 0 nobody waits for the result, so nothing is
    // allocated and no answer is sent; any other id comes back in the evaluateResult frame.
    void evaluate (const std::string& script, std::uint64_t completionId)
    {
        auto* pending = completionId != 0 ? new PendingEvaluation { this, completionId } : nullptr;
        webkit_web_view_evaluate_javascript (view, script.c_str(), static_cast<gssize> (script.size()), nullptr, nullptr,
                                             nullptr, pending != nullptr ? onEvaluated : nullptr, pending);
    }

    // A name bound twice stays in the list once, yet it is defined again on a page that is
    // showing, which restores it if the page replaced it.
    void bind (const std::string& name)
    {
        bool known = false;

        for (const auto& existing : bindings)
            known = known || existing == name;

        if (! known)
        {
            bindings.push_back (name);
            updateBindingsScript();
        }

        // A page that is already showing gets the function at once.
        if (isShowingPage())
            evaluate (makeBindingsPrelude() + makeBindingDefinition (name), 0);
    }

    // Takes the name from the list and from the showing page; an unknown name changes nothing.
    // Calls already under way keep their promises, because the slots are left alone.
    void unbind (const std::string& name)
    {
        for (auto it = bindings.begin(); it != bindings.end(); ++it)
        {
            if (*it == name)
            {
                bindings.erase (it);
                updateBindingsScript();

                if (isShowingPage())
                    evaluate ("delete window[" + quoteForScript (name) + "];", 0);

                // Names occur once, and the erase has made the iterator invalid, so the loop must
                // not go on.
                return;
            }
        }
    }

    // The body holds the request's number in 8 bytes, a found flag in 1, the length of the MIME
    // type in 4, then the type and the data. With "text/html" the length is 9, and what follows
    // those 9 characters is the resource.
    void answerResource (std::string_view body)
    {
        const auto id = takeNumber<std::uint64_t> (body);
        const auto found = takeNumber<std::uint8_t> (body);
        const auto mimeLength = takeNumber<std::uint32_t> (body);

        // The length comes from the frame, so it is held against what is left before the type is
        // cut out. A body that is too short is ignored.
        if (! id || ! found || ! mimeLength || body.size() < *mimeLength)
            return;

        const auto request = pendingRequests.find (*id);

        // No request is waiting under this number, for instance because it was answered before.
        if (request == pendingRequests.end())
            return;

        const std::string mimeType (body.substr (0, *mimeLength));
        body.remove_prefix (*mimeLength);
        // Gives up the reference held by the entry, so the entry is erased straight afterwards and
        // the pointer is not used again.
        finishRequest (request->second, *found != 0, mimeType, body);
        pendingRequests.erase (request);
    }

    // Answers a request and takes over the caller's reference to it. The data is copied by
    // g_bytes_new, so the frame it points into may go as soon as this returns. A resource that was
    // not found becomes an empty 404 answer of type text/plain.
    static void finishRequest (WebKitURISchemeRequest* request, bool found, const std::string& mimeType, std::string_view data)
    {
        auto* bytes = g_bytes_new (found ? data.data() : nullptr, found ? data.size() : 0);
        auto* stream = g_memory_input_stream_new_from_bytes (bytes);
        auto* response = webkit_uri_scheme_response_new (stream, static_cast<gint64> (g_bytes_get_size (bytes)));

        const auto contentType = found ? mimeType : std::string ("text/plain");
        webkit_uri_scheme_response_set_status (response, found ? 200 : 404, found ? nullptr : "Not Found");
        webkit_uri_scheme_response_set_content_type (response, contentType.c_str());

        auto* headers = soup_message_headers_new (SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append (headers, "Content-Type", contentType.c_str());
        // Keeps the engine from storing answers, so each load asks the host again.
        soup_message_headers_append (headers, "Cache-Control", "no-store");
        soup_message_headers_append (headers, "Access-Control-Allow-Origin", "*");
        webkit_uri_scheme_response_set_http_headers (response, headers);   // takes the headers

        webkit_uri_scheme_request_finish_with_response (request, response);

        // The response, the stream and the bytes each hold what they need from one another; these
        // calls give up our own references, and the last one the reference from onSchemeRequest.
        g_object_unref (response);
        g_object_unref (stream);
        g_bytes_unref (bytes);
        g_object_unref (request);
    }

    //==============================================================================
    void handleFrame (const Frame& frame)
    {
        // A view, so that taking numbers off its front leaves the frame itself unchanged.
        std::string_view body (frame.body);

        switch (frame.type)
        {
            case MessageType::bind:             bind (frame.body); break;
            case MessageType::unbind:           unbind (frame.body); break;
            // The load still passes onDecidePolicy, so an address outside the page's origin is
            // refused here too.
            case MessageType::navigate:         webkit_web_view_load_uri (view, frame.body.c_str()); break;
            // The text is loaded with homeURL as its address, which relative links and the origin
            // checks go by.
            case MessageType::setHTML:          webkit_web_view_load_html (view, frame.body.c_str(), homeURL); break;
            case MessageType::resourceAnswer:   answerResource (body); break;
            case MessageType::quit:             quit (0); break;

            case MessageType::evaluate:
                // The first 8 bytes are the completion id and the rest is the script. A body too
                // short for the id is dropped.
                if (const auto id = takeNumber<std::uint64_t> (body))
                    evaluate (std::string (body), *id);
                break;

            // Options count only as the first frame, in readOptions; the others are types this
            // program sends itself. Like unknown types, they are ignored.
            case MessageType::options:
            case MessageType::ready:
            case MessageType::call:
            case MessageType::resourceRequest:
            case MessageType::loadState:
            case MessageType::evaluateResult:
            case MessageType::embedded:
            case MessageType::refused:
            case MessageType::failed:
            case MessageType::notice:
            default:
                break;
        }
    }

    // Handles every complete frame the reader holds. The flag is checked before each one, so
    // nothing that follows a quit frame is carried out.
    void handleWaitingFrames()
    {
        while (! quitting)
        {
            auto frame = reader.next();

            if (! frame)
                break;

            handleFrame (*frame);
        }
    }

    // The error key is present only when an error was passed, and empty text counts as one.
    // Invalid UTF-8 in the address or message is replaced so that writing the JSON does not throw.
    void sendLoadState (const char* event, const char* uri, const char* error = nullptr)
    {
        JSON state { { "event", event }, { "uri", uri != nullptr ? uri : "" } };

        if (error != nullptr)
            state["error"] = error;

        sendFrame (makeFrame (MessageType::loadState, state.dump (-1, ' ', false, JSON::error_handler_t::replace)));
    }

    //==============================================================================
    static gboolean onSocketReadable (gint, GIOCondition, gpointer data)
    {
        // Frames are handled even when the host has just closed its end, because the last of them
        // may have arrived together with the close.
        auto& self = *static_cast<WebViewHelper*> (data);
        const bool open = self.receiveAvailable();
        self.handleWaitingFrames();

        if (! open)
        {
            self.quit (0);
            return G_SOURCE_REMOVE;
        }

        // A handled frame or a failed send may have started the quit, and then the source is
        // removed as well.
        return self.quitting ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }

    // Passes a call from the relay to the host unread, as the JSON text the prelude wrote.
    static void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        auto* value = webkit_javascript_result_get_js_value (result);

        // The relay runs only in the top frame of the page's origin; this is the second check,
        // in case the view moved on while the message was under way.
        if (! self.isShowingPage() || ! jsc_value_is_string (value))
            return;

        auto* text = jsc_value_to_string (value);
        // The frame has been sent by the time the text is freed, so it may point to it.
        self.sendFrame (makeFrame (MessageType::call, std::string_view (text)));
        g_free (text);
    }

    static void onSchemeRequest (WebKitURISchemeRequest* request, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        // The request is answered after this function has returned, so it needs a reference of its
        // own; finishRequest releases it on both paths.
        g_object_ref (request);

        const auto* uri = webkit_uri_scheme_request_get_uri (request);

        // Addresses of the scheme outside the page's origin get a 404 at once, without asking the
        // host.
        if (uri == nullptr || ! isPageOriginURL (uri))
        {
            finishRequest (request, false, {}, {});
            return;
        }

        const auto* path = webkit_uri_scheme_request_get_path (request);
        const auto id = ++self.lastRequestId;
        // Entered before the frame is sent, so the answer is sure to find it.
        self.pendingRequests[id] = request;
        self.sendFrame (makeFrame (MessageType::resourceRequest, encodeUInt64 (id), std::string_view (path != nullptr ? path : "/")));
    }

    // Decides what the view may load. TRUE tells WebKit that the decision was made here; FALSE
    // leaves other kinds to its default.
    static gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);

        switch (type)
        {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            {
                auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
                const auto* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));

                // New windows are never opened, even for the page's own origin.
                if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && isPageOriginURL (uri))
                {
                    webkit_policy_decision_use (decision);
                }
                else
                {
                    webkit_policy_decision_ignore (decision);
                    // The host is told which address was refused; an action without one gives
                    // empty text.
                    self.sendFrame (makeFrame (MessageType::refused, std::string_view (uri != nullptr ? uri : "")));
                }

                return TRUE;
            }

            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // Whatever the view cannot show would become a download: refuse it instead.
                if (webkit_response_policy_decision_is_mime_type_supported (WEBKIT_RESPONSE_POLICY_DECISION (decision)))
                    webkit_policy_decision_use (decision);
                else
                    webkit_policy_decision_ignore (decision);

                return TRUE;

            default:
                return FALSE;
        }
    }

    // Reports each stage of a load with the address the view has at that moment, which a redirect
    // may have changed since the start.
    static void onLoadChanged (WebKitWebView* webView, WebKitLoadEvent event, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const char* name = "started";

        switch (event)
        {
            case WEBKIT_LOAD_STARTED:       name = "started"; break;
            case WEBKIT_LOAD_REDIRECTED:    name = "redirected"; break;
            case WEBKIT_LOAD_COMMITTED:     name = "committed"; break;
            case WEBKIT_LOAD_FINISHED:      name = "finished"; break;
            default:                        break;
        }

        self.sendLoadState (name, webkit_web_view_get_uri (webView));
    }

    static gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        // Uses the address that failed, since the view's own may be a different one by now.
        self.sendLoadState ("failed", uri, error != nullptr ? error->message : "");
        return TRUE;   // no error page: it would be another origin
    }

    // Tells the host the reason and then ends this program with code 1. The order matters: after
    // quit() the loop stops, and the socket closes with the process.
    static void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const auto* text = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
                                                                            : "the web process ended";
        self.sendFrame (makeFrame (MessageType::failed, std::string_view (text)));
        self.quit (1);
    }

    // Refused by the policy already; should a new view still be asked for, there is none.
    static GtkWidget* onCreate (WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr;
    }

    static gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data)
    {
        // TRUE suppresses the menu. In debug mode it is shown, as the inspector is opened from
        // there.
        return static_cast<WebViewHelper*> (data)->options.debug ? FALSE : TRUE;
    }

    static void onEvaluated (GObject* object, GAsyncResult* result, gpointer data)
    {
        // Copied and deleted first, so no path below has to free it.
        const auto pending = *static_cast<PendingEvaluation*> (data);
        delete static_cast<PendingEvaluation*> (data);

        auto* helper = pending.helper;
        const auto id = pending.id;

        GError* error = nullptr;
        auto* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (object), result, &error);

        if (value == nullptr)
        {
            // The answer is the id, one byte for success or failure, then the JSON or the error
            // message. The zero byte needs its length given, because a plain literal would end
            // before it.
            helper->sendFrame (makeFrame (MessageType::evaluateResult, encodeUInt64 (id), std::string_view ("\0", 1),
                                          std::string_view (error != nullptr ? error->message : "evaluation failed")));
        }
        else
        {
            // Undefined has no JSON form, so it is sent as null. The script 1 + 1 is answered with
            // the flag 1 and the text 2.
            auto* json = jsc_value_is_undefined (value) ? nullptr : jsc_value_to_json (value, 0);
            helper->sendFrame (makeFrame (MessageType::evaluateResult, encodeUInt64 (id), std::string_view ("\1", 1),
                                          std::string_view (json != nullptr ? json : "null")));
            g_free (json);
            g_object_unref (value);
        }

        if (error != nullptr)
            g_error_free (error);
    }

    static gboolean onPlugDeleteEvent (GtkWidget*, GdkEvent*, gpointer)
    {
        // TRUE says the event was dealt with, so GTK does not destroy the plug and the view inside
        // it.
        return TRUE;
    }

    // Reports both directions: 1 when the plug has been embedded, 0 when it has lost its host
    // window.
    static void onPlugEmbeddedChanged (GObject* object, GParamSpec*, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const char flag = gtk_plug_get_embedded (GTK_PLUG (object)) ? 1 : 0;
        self.sendFrame (makeFrame (MessageType::embedded, std::string_view (&flag, 1)));
    }
};

} // namespace

// Prepares the descriptor and the environment before anything of WebKit runs, because its
// processes inherit both.
int main()
{
    // Our end of the socket must not reach the web engine's own processes: the host sees this
    // program end by the socket closing.
    const auto flags = ::fcntl (helperSocketDescriptor, F_GETFD);

    // Descriptor 3 is not open, so no host started the program. The message goes to stderr because
    // there is no socket to send it through.
    if (flags < 0)
    {
        std::fprintf (stderr, "corvantide-webview: start this program through velmora::WebView\n");
        return 2;
    }

    ::fcntl (helperSocketDescriptor, F_SETFD, flags | FD_CLOEXEC);

    // Frames travel from the web process in shared memory rather than as DMA buffers: an
    // embedded view shows its first frame in about a third of the time, with less memory. A
    // value the user set is kept.
    ::setenv ("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);

    // Stays on the stack until run() returns, so the pointers to it given to the callbacks hold
    // for as long as the main loop runs.
    WebViewHelper helper;
    return helper.run();
}
