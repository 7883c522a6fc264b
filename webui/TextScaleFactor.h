#pragma once

#include <optional>
#include <string_view>

namespace velmora
{
/** How much larger than normal the desktop wants text: GDK_SCALE when it holds a positive
    number (the web view's toolkit scales the page by it, JUCE does not); else the X resource
    Xft.dpi over 96, less the scale that JUCE already applies to its windows; else 1. UI. */
float readTextScaleFactor();

/** The value of "Xft.dpi" in an X resource text (the root window's RESOURCE_MANAGER), when it
    is there and positive. */
std::optional<double> findXftDpi (std::string_view resources);

} // namespace velmora
