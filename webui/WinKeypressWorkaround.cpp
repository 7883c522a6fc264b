// The X headers and JUCE's X11 layer: included first, before any other JUCE header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "webui/WinKeypressWorkaround.h"

#include <atomic>

#include <X11/XF86keysym.h>

#include <cstring>
#include <utility>

namespace
{
constexpr int focusReturnMilliseconds = 30;

// X's own names, which JUCE's headers take away because they clash with juce::KeyPress.
constexpr int keyPressEvent = 2;
constexpr int keyReleaseEvent = 3;

constexpr unsigned int modifierMasks = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// The page's names of keys that are not characters, as the web platform spells them (and a few
// older spellings that some engines still report).
const std::pair<const char*, unsigned long> namedKeys[] = {
    { "Enter", XK_Return },             { "Tab", XK_Tab },                  { "Backspace", XK_BackSpace },
    { "Escape", XK_Escape },            { "Esc", XK_Escape },               { "Delete", XK_Delete },
    { "Del", XK_Delete },               { "Insert", XK_Insert },            { "Home", XK_Home },
    { "End", XK_End },                  { "PageUp", XK_Page_Up },           { "PageDown", XK_Page_Down },
    { "ArrowUp", XK_Up },               { "ArrowDown", XK_Down },           { "ArrowLeft", XK_Left },
    { "ArrowRight", XK_Right },         { "Up", XK_Up },                    { "Down", XK_Down },
    { "Left", XK_Left },                { "Right", XK_Right },              { "Spacebar", XK_space },
    { "Shift", XK_Shift_L },            { "Control", XK_Control_L },        { "Alt", XK_Alt_L },
    { "AltGraph", XK_ISO_Level3_Shift },{ "Meta", XK_Super_L },             { "OS", XK_Super_L },
    { "Super", XK_Super_L },            { "Hyper", XK_Hyper_L },            { "CapsLock", XK_Caps_Lock },
    { "NumLock", XK_Num_Lock },         { "ScrollLock", XK_Scroll_Lock },   { "Pause", XK_Pause },
    { "PrintScreen", XK_Print },        { "ContextMenu", XK_Menu },         { "Apps", XK_Menu },
    { "Clear", XK_Clear },              { "Help", XK_Help },                { "Select", XK_Select },
    { "Execute", XK_Execute },          { "Cancel", XK_Cancel },            { "Undo", XK_Undo },
    { "Redo", XK_Redo },                { "Find", XK_Find },
    { "AudioVolumeUp", XF86XK_AudioRaiseVolume },   { "AudioVolumeDown", XF86XK_AudioLowerVolume },
    { "AudioVolumeMute", XF86XK_AudioMute },        { "MediaPlayPause", XF86XK_AudioPlay },
    { "MediaPlay", XF86XK_AudioPlay },              { "MediaPause", XF86XK_AudioPause },
    { "MediaStop", XF86XK_AudioStop },              { "MediaTrackPrevious", XF86XK_AudioPrev },
    { "MediaTrackNext", XF86XK_AudioNext },         { "MediaRecord", XF86XK_AudioRecord },
};

/** While it lives, X errors of this connection's requests are ignored instead of reaching the
    host's handler (some end the program): the focus may go back to a window that has just gone.
    The handler is process-wide, so errors of every other connection still go to the one before. */
class ScopedXErrorTrap
{
public:
    explicit ScopedXErrorTrap (::Display* d) : display (d)
    {
        auto* x = juce::X11Symbols::getInstance();
        x->xSync (display, False);
        trappedDisplay = display;
        previousHandler = x->xSetErrorHandler (ignoreError);
    }

    ~ScopedXErrorTrap()
    {
        auto* x = juce::X11Symbols::getInstance();
        x->xSync (display, False);
        x->xSetErrorHandler (previousHandler.load());
        trappedDisplay = nullptr;
    }

private:
    static int ignoreError (::Display* errorDisplay, XErrorEvent* event)
    {
        if (errorDisplay != trappedDisplay.load())
            if (auto* handler = previousHandler.load())
                return handler (errorDisplay, event);

        return 0;
    }

    ::Display* display;
    static inline std::atomic<::Display*> trappedDisplay { nullptr };
    static inline std::atomic<XErrorHandler> previousHandler { nullptr };

    JUCE_DECLARE_NON_COPYABLE (ScopedXErrorTrap)
};

bool hasProperty (::Display* display, ::Window window, Atom property)
{
    auto* x = juce::X11Symbols::getInstance();
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;

    const auto result = x->xGetWindowProperty (display, window, property, 0, 0, False, AnyPropertyType,
                                               &type, &format, &count, &remaining, &data);

    if (data != nullptr)
        x->xFree (data);

    return result == Success && type != None;
}

/** The application window that contains this one: the highest ancestor that the window manager
    manages (it carries WM_STATE), else the child of the root (no window manager runs). A
    plug-in's window is a child of the host's, so this is the host's window. */
::Window findTopLevelWindow (::Display* display, ::Window window)
{
    auto* x = juce::X11Symbols::getInstance();
    const auto wmState = x->xInternAtom (display, "WM_STATE", True);
    ::Window managed = None, current = window;

    for (;;)
    {
        ::Window root = None, parent = None;
        ::Window* children = nullptr;
        unsigned int count = 0;

        if (x->xQueryTree (display, current, &root, &parent, &children, &count) == 0)
            break;

        if (children != nullptr)
            x->xFree (children);

        if (wmState != None && hasProperty (display, current, wmState))
            managed = current;

        if (parent == None || parent == root)
            break;

        current = parent;
    }

    return managed != None ? managed : current;
}
} // namespace

//==============================================================================
class WinKeypressWorkaround::Connection
{
public:
    Connection() : display (juce::X11Symbols::getInstance()->xOpenDisplay (nullptr)) {}

    ~Connection()
    {
        if (display != nullptr)
            juce::X11Symbols::getInstance()->xCloseDisplay (display);
    }

    ::Display* const display;

    JUCE_DECLARE_NON_COPYABLE (Connection)
};

//==============================================================================
WinKeypressWorkaround::WinKeypressWorkaround (velmora::WebView* view, juce::Component* component)
    : webView (view), browserComponent (component)
{
    if (webView != nullptr && webView->hasLiveEngine())
        webView->addKeyListener (this);
}

WinKeypressWorkaround::~WinKeypressWorkaround()
{
    if (webView != nullptr)
        webView->removeKeyListener (this);

    stopTimer();
}

void WinKeypressWorkaround::keyDown (std::string key)   { sendKey (key, true); }
void WinKeypressWorkaround::keyUp (std::string key)     { sendKey (key, false); }

//==============================================================================
unsigned long WinKeypressWorkaround::getKeySymForKey (const std::string& key)
{
    const auto text = juce::String::fromUTF8 (key.data(), static_cast<int> (key.size()));

    if (text.length() == 1)
    {
        const auto c = static_cast<unsigned long> (text[0]);

        // Latin-1 characters are their own key symbols; the rest of Unicode is offset.
        if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff))
            return c;

        return c >= 0x100 && c <= 0x10ffff ? 0x01000000ul + c : 0;
    }

    for (const auto& [name, keySym] : namedKeys)
        if (key == name)
            return keySym;

    // "F1" to "F35".
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9'
        && (key.size() == 2 || (key[2] >= '0' && key[2] <= '9')))
    {
        const auto number = std::stoi (key.substr (1));

        if (number <= 35)
            return XK_F1 + static_cast<unsigned long> (number - 1);
    }

    return 0;
}

void WinKeypressWorkaround::sendKey (const std::string& key, bool isDown)
{
    const auto keySym = getKeySymForKey (key);
    auto* topLevel = browserComponent != nullptr ? browserComponent->getTopLevelComponent() : nullptr;
    auto* peer = topLevel != nullptr ? topLevel->getPeer() : nullptr;

    if (keySym == 0 || peer == nullptr)
        return;

    if (connection == nullptr)
        connection = std::make_unique<Connection>();

    auto* display = connection->display;

    if (display == nullptr)
        return;

    const ScopedXErrorTrap errorTrap (display);
    auto* x = juce::X11Symbols::getInstance();

    // A key that the keyboard layout does not have cannot be sent as a key event.
    const auto keyCode = x->xKeysymToKeycode (display, static_cast<KeySym> (keySym));

    if (keyCode == 0)
        return;

    const auto target = findTopLevelWindow (display, reinterpret_cast<::Window> (peer->getNativeHandle()));

    // The focus goes back to where it was before the first key of a burst, not to the window
    // that an earlier key of the same burst moved it to.
    ::Window focus = None;
    int revertTo = 0;
    x->xGetInputFocus (display, &focus, &revertTo);

    if (focus != target)
        savedFocus.store (focus);

    x->xSetInputFocus (display, target, RevertToParent, CurrentTime);

    // The modifiers held now travel with the key, as they would with a key typed into the window.
    ::Window root = None, child = None;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned int state = 0;
    x->xQueryPointer (display, target, &root, &child, &rootX, &rootY, &windowX, &windowY, &state);

    XEvent event;
    std::memset (&event, 0, sizeof (event));
    event.xkey.type = isDown ? keyPressEvent : keyReleaseEvent;
    event.xkey.display = display;
    event.xkey.window = target;
    event.xkey.root = root;
    event.xkey.subwindow = None;
    event.xkey.time = CurrentTime;
    event.xkey.x = windowX;
    event.xkey.y = windowY;
    event.xkey.x_root = rootX;
    event.xkey.y_root = rootY;
    event.xkey.state = state & modifierMasks;
    event.xkey.keycode = keyCode;
    event.xkey.same_screen = True;

    // Without an event mask the event goes to the program that made the window: the host.
    x->xSendEvent (display, target, False, NoEventMask, &event);

    startTimer (focusReturnMilliseconds);
}

void WinKeypressWorkaround::timerCallback()
{
    stopTimer();

    const auto focus = savedFocus.exchange (0);

    if (focus == None || connection == nullptr || connection->display == nullptr)
        return;

    const ScopedXErrorTrap errorTrap (connection->display);
    juce::X11Symbols::getInstance()->xSetInputFocus (connection->display, static_cast<::Window> (focus), RevertToParent,
                                                     CurrentTime);
}
