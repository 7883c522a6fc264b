#include "webui/WebView.h"

#include "webui/helper/WebViewProtocol.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora
{
namespace
{
constexpr const char* helperFileName = "corvantide-webview";
constexpr const char* helperEnvironmentVariable = "CORVANTIDE_WEBVIEW_HELPER";

// A helper that stops reading for this long is hung: it is killed rather than block the host.
constexpr int sendTimeoutSeconds = 5;

// How long the destructor waits for the helper to quit before killing it.
constexpr int quitGraceMilliseconds = 1000;

// Any address inside this shared object, for dladdr.
const char addressInThisBinary = 0;

// Written without the C library's number formatting, which follows the host's locale.
std::string toCSSColour (std::uint32_t argb)
{
    const auto alpha = (argb >> 24) & 0xffu;
    const auto thousandths = std::to_string (1000u + (alpha * 1000u + 127u) / 255u);
    const auto alphaText = alpha == 255u ? std::string ("1") : "0." + thousandths.substr (1);

    return "rgba(" + std::to_string ((argb >> 16) & 0xffu) + "," + std::to_string ((argb >> 8) & 0xffu) + ","
           + std::to_string (argb & 0xffu) + "," + alphaText + ")";
}

std::string_view bytesAsText (const std::vector<std::uint8_t>& bytes)
{
    return { reinterpret_cast<const char*> (bytes.data()), bytes.size() };
}
} // namespace

//==============================================================================
// The helper program and the socket to it. A thread reads frames into a queue and wakes the
// owner on the message thread; writes come from the message thread.
class WebView::HelperProcess
{
public:
    explicit HelperProcess (juce::AsyncUpdater& ownerIn) : owner (ownerIn) {}

    ~HelperProcess()
    {
        stop();
    }

    bool start (const juce::File& executable, std::string& error)
    {
        if (! executable.existsAsFile())
        {
            error = "the web view helper is missing: " + executable.getFullPathName().toStdString();
            return false;
        }

        int ends[2] = { -1, -1 };

        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        {
            error = std::string ("cannot create the web view socket: ") + std::strerror (errno);
            return false;
        }

        // dup2 onto itself would keep close-on-exec set, so the child's end must not already be 3.
        int childEnd = ends[1];

        if (childEnd == webview::helperSocketDescriptor)
        {
            childEnd = ::fcntl (ends[1], F_DUPFD_CLOEXEC, webview::helperSocketDescriptor + 1);
            ::close (ends[1]);
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, childEnd, webview::helperSocketDescriptor);
        // The host's own descriptors (audio devices, project files) stay out of the web engine.
        posix_spawn_file_actions_addclosefrom_np (&actions, webview::helperSocketDescriptor + 1);

        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        sigset_t noSignals, allSignals;
        sigemptyset (&noSignals);
        sigfillset (&allSignals);
        posix_spawnattr_setsigmask (&attributes, &noSignals);
        posix_spawnattr_setsigdefault (&attributes, &allSignals);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const auto path = executable.getFullPathName().toStdString();
        std::string argument0 = path;
        char* arguments[] = { argument0.data(), nullptr };

        pid_t child = -1;
        const auto result = ::posix_spawn (&child, path.c_str(), &actions, &attributes, arguments, environ);

        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        ::close (childEnd);

        if (result != 0)
        {
            ::close (ends[0]);
            error = "cannot start the web view helper " + path + ": " + std::strerror (result);
            return false;
        }

        processId = child;
        socket = ends[0];

        timeval timeout { sendTimeoutSeconds, 0 };
        ::setsockopt (socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof (timeout));

        reader = std::thread ([this] { readLoop(); });
        return true;
    }

    /** Writes one frame; false when the helper has gone or stopped reading. */
    bool send (const std::string& frame)
    {
        const std::lock_guard<std::mutex> lock (writeLock);

        if (socket < 0 || writeFailed)
            return false;

        size_t sent = 0;

        while (sent < frame.size())
        {
            const auto result = ::send (socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);

            if (result < 0 && errno == EINTR)
                continue;

            if (result <= 0)
            {
                // A hung helper is killed; either way the reader sees the socket close.
                writeFailed = true;

                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    ::kill (processId, SIGKILL);

                ::shutdown (socket, SHUT_RDWR);
                return false;
            }

            sent += static_cast<size_t> (result);
        }

        return true;
    }

    /** The frames that arrived since the last call; closed is set once the socket has closed. */
    std::deque<webview::Frame> takeFrames (bool& closed)
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        closed = socketClosed;
        return std::exchange (incoming, {});
    }

    /** Closes the socket, which makes the helper quit, and reaps it. */
    void stop()
    {
        if (socket >= 0)
        {
            if (! writeFailed)
                send (webview::makeFrame (webview::MessageType::quit));

            ::shutdown (socket, SHUT_RDWR);   // wakes the reader and tells the helper to quit
        }

        if (reader.joinable())
            reader.join();

        if (socket >= 0)
        {
            ::close (socket);
            socket = -1;
        }

        reap();
    }

    int getProcessId() const noexcept   { return processId; }

private:
    void readLoop()
    {
        webview::FrameReader frames;
        std::vector<char> buffer (65536);

        for (;;)
        {
            const auto got = ::recv (socket, buffer.data(), buffer.size(), 0);

            if (got < 0 && errno == EINTR)
                continue;

            if (got <= 0)
                break;

            frames.append (buffer.data(), static_cast<size_t> (got));
            bool anyFrame = false;

            while (auto frame = frames.next())
            {
                const std::lock_guard<std::mutex> lock (queueLock);
                incoming.push_back (std::move (*frame));
                anyFrame = true;
            }

            if (anyFrame)
                owner.triggerAsyncUpdate();

            if (frames.isBroken())
            {
                ::kill (processId, SIGKILL);
                break;
            }
        }

        {
            const std::lock_guard<std::mutex> lock (queueLock);
            socketClosed = true;
        }

        owner.triggerAsyncUpdate();
    }

    void reap()
    {
        if (processId <= 0)
            return;

        const auto giveUp = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (quitGraceMilliseconds);

        for (;;)
        {
            int status = 0;
            const auto result = ::waitpid (processId, &status, WNOHANG);

            // ECHILD: someone else reaped it (a host that ignores SIGCHLD).
            if (result == processId || (result < 0 && errno != EINTR))
                break;

            if (juce::Time::getMillisecondCounter() >= giveUp)
            {
                ::kill (processId, SIGKILL);
                while (::waitpid (processId, &status, 0) < 0 && errno == EINTR) {}
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        processId = -1;
    }

    juce::AsyncUpdater& owner;
    pid_t processId = -1;
    int socket = -1;
    std::thread reader;

    std::mutex writeLock;
    bool writeFailed = false;

    std::mutex queueLock;
    std::deque<webview::Frame> incoming;
    bool socketClosed = false;
};

//==============================================================================
void WebView::KeyListener::keyDown (std::string) {}
void WebView::KeyListener::keyUp (std::string) {}

//==============================================================================
WebView::WebView (Options optionsIn)
    : options (std::move (optionsIn)),
      alive (std::make_shared<bool> (true))
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto executable = options.helperExecutable != juce::File() ? options.helperExecutable
                                                                      : findHelperExecutable();
    helper = std::make_unique<HelperProcess> (static_cast<juce::AsyncUpdater&> (*this));

    if (! helper->start (executable, failure))
    {
        helper.reset();
        return;
    }

    live = true;

    const Value helperOptions { { "debug", options.enableDebugMode },
                                { "transparent", options.transparentBackground },
                                { "userAgent", options.customUserAgent },
                                { "background", toCSSColour (options.backgroundColour) } };
    send (webview::makeFrame (webview::MessageType::options, toJSON (helperOptions)));

    bindKeyFunctions();

    if (options.fetchResource != nullptr)
        navigate (getHomeURL());
}

WebView::~WebView()
{
    JUCE_ASSERT_MESSAGE_THREAD

    *alive = false;
    helper.reset();
    cancelPendingUpdate();
}

int WebView::getHelperProcessId() const noexcept
{
    return helper != nullptr ? helper->getProcessId() : -1;
}

//==============================================================================
bool WebView::bind (const std::string& name, CallbackFn fn)
{
    if (! live)
        return false;

    bindings[name] = std::move (fn);
    return send (webview::makeFrame (webview::MessageType::bind, name));
}

bool WebView::unbind (const std::string& name)
{
    if (! live)
        return false;

    bindings.erase (name);
    return send (webview::makeFrame (webview::MessageType::unbind, name));
}

bool WebView::evaluateJavascript (const std::string& script, CompletionHandler onDone)
{
    if (! live)
        return false;

    std::uint64_t id = 0;

    if (onDone != nullptr)
    {
        id = ++lastCompletionId;
        completions[id] = std::move (onDone);
    }

    return send (webview::makeFrame (webview::MessageType::evaluate, webview::encodeUInt64 (id), script));
}

bool WebView::navigate (const std::string& url)
{
    return live && send (webview::makeFrame (webview::MessageType::navigate, url));
}

bool WebView::setHTML (const std::string& html)
{
    return live && send (webview::makeFrame (webview::MessageType::setHTML, html));
}

//==============================================================================
void WebView::addKeyListener (KeyListener* listener)
{
    if (live && listener != nullptr)
        keyListeners.insert (listener);
}

void WebView::removeKeyListener (KeyListener* listener)
{
    keyListeners.erase (listener);
}

void WebView::sendKeyDown (std::string key)
{
    // A listener may remove others (or itself) while being called.
    const auto listenersNow = keyListeners;

    for (auto* listener : listenersNow)
        if (keyListeners.count (listener) != 0)
            listener->keyDown (key);
}

void WebView::sendKeyUp (std::string key)
{
    const auto listenersNow = keyListeners;

    for (auto* listener : listenersNow)
        if (keyListeners.count (listener) != 0)
            listener->keyUp (key);
}

void WebView::bindKeyFunctions()
{
    // Bound without an answer object: each answers null. A missing argument throws, so the
    // page's promise is rejected.
    bind ("juce_enableKeyEvents", [] (const Value&) { return Value(); });

    bind ("juce_onKeyDown", [this] (const Value& args)
    {
        sendKeyDown (getArgument<std::string> (args, 0, std::string()));
        return Value();
    });

    bind ("juce_onKeyUp", [this] (const Value& args)
    {
        sendKeyUp (getArgument<std::string> (args, 0, std::string()));
        return Value();
    });
}

//==============================================================================
void WebView::addListener (Listener* listener)      { listeners.add (listener); }

void WebView::callListeners (const std::function<void (Listener&)>& callback)
{
    // A listener may delete this view; the checker stops the loop before it touches the list again.
    struct AliveChecker
    {
        const std::shared_ptr<bool> flag;
        bool shouldBailOut() const noexcept     { return ! *flag; }
    };

    listeners.callChecked (AliveChecker { alive }, callback);
}
void WebView::removeListener (Listener* listener)   { listeners.remove (listener); }

std::string WebView::getHomeURL()
{
    return webview::homeURL;
}

juce::File WebView::findHelperExecutable()
{
    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable (helperEnvironmentVariable, {});

    if (fromEnvironment.isNotEmpty() && juce::File::isAbsolutePath (fromEnvironment))
        return juce::File (fromEnvironment);

    // In the plug-in this is the .so inside the bundle; for the program it may be a relative
    // argv[0], so the program's own path comes next.
    Dl_info info {};

    if (::dladdr (&addressInThisBinary, &info) != 0 && info.dli_fname != nullptr
        && juce::File::isAbsolutePath (info.dli_fname))
    {
        const auto candidate = juce::File (info.dli_fname).getSiblingFile (helperFileName);

        if (candidate.existsAsFile())
            return candidate;
    }

    char path[4096] = {};
    const auto length = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);

    if (length > 0)
        return juce::File (juce::String::fromUTF8 (path, static_cast<int> (length))).getSiblingFile (helperFileName);

    return {};
}

//==============================================================================
bool WebView::send (const std::string& frame)
{
    // A failed write closes the socket; the loss is reported when the reader sees that.
    return helper != nullptr && helper->send (frame);
}

void WebView::handleAsyncUpdate()
{
    if (helper == nullptr)
        return;

    bool closed = false;
    auto frames = helper->takeFrames (closed);
    const auto stillAlive = alive;

    for (auto& frame : frames)
    {
        handleFrame (static_cast<int> (frame.type), frame.body);

        // A native function may have deleted this view.
        if (! *stillAlive || ! live)
            return;
    }

    if (closed)
        engineLost (failure.empty() ? "the web view helper ended" : failure);
}

void WebView::handleFrame (int type, const std::string& body)
{
    using webview::MessageType;
    std::string_view rest (body);

    switch (static_cast<MessageType> (type))
    {
        case MessageType::ready:
            if (const auto id = webview::takeNumber<std::uint64_t> (rest))
            {
                windowHandle = static_cast<unsigned long> (*id);
                callListeners ([this] (Listener& l) { l.webViewReady (*this); });
            }
            break;

        case MessageType::embedded:
            embedded = ! rest.empty() && rest.front() != 0;
            callListeners ([this] (Listener& l) { l.webViewEmbeddedChanged (*this, embedded); });
            break;

        case MessageType::refused:
            callListeners ([this, &body] (Listener& l) { l.webViewNavigationRefused (*this, body); });
            break;

        case MessageType::failed:
            failure = body;
            break;

        case MessageType::call:             handleCall (body); break;
        case MessageType::resourceRequest:  handleResourceRequest (body); break;
        case MessageType::loadState:        handleLoadState (body); break;
        case MessageType::evaluateResult:   handleEvaluateResult (body); break;

        case MessageType::options:
        case MessageType::bind:
        case MessageType::unbind:
        case MessageType::navigate:
        case MessageType::evaluate:
        case MessageType::setHTML:
        case MessageType::resourceAnswer:
        case MessageType::quit:
        default:
            break;
    }
}

void WebView::handleCall (const std::string& text)
{
    Value message;

    try
    {
        message = parseJSON (text);
    }
    catch (const std::exception&)
    {
        return;
    }

    const auto found = bindings.find (getMember<std::string> (message, "fn", ""));
    const auto id = getMember<std::int64_t> (message, "id", 0);

    // Unknown names and calls without a number are not answered at all.
    if (found == bindings.end() || id == 0)
        return;

    const auto params = message.is_object() && message.contains ("params") && message["params"].is_array()
                            ? message["params"] : Value::array();

    // A copy: the function may rebind or unbind its own name, or delete this view.
    const auto function = found->second;
    const auto stillAlive = alive;
    const auto slot = "window._fnBindings[" + std::to_string (id) + "]";
    std::string answer;

    try
    {
        answer = slot + ".resolve(" + toJSON (function (params)) + "); delete " + slot + ";";
    }
    catch (...)
    {
        answer = slot + ".reject(); delete " + slot + ";";
    }

    if (*stillAlive)
        evaluateJavascript (answer);
}

void WebView::handleResourceRequest (const std::string& body)
{
    std::string_view rest (body);
    const auto id = webview::takeNumber<std::uint64_t> (rest);

    if (! id)
        return;

    std::optional<Options::Resource> resource;

    if (options.fetchResource != nullptr)
    {
        try
        {
            resource = options.fetchResource (std::string (rest));
        }
        catch (...)
        {
            resource.reset();
        }
    }

    if (resource && resource->data.size() + resource->mimeType.size() + 64 > webview::maximumFrameSize)
        resource.reset();

    if (resource)
        send (webview::makeFrame (webview::MessageType::resourceAnswer, webview::encodeUInt64 (*id), std::string_view ("\1", 1),
                                  webview::encodeUInt32 (static_cast<std::uint32_t> (resource->mimeType.size())),
                                  resource->mimeType, bytesAsText (resource->data)));
    else
        send (webview::makeFrame (webview::MessageType::resourceAnswer, webview::encodeUInt64 (*id), std::string_view ("\0", 1),
                                  webview::encodeUInt32 (0)));
}

void WebView::handleLoadState (const std::string& body)
{
    Value state;

    try
    {
        state = parseJSON (body);
    }
    catch (const std::exception&)
    {
        return;
    }

    const auto event = getMember<std::string> (state, "event", "");
    currentURL = getMember<std::string> (state, "uri", currentURL);

    if (event == "finished")
        loadState = LoadState::loaded;
    else if (event == "failed")
        loadState = LoadState::failed;
    else if (loadState != LoadState::failed || event == "started")
        loadState = LoadState::loading;

    callListeners ([this] (Listener& l) { l.webViewLoadStateChanged (*this, loadState, currentURL); });
}

void WebView::handleEvaluateResult (const std::string& body)
{
    std::string_view rest (body);
    const auto id = webview::takeNumber<std::uint64_t> (rest);
    const auto succeeded = webview::takeNumber<std::uint8_t> (rest);

    if (! id || ! succeeded)
        return;

    const auto found = completions.find (*id);

    if (found == completions.end())
        return;

    const auto handler = std::move (found->second);
    completions.erase (found);

    if (*succeeded == 0)
    {
        handler (std::string (rest), Value());
        return;
    }

    Value result;

    try
    {
        result = parseJSON (rest);
    }
    catch (const std::exception&)
    {
        result = Value();
    }

    handler ({}, result);
}

void WebView::engineLost (const std::string& reason)
{
    if (! live)
        return;

    live = false;
    embedded = false;
    windowHandle = 0;
    failure = reason;
    keyListeners.clear();
    helper.reset();

    const auto stillAlive = alive;
    const auto unanswered = std::exchange (completions, {});

    for (const auto& completion : unanswered)
    {
        completion.second ("no live engine", Value());

        if (! *stillAlive)
            return;
    }

    callListeners ([this, &reason] (Listener& l) { l.webViewEngineLost (*this, reason); });
}

} // namespace velmora
