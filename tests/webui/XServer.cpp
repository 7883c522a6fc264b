/*
 * Lets tests look at and act on the X server from outside JUCE: read pixels, move the focus,
 * click, and find or count a process's windows. Each function that talks to the server opens its
 * own connection and closes it on return, so no connection is shared between calls. Opening one
 * also installs the tolerant error handler, which belongs to the whole process and stays after the
 * connection closes. Where no connection can be opened, functions return an empty or zero result,
 * or do nothing.
 */
#include "webui/XServer.h"

// After JUCE: the X headers' macros (None, Bool, KeyPress...) must not reach other headers.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <memory>

namespace velmora::test
{
namespace
{
// unique_ptr skips its deleter for a null pointer, so a failed XOpenDisplay needs no check here.
struct DisplayCloser
{
    void operator() (Display* display) const    { XCloseDisplay (display); }
};

using DisplayPointer = std::unique_ptr<Display, DisplayCloser>;

// Windows may go away between two requests; Xlib's own handler would end the process then.
DisplayPointer openDisplay()
{
    tolerateXErrors();
    return DisplayPointer (XOpenDisplay (nullptr));
}

std::optional<long> readCardinal (Display* display, Window window, const char* propertyName)
{
    // True asks for an existing atom only. If no client has ever named the property, the result is
    // None and no window can have it.
    const auto property = XInternAtom (display, propertyName, True);

    if (property == None)
        return std::nullopt;

    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<long> value;

    if (XGetWindowProperty (display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success
        && data != nullptr)
    {
        // Xlib hands over 32-bit items as an array of C longs, even where a long has 64 bits,
        // hence the cast to long. A window without the property gives Success with type None and
        // is turned away here.
        if (type == XA_CARDINAL && format == 32 && count == 1)
            value = *reinterpret_cast<long*> (data);

        XFree (data);
    }

    return value;
}
/** A text property in any encoding JUCE writes (STRING or UTF8_STRING). */
juce::String readText (Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    juce::String text;

    // The length counts 32-bit units, so at most 4096 bytes are read and a longer text is cut
    // there.
    if (XGetWindowProperty (display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &remaining, &data) == Success
        && data != nullptr)
    {
        if (format == 8)
            text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (count));

        XFree (data);
    }

    return text;
}
} // namespace

juce::Image readScreenArea (juce::Rectangle<int> area)
{
    const auto display = openDisplay();

    if (display == nullptr || area.isEmpty())
        return {};

    // The area must lie within the root window. Otherwise the server reports an error, which the
    // handler ignores, and the image comes back null.
    auto* image = XGetImage (display.get(), DefaultRootWindow (display.get()), area.getX(), area.getY(),
                             static_cast<unsigned int> (area.getWidth()), static_cast<unsigned int> (area.getHeight()),
                             AllPlanes, ZPixmap);

    if (image == nullptr)
        return {};

    // Shifts the mask down to its lowest set bit and scales the value to 0-255. For a mask of
    // 0xf800 the shift is 11 and the mask becomes 0x1f, so 31 gives 255 and 16 gives 131. An empty
    // mask gives 0 without dividing by zero.
    const auto channel = [] (unsigned long pixel, unsigned long mask)
    {
        int shift = 0;

        while (mask != 0 && (mask & 1u) == 0)
        {
            mask >>= 1;
            ++shift;
        }

        return static_cast<juce::uint8> (((pixel >> shift) & mask) * 255u / (mask != 0 ? mask : 1u));
    };

    juce::Image shot (juce::Image::RGB, area.getWidth(), area.getHeight(), false);

    for (int y = 0; y < area.getHeight(); ++y)
    {
        for (int x = 0; x < area.getWidth(); ++x)
        {
            const auto pixel = XGetPixel (image, x, y);
            shot.setPixelAt (x, y, juce::Colour (channel (pixel, image->red_mask), channel (pixel, image->green_mask),
                                                 channel (pixel, image->blue_mask)));
        }
    }

    XDestroyImage (image);
    return shot;
}

juce::Colour readScreenPixel (juce::Point<int> position)
{
    const auto shot = readScreenArea ({ position.x, position.y, 1, 1 });
    // A pixel that can't be read comes back as transparent black, which differs from a real black
    // pixel in its alpha.
    return shot.isValid() ? shot.getPixelAt (0, 0) : juce::Colour();
}

int colourDistance (juce::Colour a, juce::Colour b)
{
    // Ranges from 0 for equal colours to 765 between black and white; alpha doesn't count.
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue());
}

void tolerateXErrors()
{
    // Covers errors the server reports for a request. A lost connection goes to Xlib's separate
    // I/O error handler and still ends the process.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
}

unsigned long getInputFocus()
{
    const auto display = openDisplay();

    if (display == nullptr)
        return 0;

    Window focus = None;
    int revertTo = 0;
    XGetInputFocus (display.get(), &focus, &revertTo);
    return focus;
}

void setInputFocus (unsigned long window)
{
    if (const auto display = openDisplay())
    {
        XSetInputFocus (display.get(), window, RevertToParent, CurrentTime);
        // Waits until the server has handled the request, so a following getInputFocus, which uses
        // another connection, sees the new focus.
        XSync (display.get(), False);
    }
}

std::optional<unsigned long> findTopLevelWindow (int processId, const juce::String& title)
{
    const auto display = openDisplay();

    if (display == nullptr)
        return std::nullopt;

    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    std::optional<unsigned long> found;

    if (XQueryTree (display.get(), DefaultRootWindow (display.get()), &root, &parent, &children, &count) == 0)
        return std::nullopt;

    // Looks at direct children of the root, so a window that a window manager has put inside its
    // own frame isn't found. The server lists them from the bottom of the stack up, so the lowest
    // match wins. A window without a process id compares unequal.
    for (unsigned int i = 0; i < count && ! found; ++i)
        if (readCardinal (display.get(), children[i], "_NET_WM_PID") == processId
            && readText (display.get(), children[i], XA_WM_NAME) == title)
            found = children[i];

    if (children != nullptr)
        XFree (children);

    return found;
}

juce::Rectangle<int> getScreenBounds (unsigned long window)
{
    const auto display = openDisplay();
    XWindowAttributes attributes {};

    if (display == nullptr || XGetWindowAttributes (display.get(), window, &attributes) == 0)
        return {};

    int x = 0, y = 0;
    Window child = None;
    // The x and y in the attributes are relative to the parent window, so the window's own origin
    // is translated to the root's coordinates instead.
    XTranslateCoordinates (display.get(), window, DefaultRootWindow (display.get()), 0, 0, &x, &y, &child);
    return { x, y, attributes.width, attributes.height };
}

void clickAt (juce::Point<int> position)
{
    if (const auto display = openDisplay())
    {
        // The order matters: the button events carry no position and go to wherever the pointer is
        // by then. A screen of -1 means the one the pointer is on.
        XTestFakeMotionEvent (display.get(), -1, position.x, position.y, CurrentTime);
        XTestFakeButtonEvent (display.get(), 1, True, CurrentTime);
        XTestFakeButtonEvent (display.get(), 1, False, CurrentTime);
        XSync (display.get(), False);
    }
}

int countMappedTopLevelWindows (int processId)
{
    const auto display = openDisplay();

    if (display == nullptr)
        return 0;

    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    int mapped = 0;

    if (XQueryTree (display.get(), DefaultRootWindow (display.get()), &root, &parent, &children, &count) == 0)
        return 0;

    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes {};

        // A window that goes away after the tree was read fails one of these requests and isn't
        // counted.
        if (readCardinal (display.get(), children[i], "_NET_WM_PID") == processId
            && XGetWindowAttributes (display.get(), children[i], &attributes) != 0 && attributes.map_state != IsUnmapped)
            ++mapped;
    }

    if (children != nullptr)
        XFree (children);

    return mapped;
}

} // namespace velmora::test
