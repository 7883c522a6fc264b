#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

// As benchmark_main, but with a JUCE message manager: processors start parameter timers.
int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;

    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
