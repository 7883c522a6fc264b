// The X headers and JUCE's X11 layer: included first, before any other JUCE header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "webui/TextScaleFactor.h"

namespace velmora
{
namespace
{
constexpr double normalDpi = 96.0;

std::optional<double> readPositiveNumber (juce::String text)
{
    text = text.trim();

    if (text.isEmpty() || ! text.containsOnly ("0123456789."))
        return std::nullopt;

    const auto number = text.getDoubleValue();
    return number > 0.0 ? std::optional<double> (number) : std::nullopt;
}

// Over a connection of its own: a round trip on JUCE's would take events off it that JUCE then
// sees only when more arrive.
std::string readResourceManager()
{
    auto* x = juce::X11Symbols::getInstance();
    auto* display = x->xOpenDisplay (nullptr);

    if (display == nullptr)
        return {};

    std::string text;
    const auto property = x->xInternAtom (display, "RESOURCE_MANAGER", True);

    if (property != None)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;

        if (x->xGetWindowProperty (display, x->xRootWindow (display, x->xDefaultScreen (display)), property, 0, 1 << 16,
                                   False, XA_STRING, &type, &format, &count, &remaining, &data) == Success
            && data != nullptr)
        {
            if (type == XA_STRING && format == 8)
                text.assign (reinterpret_cast<const char*> (data), count);

            x->xFree (data);
        }
    }

    x->xCloseDisplay (display);
    return text;
}
} // namespace

std::optional<double> findXftDpi (std::string_view resources)
{
    constexpr std::string_view name ("Xft.dpi");

    while (! resources.empty())
    {
        const auto end = resources.find ('\n');
        auto line = resources.substr (0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr (end + 1);

        while (! line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix (1);

        if (line.substr (0, name.size()) != name)
            continue;

        line.remove_prefix (name.size());

        while (! line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix (1);

        if (line.empty() || line.front() != ':')
            continue;

        line.remove_prefix (1);
        return readPositiveNumber (juce::String (std::string (line)));
    }

    return std::nullopt;
}

float readTextScaleFactor()
{
    // Outside text: a factor beyond any real screen's would only overflow the window sizes.
    const auto plausible = [] (double factor) { return static_cast<float> (juce::jlimit (0.5, 4.0, factor)); };

    if (const auto gdkScale = readPositiveNumber (juce::SystemStats::getEnvironmentVariable ("GDK_SCALE", {})))
        return plausible (*gdkScale);

    if (const auto dpi = findXftDpi (readResourceManager()))
    {
        // JUCE scales its windows by whole steps of 96 dpi; only what is left over is text size.
        const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        const auto windowScale = display != nullptr && display->scale > 0.0 ? display->scale : 1.0;
        return plausible (*dpi / normalDpi / windowScale);
    }

    return 1.0f;
}

} // namespace velmora
