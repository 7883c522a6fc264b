#pragma once

#include <juce_events/juce_events.h>

#include <functional>

//==============================================================================
/** Runs a function once on the message thread, about the given number of milliseconds from now.
    Needs a running message loop; a call still waiting when the loop ends never runs. Any thread. */
void callDelayed (std::function<void()> function, int milliseconds);

/** Packs a dotted version ("1.0.8") into one number, eight bits per part, most significant part
    first: "1.0.8" is 0x10008. Parts are trimmed, empty parts are skipped, and a longer version
    wraps in 32 bits. Any thread. */
juce::uint32 versionStringToInt (const juce::String& version);
