#include "webui/WindowPlacement.h"

namespace velmora
{
namespace
{
// Far beyond any desktop, and far enough inside an int that a window's edges cannot overflow.
constexpr int farAway = 1 << 24;

constexpr int tickMilliseconds = 20;

// A window manager frames a new window within a few hundred milliseconds; one that has not after
// five seconds draws no frame.
constexpr int ticksToWaitForAFrame = 5000 / tickMilliseconds;

// Once framed, the window manager may still report the position it chose a little later.
constexpr int ticksToSettle = 500 / tickMilliseconds;

/** The outer rectangle moved onto the area; its top-left corner first when it does not fit. */
juce::Rectangle<int> fitInto (juce::Rectangle<int> outer, juce::Rectangle<int> area)
{
    return outer.withPosition (juce::jlimit (area.getX(), juce::jmax (area.getX(), area.getRight() - outer.getWidth()), outer.getX()),
                               juce::jlimit (area.getY(), juce::jmax (area.getY(), area.getBottom() - outer.getHeight()), outer.getY()));
}
} // namespace

juce::Point<int> chooseWindowPosition (std::optional<juce::Point<int>> saved, juce::Point<int> innerSize,
                                       juce::BorderSize<int> frame, const std::vector<juce::Rectangle<int>>& userAreas,
                                       juce::Rectangle<int> primaryArea)
{
    const auto withFrame = [&] (juce::Point<int> innerPosition)
    {
        return frame.addedTo (juce::Rectangle<int> (innerPosition.x, innerPosition.y, innerSize.x, innerSize.y));
    };

    const auto innerOf = [&] (juce::Rectangle<int> outer)
    {
        return outer.getPosition() + juce::Point<int> (frame.getLeft(), frame.getTop());
    };

    if (saved.has_value())
    {
        const auto outer = withFrame ({ juce::jlimit (-farAway, farAway, saved->x), juce::jlimit (-farAway, farAway, saved->y) });
        std::optional<juce::Rectangle<int>> bestArea;
        juce::int64 bestOverlap = 0;

        for (const auto& area : userAreas)
        {
            const auto overlap = outer.getIntersection (area);
            const auto overlapSize = static_cast<juce::int64> (overlap.getWidth()) * overlap.getHeight();

            if (overlapSize > bestOverlap)
            {
                bestArea = area;
                bestOverlap = overlapSize;
            }
        }

        if (bestArea.has_value())
            return innerOf (fitInto (outer, *bestArea));
    }

    return innerOf (fitInto (withFrame ({}).withCentre (primaryArea.getCentre()), primaryArea));
}

//==============================================================================
FramedWindowPlacement::FramedWindowPlacement (juce::Component& windowToPlace, std::optional<juce::Point<int>> savedPosition)
    : window (&windowToPlace),
      saved (savedPosition)
{
    startTimer (tickMilliseconds);
}

FramedWindowPlacement::~FramedWindowPlacement() = default;

void FramedWindowPlacement::timerCallback()
{
    auto* peer = window != nullptr ? window->getPeer() : nullptr;

    if (peer == nullptr || ++ticks > ticksToWaitForAFrame || framedTicks >= ticksToSettle)
    {
        stopTimer();
        return;
    }

    const auto frame = peer->getFrameSizeIfPresent();

    if (! window->isShowing() || ! frame || (frame->getTopAndBottom() == 0 && frame->getLeftAndRight() == 0))
        return;

    ++framedTicks;

    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* primary = displays.getPrimaryDisplay();

    if (primary == nullptr)
        return;

    std::vector<juce::Rectangle<int>> userAreas;

    for (const auto& display : displays.displays)
        userAreas.push_back (display.userArea);

    // Now that the window has its frame, the peer takes the frame into account when it moves.
    const auto target = chooseWindowPosition (saved, { window->getWidth(), window->getHeight() }, *frame, userAreas,
                                              primary->userArea);

    if (window->getPosition() != target)
        window->setTopLeftPosition (target);
}

} // namespace velmora
