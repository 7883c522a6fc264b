#include "webui/WebView.h"

#include "webui/helper/WebViewProtocol.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora
{
namespace webview
{
// Defined only by test programs, which start other helper programs; the product has no
// definition, so its helper always comes from beside its own binary and nothing outside the
// process (an environment variable, a setting) can name another program.
juce::File getHelperForTests() __attribute__ ((weak));
}

namespace
{
constexpr const char* helperFileName = "corvantide-webview";

// How long the destructor waits for the helper to quit before killing it.
constexpr int quitGraceMilliseconds = 1000;

// What may wait for the message thread, and for the helper. A helper that floods the host or
// stops reading ends instead of growing the host's memory or blocking its message thread. Each
// frame counts a little more than its body, so that a flood of empty frames is bounded too.
constexpr size_t maximumUnhandledBytes = 64u << 20;
constexpr size_t maximumUnsentBytes = 64u << 20;
constexpr size_t frameOverheadBytes = 64;

// A helper that hangs or ends again and again is given up on after this many restarts.
constexpr int maximumRestarts = 3;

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

std::string describeExit (int status)
{
    if (WIFSIGNALED (status))
        return "the web view helper was ended by signal " + std::to_string (WTERMSIG (status));

    const auto code = WIFEXITED (status) ? WEXITSTATUS (status) : -1;

    // The dynamic loader's status: the program exists but a library it needs (WebKitGTK) does not.
    if (code == 127)
        return "the web view helper could not run: a library it needs is missing (exit status 127)";

    return "the web view helper ended (exit status " + std::to_string (code) + ")";
}

//==============================================================================
// The number and name of a call message that cannot be read as a whole (too deep), so that the
// page can be answered. Only the top level is looked at and nothing is built: the library's
// parser keeps its own stack, so any depth is safe here.
class CallHeaderReader : public nlohmann::json_sax<Value>
{
public:
    std::int64_t id = 0;
    std::string fn;

    bool null() override                                       { return value(); }
    bool boolean (bool) override                               { return value(); }
    bool number_float (number_float_t, const string_t&) override { return value(); }
    bool binary (binary_t&) override                           { return value(); }

    bool number_integer (number_integer_t number) override
    {
        if (isTopLevelMember ("id"))
            id = number;

        return value();
    }

    bool number_unsigned (number_unsigned_t number) override
    {
        if (isTopLevelMember ("id"))
            id = number > static_cast<number_unsigned_t> (std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t> (number);

        return value();
    }

    bool string (string_t& text) override
    {
        if (isTopLevelMember ("fn"))
            fn = text;

        return value();
    }

    bool start_object (std::size_t) override
    {
        if (depth == 0)
            topLevelIsObject = true;

        ++depth;
        return true;
    }

    bool key (string_t& name) override
    {
        if (depth == 1)
            currentKey = name;

        return true;
    }

    bool end_object() override                                 { --depth; return value(); }
    bool start_array (std::size_t) override                    { ++depth; return true; }
    bool end_array() override                                  { --depth; return value(); }

    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        return false;
    }

private:
    bool isTopLevelMember (const char* name) const             { return topLevelIsObject && depth == 1 && currentKey == name; }

    bool value()
    {
        if (depth == 1)
            currentKey.clear();

        return true;
    }

    int depth = 0;
    bool topLevelIsObject = false;
    std::string currentKey;
};

std::string quoteForScript (const std::string& text)
{
    return toJSON (Value (text));
}
} // namespace

//==============================================================================
// The helper program and the socket to it. One thread does all the socket's input and output:
// frames that arrive wait in a bounded queue for the message thread, and frames to send wait in
// a bounded outbox, so the message thread never waits for the helper. A helper that sends what
// it must not, or stops reading, is killed by that thread; the owner hears of every ending.
class WebView::HelperProcess
{
public:
    enum class Ending
    {
        none,
        closed,         // the helper closed its end: it quit or died
        misbehaved,     // it sent a frame too large, or more than the host would queue
        hung            // it left frames unread too long, or let too many pile up
    };

    HelperProcess (juce::AsyncUpdater& ownerIn, int hangTimeoutMillisecondsIn)
        : owner (ownerIn), hangTimeoutMilliseconds (std::max (1, hangTimeoutMillisecondsIn))
    {
    }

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

        wakeDescriptor = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

        if (wakeDescriptor < 0)
        {
            error = std::string ("cannot create the web view's wake-up descriptor: ") + std::strerror (errno);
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
        ::fcntl (socket, F_SETFL, ::fcntl (socket, F_GETFL) | O_NONBLOCK);

        ioThread = std::thread ([this] { run(); });
        return true;
    }

    /** Queues one frame for the helper and returns at once; false when the helper has gone or
        the frame is too large. An outbox that overflows ends the helper as hung. */
    bool send (std::string frame)
    {
        if (frame.size() > static_cast<size_t> (webview::maximumFrameSize) + 4)
            return false;

        {
            const std::lock_guard<std::mutex> lock (stateLock);

            if (ending != Ending::none || stopRequested)
                return false;

            if (unsentBytes + frame.size() > maximumUnsentBytes)
            {
                endLocked (Ending::hung, "the web view helper stopped reading (too much left unread)");
                return false;
            }

            if (unsentBytes == 0)
                lastProgress = std::chrono::steady_clock::now();

            unsentBytes += frame.size();
            outbox.push_back (std::move (frame));
        }

        wake();
        return true;
    }

    /** The frames that arrived since the last call, and how the connection ended, if it has. */
    std::deque<webview::Frame> takeFrames (Ending& endingOut, std::string& reasonOut)
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        endingOut = ending;
        reasonOut = endingReason;
        unhandledBytes = 0;
        return std::exchange (incoming, {});
    }

    /** Ends the connection, which makes the helper quit, and reaps it. */
    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock (stateLock);
            stopRequested = true;
        }

        wake();

        if (ioThread.joinable())
            ioThread.join();

        if (socket >= 0)
        {
            ::shutdown (socket, SHUT_RDWR);
            ::close (socket);
            socket = -1;
        }

        if (wakeDescriptor >= 0)
        {
            ::close (wakeDescriptor);
            wakeDescriptor = -1;
        }

        reap();
    }

    int getProcessId() const noexcept                   { return processId; }

    /** How the helper ended, once stop() has reaped it. */
    std::optional<int> getExitStatus() const noexcept   { return exitStatus; }

private:
    //==============================================================================
    void run()
    {
        try
        {
            runLoop();
        }
        catch (const std::exception& e)
        {
            end (Ending::misbehaved, std::string ("the web view connection failed: ") + e.what());
        }
        catch (...)
        {
            end (Ending::misbehaved, "the web view connection failed");
        }

        owner.triggerAsyncUpdate();
    }

    void runLoop()
    {
        webview::FrameReader frames;
        std::vector<char> buffer (65536);
        std::string current;
        size_t currentOffset = 0;

        for (;;)
        {
            int timeout = -1;

            {
                const std::lock_guard<std::mutex> lock (stateLock);

                if (ending != Ending::none || stopRequested)
                    return;

                if (current.empty() && ! outbox.empty())
                {
                    current = std::move (outbox.front());
                    outbox.pop_front();
                    currentOffset = 0;
                }

                if (! current.empty())
                {
                    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - lastProgress).count();

                    if (waited >= hangTimeoutMilliseconds)
                    {
                        endLocked (Ending::hung, "the web view helper stopped reading");
                        return;
                    }

                    timeout = static_cast<int> (hangTimeoutMilliseconds - waited);
                }
            }

            std::array<pollfd, 2> descriptors { { { socket, static_cast<short> (POLLIN | (current.empty() ? 0 : POLLOUT)), 0 },
                                                  { wakeDescriptor, POLLIN, 0 } } };

            if (::poll (descriptors.data(), descriptors.size(), timeout) < 0)
            {
                if (errno == EINTR)
                    continue;

                throw std::runtime_error (std::string ("poll: ") + std::strerror (errno));
            }

            if (descriptors[1].revents != 0)
            {
                std::uint64_t count = 0;
                const auto drained = ::read (wakeDescriptor, &count, sizeof (count));
                juce::ignoreUnused (drained);
            }

            const auto socketEvents = descriptors[0].revents;

            if ((socketEvents & (POLLIN | POLLHUP | POLLERR)) != 0 && ! receive (frames, buffer))
                return;

            if (! current.empty() && (socketEvents & (POLLOUT | POLLERR)) != 0)
            {
                const auto sent = ::send (socket, current.data() + currentOffset, current.size() - currentOffset,
                                          MSG_NOSIGNAL | MSG_DONTWAIT);

                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                {
                    end (Ending::closed, {});
                    return;
                }

                if (sent > 0)
                {
                    currentOffset += static_cast<size_t> (sent);

                    const std::lock_guard<std::mutex> lock (stateLock);
                    unsentBytes -= static_cast<size_t> (sent);
                    lastProgress = std::chrono::steady_clock::now();
                }

                if (currentOffset == current.size())
                {
                    current.clear();
                    currentOffset = 0;
                }
            }
        }
    }

    // One read, and the frames it completes; false once the connection has ended.
    bool receive (webview::FrameReader& frames, std::vector<char>& buffer)
    {
        const auto got = ::recv (socket, buffer.data(), buffer.size(), MSG_DONTWAIT);

        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;

        if (got <= 0)
        {
            end (Ending::closed, {});
            return false;
        }

        frames.append (buffer.data(), static_cast<size_t> (got));
        bool anyFrame = false;

        while (auto frame = frames.next())
        {
            const std::lock_guard<std::mutex> lock (stateLock);
            unhandledBytes += frame->body.size() + frameOverheadBytes;

            if (unhandledBytes > maximumUnhandledBytes)
            {
                endLocked (Ending::misbehaved, "the web view helper sent more than the host could take in");
                return false;
            }

            incoming.push_back (std::move (*frame));
            anyFrame = true;
        }

        if (anyFrame)
            owner.triggerAsyncUpdate();

        if (frames.isBroken())
        {
            end (Ending::misbehaved, "the web view helper sent a malformed or oversized frame");
            return false;
        }

        return true;
    }

    void end (Ending how, std::string reason)
    {
        const std::lock_guard<std::mutex> lock (stateLock);
        endLocked (how, std::move (reason));
    }

    void endLocked (Ending how, std::string reason)
    {
        if (ending != Ending::none)
            return;

        ending = how;
        endingReason = std::move (reason);

        // What it sent last is of no interest any more, and may be a lot.
        if (how == Ending::misbehaved)
            incoming.clear();

        if (how != Ending::closed && processId > 0)
            ::kill (processId, SIGKILL);

        wake();
        owner.triggerAsyncUpdate();
    }

    void wake()
    {
        if (wakeDescriptor < 0)
            return;

        const std::uint64_t one = 1;
        const auto written = ::write (wakeDescriptor, &one, sizeof (one));
        juce::ignoreUnused (written);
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

            if (result == processId)
            {
                exitStatus = status;
                break;
            }

            // ECHILD: someone else reaped it (a host that ignores SIGCHLD).
            if (result < 0 && errno != EINTR)
                break;

            if (juce::Time::getMillisecondCounter() >= giveUp)
            {
                ::kill (processId, SIGKILL);
                while (::waitpid (processId, &status, 0) < 0 && errno == EINTR) {}
                exitStatus = status;
                break;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        processId = -1;
    }

    //==============================================================================
    juce::AsyncUpdater& owner;
    const int hangTimeoutMilliseconds;
    pid_t processId = -1;
    std::optional<int> exitStatus;
    int socket = -1;
    int wakeDescriptor = -1;
    std::thread ioThread;

    std::mutex stateLock;
    std::deque<webview::Frame> incoming;                    // guarded by stateLock
    size_t unhandledBytes = 0;                              // guarded by stateLock
    std::deque<std::string> outbox;                         // guarded by stateLock
    size_t unsentBytes = 0;                                 // guarded by stateLock, with the frame being written
    std::chrono::steady_clock::time_point lastProgress;     // guarded by stateLock
    Ending ending = Ending::none;                            // guarded by stateLock
    std::string endingReason;                               // guarded by stateLock
    bool stopRequested = false;                             // guarded by stateLock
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

    if (! startEngine())
        return;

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

bool WebView::startEngine()
{
    helper = std::make_unique<HelperProcess> (static_cast<juce::AsyncUpdater&> (*this), options.hangTimeoutMilliseconds);

    if (! helper->start (findHelperExecutable(), failure))
    {
        helper.reset();
        return false;
    }

    live = true;
    readyReceived = false;
    failure.clear();

    const Value helperOptions { { "debug", options.enableDebugMode },
                                { "transparent", options.transparentBackground },
                                { "userAgent", options.customUserAgent },
                                { "background", toCSSColour (options.backgroundColour) } };
    send (webview::makeFrame (webview::MessageType::options, toJSON (helperOptions)));

    // A restarted engine gets what the old one had.
    for (const auto& binding : bindings)
        send (webview::makeFrame (webview::MessageType::bind, binding.first));

    return true;
}

void WebView::restartEngine (const std::string& reason)
{
    ++restarts;
    logLines ({ "webview engine restarted", reason });

    const auto url = webview::isPageOriginURL (currentURL) ? currentURL : getHomeURL();
    helper.reset();
    live = false;
    embedded = false;
    windowHandle = 0;
    loadState = LoadState::none;

    const auto stillAlive = alive;

    if (! failUnansweredScripts ("the engine was restarted"))
        return;

    callListeners ([this, &reason] (Listener& l) { l.webViewEngineRestarted (*this, reason); });

    if (! *stillAlive)
        return;

    if (! startEngine())
    {
        // Nothing runs now: the view goes on without an engine, as after any loss.
        const auto why = failure;
        live = true;
        engineLost (why);
        return;
    }

    if (options.fetchResource != nullptr)
        navigate (url);
}

void WebView::logLines (std::initializer_list<std::string> lines)
{
    if (options.log == nullptr)
        return;

    try
    {
        for (const auto& line : lines)
            options.log (line);
    }
    catch (...)
    {
        // A log that cannot be written must not take the view with it.
    }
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
    if (webview::getHelperForTests != nullptr)
    {
        const auto forTests = webview::getHelperForTests();

        if (forTests != juce::File())
            return forTests;
    }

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
bool WebView::send (std::string frame)
{
    // Never waits: a helper that cannot take the frame is reported through handleAsyncUpdate.
    return helper != nullptr && helper->send (std::move (frame));
}

void WebView::handleAsyncUpdate()
{
    if (helper == nullptr)
        return;

    auto ending = HelperProcess::Ending::none;
    std::string reason;
    auto frames = helper->takeFrames (ending, reason);
    const auto stillAlive = alive;

    for (auto& frame : frames)
    {
        handleFrame (static_cast<int> (frame.type), frame.body);

        // A native function may have deleted this view.
        if (! *stillAlive || ! live)
            return;
    }

    if (ending == HelperProcess::Ending::none)
        return;

    if (ending == HelperProcess::Ending::hung && restarts < maximumRestarts)
    {
        restartEngine (reason);
        return;
    }

    helper->stop();

    // The helper's own last word says most; then what the connection saw; then how it exited.
    if (! failure.empty())
        reason = failure;
    else if (reason.empty())
        reason = helper->getExitStatus().has_value() ? describeExit (*helper->getExitStatus()) : "the web view helper ended";

    // One that had shown its window and then ended (killed, crashed, its web process gone) is
    // started again as a hung one is; one that never got that far would only fail again.
    if (ending == HelperProcess::Ending::closed && readyReceived && restarts < maximumRestarts)
    {
        restartEngine (reason);
        return;
    }

    engineLost (reason);
}

void WebView::handleFrame (int type, const std::string& body)
{
    using webview::MessageType;
    std::string_view rest (body);

    switch (static_cast<MessageType> (type))
    {
        case MessageType::ready:
            // Once per helper: a second notice would move the editor to a window of the
            // helper's choosing.
            if (readyReceived)
                break;

            if (const auto id = webview::takeNumber<std::uint64_t> (rest); id && *id != 0)
            {
                readyReceived = true;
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

        case MessageType::notice:
            logLines ({ body });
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
    catch (const JSONParseError& e)
    {
        // Valid but too deep to take in: the caller still learns why, when it can be named.
        CallHeaderReader header;

        if (Value::sax_parse (text.begin(), text.end(), &header) && header.id != 0 && bindings.count (header.fn) != 0)
        {
            const auto slot = "window._fnBindings[" + std::to_string (header.id) + "]";
            evaluateJavascript (slot + ".reject(new Error(" + quoteForScript (e.what()) + ")); delete " + slot + ";");
        }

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
    {
        loadState = LoadState::loaded;
        pageEverLoaded = pageEverLoaded || webview::isPageOriginURL (currentURL);
    }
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

    // Before any page showed, this is how the creation failed (no display, no WebKitGTK, a web
    // process that cannot start); the log says so in the same words as a failed construction.
    logLines ({ pageEverLoaded ? "webview engine lost" : "webview creation failed", reason });

    if (failUnansweredScripts ("no live engine"))
        callListeners ([this, &reason] (Listener& l) { l.webViewEngineLost (*this, reason); });
}

bool WebView::failUnansweredScripts (const std::string& error)
{
    const auto stillAlive = alive;
    const auto unanswered = std::exchange (completions, {});

    for (const auto& completion : unanswered)
    {
        completion.second (error, Value());

        // A handler may have deleted this view.
        if (! *stillAlive)
            return false;
    }

    return true;
}

} // namespace velmora
