#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace velmora::test
{
/** A screenshot of part of the screen, as the X server shows it; an invalid image when there is
    no display or the area is off the screen. */
juce::Image readScreenArea (juce::Rectangle<int> area);

/** One pixel of the screen: a screenshot of that point. */
juce::Colour readScreenPixel (juce::Point<int> position);

/** The sum of the differences of the red, green and blue parts. */
int colourDistance (juce::Colour a, juce::Colour b);

/** Makes X errors harmless in this process, as JUCE does only in a standalone program (a plug-in
    leaves the handler to its host). Xlib's own handler ends the process, and JUCE causes errors
    of its own on a server without a window manager. */
void tolerateXErrors();

/** The window that has the keyboard focus, and moving the focus to a window. */
unsigned long getInputFocus();
void setInputFocus (unsigned long window);

/** The top-level window of a process (by its _NET_WM_PID) that has this title, if any. */
std::optional<unsigned long> findTopLevelWindow (int processId, const juce::String& title);

/** A window's area on the screen. */
juce::Rectangle<int> getScreenBounds (unsigned long window);

/** Moves the pointer to a point of the screen and clicks the left button there, through the X
    server as a user's mouse would. */
void clickAt (juce::Point<int> position);

/** JUCE's own connection to the X server, a Display*: the one a plug-in's windows use. */
void* getJuceDisplay();

/** How many top-level windows of a process (by its _NET_WM_PID) are mapped. */
int countMappedTopLevelWindows (int processId);

} // namespace velmora::test
