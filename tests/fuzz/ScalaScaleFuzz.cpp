/*
 * Parses each input as scale text, passes over what the parser rejects with its own error, and
 * checks the numbers of whatever it accepts, from the tones to a fresh manager's note offsets.
 */
#include "FuzzSupport.h"

#include "sampler/TuningManager.h"

#include <cmath>

// Scala scale files, and the tuning table and note offsets a scale becomes.
extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    velmora::fuzz::initialiseEnvironment();
    velmora::fuzz::tearDownAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    using namespace sampler2;

    std::optional<TuningState> state;

    try
    {
        // The explicit size keeps zero bytes inside the input. Only ParseError is caught below, so
        // another exception type ends the run.
        state = TuningState::fromScalaText (std::string (reinterpret_cast<const char*> (data), size), "fuzz");
    }
    catch (const ScalaScale::ParseError&)
    {
        return 0;
    }

    const auto& table = state->tuning;
    const auto& scale = table.getScale();
    FUZZ_CHECK (scale.getNumTones() > 0);

    for (const auto& tone : scale.tones)
        FUZZ_CHECK (std::isfinite (tone.cents));

    // Looser than the tones' check: an infinite entry passes, only NaN fails.
    for (int i = 0; i < TuningTable::numEntries; ++i)
        FUZZ_CHECK (! std::isnan (table.getLogScaledFrequency (i)));

    // The audio thread asks for any note, bent or not.
    TuningManager manager { juce::File() };
    manager.adoptState (std::make_shared<const TuningState> (*state));
    manager.setMode (TuningManager::scaleFile);

    // Reaches far outside MIDI's 0 to 127, and 60.5 falls between two keys.
    for (const auto note : { -1.0e9, -300.0, -256.0, 0.0, 60.0, 60.5, 127.0, 255.0, 1.0e9 })
        FUZZ_CHECK (! std::isnan (manager.getNoteOffset (note, 1)));

    return 0;
}
