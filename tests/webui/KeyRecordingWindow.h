#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace velmora::test
{
//==============================================================================
/** A top-level window as a host has one: it holds one child filling it (less a margin) and
    records every key that reaches it. */
class KeyRecordingWindow : public juce::Component,
                           private juce::KeyListener
{
public:
    KeyRecordingWindow (juce::Component& contentToShow, juce::Rectangle<int> bounds, int marginToUse = 0)
        : content (contentToShow), margin (marginToUse)
    {
        addAndMakeVisible (content);
        addKeyListener (this);
        setBounds (bounds);
        addToDesktop (0);
        setVisible (true);
    }

    ~KeyRecordingWindow() override      { removeKeyListener (this); }

    void resized() override             { content.setBounds (getLocalBounds().reduced (margin)); }

    unsigned long getWindowId() const   { return reinterpret_cast<unsigned long> (getWindowHandle()); }

    juce::Array<juce::KeyPress> keys;

private:
    bool keyPressed (const juce::KeyPress& key, juce::Component*) override
    {
        keys.add (key);
        return true;
    }

    juce::Component& content;
    int margin;
};

} // namespace velmora::test
