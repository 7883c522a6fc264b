#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <vector>

namespace velmora
{
//==============================================================================
/** Where a window's inner area goes so that the whole window, frame included, lies on one
    display's user area: the saved position, moved onto the display the window overlaps most;
    centred on the primary display when nothing was saved or the window would lie off every
    display (one since removed, say). Positions are those of the inner area, as the standalone
    window saves them. */
juce::Point<int> chooseWindowPosition (std::optional<juce::Point<int>> saved, juce::Point<int> innerSize,
                                       juce::BorderSize<int> frame, const std::vector<juce::Rectangle<int>>& userAreas,
                                       juce::Rectangle<int> primaryArea);

//==============================================================================
/**
    Puts a window with a native title bar where chooseWindowPosition says, once the window
    manager has framed it.

    The standalone window asks for its saved position before it has a frame, and a window manager
    puts the frame's corner there: the inner area, whose position is what gets saved, would land
    one title bar lower at every start. The frame's size is known only after the window manager
    has framed the window, so this waits for it; without a frame there is nothing to correct.
    Everything here runs on the message thread.
*/
class FramedWindowPlacement : private juce::Timer
{
public:
    /** Starts watching the window (not owned; it may go first). UI. */
    FramedWindowPlacement (juce::Component& window, std::optional<juce::Point<int>> saved);
    ~FramedWindowPlacement() override;

private:
    void timerCallback() override;

    juce::Component::SafePointer<juce::Component> window;
    std::optional<juce::Point<int>> saved;
    int ticks = 0;
    int framedTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FramedWindowPlacement)
};

} // namespace velmora
