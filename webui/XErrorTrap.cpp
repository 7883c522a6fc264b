// JUCE's X declarations (XWindowSystem, X11Symbols) come with its header only when asked for,
// and only before any other JUCE header has been read.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "webui/XErrorTrap.h"

#include "framework/Resources.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

namespace velmora
{
namespace
{
int instances = 0;                                      // message thread only
std::atomic<::Display*> trappedDisplay { nullptr };     // null while the trap is off
std::atomic<XErrorHandler> previousHandler { nullptr };
std::atomic<int> trappedErrors { 0 };

// Some errors come again and again in normal use (JUCE asks for properties that do not exist):
// each kind is logged the first time only.
bool isFirstOfItsKind (const XErrorEvent& event)
{
    static std::mutex lock;
    static std::set<std::tuple<int, int, int>> seen;

    const std::lock_guard<std::mutex> guard (lock);
    return seen.size() < 64 && seen.emplace (event.error_code, event.request_code, event.minor_code).second;
}

// Runs inside Xlib, on whichever thread reads the connection that had the error.
int handleXError (::Display* display, XErrorEvent* event)
{
    if (display != nullptr && display == trappedDisplay.load())
    {
        trappedErrors.fetch_add (1);

        if (! isFirstOfItsKind (*event))
            return 0;

        char description[128] = {};
        juce::X11Symbols::getInstance()->xGetErrorText (display, event->error_code, description, sizeof (description) - 1);

        Resources::getInstance()->errorLog.logMessage (
            "X error in the editor, ignored (further ones of this kind are not logged): " + juce::String (description)
            + " (request " + juce::String (static_cast<int> (event->request_code)) + "."
            + juce::String (static_cast<int> (event->minor_code)) + ", resource 0x"
            + juce::String::toHexString (static_cast<juce::int64> (event->resourceid)) + ")");
        return 0;
    }

    if (auto* previous = previousHandler.load())
        return previous (display, event);

    return 0;
}
} // namespace

ScopedXErrorTrap::ScopedXErrorTrap()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (instances++ > 0)
        return;

    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return;

    auto* symbols = juce::X11Symbols::getInstance();
    const auto previous = symbols->xSetErrorHandler (handleXError);

    // Still ours from an earlier editor when someone installed a handler over it since.
    if (previous != handleXError)
        previousHandler = previous;

    trappedDisplay = display;
}

ScopedXErrorTrap::~ScopedXErrorTrap()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (--instances > 0)
        return;

    auto* display = trappedDisplay.load();

    if (display == nullptr)
        return;

    auto* symbols = juce::X11Symbols::getInstance();

    {
        // The replies to everything sent so far, errors included, arrive while still trapped.
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        symbols->xSync (display, False);
    }

    trappedDisplay = nullptr;

    // A handler installed over ours since stays; ours then only passes errors on to the one
    // before it.
    const auto current = symbols->xSetErrorHandler (previousHandler.load());

    if (current != handleXError)
        symbols->xSetErrorHandler (current);
}

int ScopedXErrorTrap::getTrappedErrorCount() noexcept
{
    return trappedErrors.load();
}

} // namespace velmora
