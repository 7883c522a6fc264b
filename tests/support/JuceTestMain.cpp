#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

// Every test runs with a JUCE message manager on the main thread, so timers, async updaters and
// properties files behave as they do in a host.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
