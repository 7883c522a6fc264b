#pragma once

#include <juce_graphics/juce_graphics.h>

namespace velmora::test
{
/** A screenshot of part of the screen, as the X server shows it; an invalid image when there is
    no display or the area is off the screen. */
juce::Image readScreenArea (juce::Rectangle<int> area);

/** One pixel of the screen: a screenshot of that point. */
juce::Colour readScreenPixel (juce::Point<int> position);

/** The sum of the differences of the red, green and blue parts. */
int colourDistance (juce::Colour a, juce::Colour b);

} // namespace velmora::test
