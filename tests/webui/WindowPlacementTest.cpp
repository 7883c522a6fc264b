/*
 * Runs a table of saved positions, window frames and display layouts through chooseWindowPosition,
 * for a window of 800 by 646. The cases cover positions that are kept, shifted just enough to fit,
 * moved to the display holding most of the window, or replaced by a centred one.
 */
#include "webui/WindowPlacement.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
TEST (WindowPlacement, KeepsTheWholeFramedWindowOnADisplay)
{
    // A title bar of 20 pixels and a border of 1, as a window manager draws them.
    const juce::BorderSize<int> frame (20, 1, 1, 1);
    const juce::Rectangle<int> primary (0, 0, 1280, 1024);
    const juce::Rectangle<int> right (1280, 0, 1920, 1080);

    struct Case
    {
        const char* what;
        std::optional<juce::Point<int>> saved;
        juce::BorderSize<int> frame;
        std::vector<juce::Rectangle<int>> displays;
        // The position of the content, not of the frame: with a title bar of 20 and a border of 1,
        // the top left corner of a display gives (1, 20).
        juce::Point<int> expected;
    };

    // Centring without a frame gives (1280 - 800) / 2 = 240 and (1024 - 646) / 2 = 189. With the
    // frame the height is 667, which leaves 357; half of that, rounded up to 179, plus the title
    // bar gives 199. At x = 1000, 280 columns lie on the first display and 520 on the second,
    // hence 1281.
    const Case cases[] = {
        { "where it was closed", juce::Point<int> (120, 140), frame, { primary }, { 120, 140 } },
        { "without a frame", juce::Point<int> (0, 0), {}, { primary }, { 0, 0 } },
        { "on the second display", juce::Point<int> (1500, 300), frame, { primary, right }, { 1500, 300 } },
        { "title bar above the top", juce::Point<int> (100, 0), frame, { primary }, { 100, 20 } },
        { "border left of the edge", juce::Point<int> (0, 100), frame, { primary }, { 1, 100 } },
        { "keyboard below the bottom", juce::Point<int> (100, 500), frame, { primary }, { 100, 1024 - 1 - 646 } },
        { "mostly on the second display", juce::Point<int> (1000, 100), frame, { primary, right }, { 1281, 100 } },
        { "on a display since removed", juce::Point<int> (1500, 300), frame, { primary }, { 240, 199 } },
        { "above every display", juce::Point<int> (100, -2000), frame, { primary }, { 240, 199 } },
        { "far beyond any display", juce::Point<int> (INT_MAX, INT_MIN), frame, { primary }, { 240, 199 } },
        { "never saved", std::nullopt, frame, { primary }, { 240, 199 } },
        { "never saved, without a frame", std::nullopt, {}, { primary }, { 240, 189 } },
        { "larger than the display", juce::Point<int> (50, 50), frame, { { 0, 0, 640, 480 } }, { 1, 20 } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmora::chooseWindowPosition (c.saved, { 800, 646 }, c.frame, c.displays, primary).toString(),
                   c.expected.toString()) << c.what;
}

} // namespace
