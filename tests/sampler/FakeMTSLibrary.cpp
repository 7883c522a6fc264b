// A stand-in for the MTS-ESP library, built as a shared library by the tests: the client
// functions a real library exports, plus controls for the tests. Plain tables and atomics,
// the way the real library shares a master's tuning with its clients.

#include <atomic>
#include <cmath>

#define FAKE_MTS_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{
std::atomic<int> numClients { 0 };
std::atomic<bool> masterPresent { false };
std::atomic<int> lastChannelAsked { -100 };

double tuningTable[128];
double channelTables[16][128];
bool channelInUse[16];

void fillEqualSteps (double* table, int stepsPerOctave, double offsetSemitones)
{
    for (int note = 0; note < 128; ++note)
        table[note] = 440.0 * std::exp2 ((note - 69) / (double) stepsPerOctave + offsetSemitones / 12.0);
}

bool isChannel (char channel) { return channel >= 0 && channel < 16; }
} // namespace

//==============================================================================
FAKE_MTS_EXPORT void MTS_RegisterClient() { ++numClients; }
FAKE_MTS_EXPORT void MTS_DeregisterClient() { --numClients; }
FAKE_MTS_EXPORT bool MTS_HasMaster() { return masterPresent; }
FAKE_MTS_EXPORT const double* MTS_GetTuningTable() { return tuningTable; }

FAKE_MTS_EXPORT const double* MTS_GetMultiChannelTuningTable (char channel)
{
    return isChannel (channel) ? channelTables[(int) channel] : nullptr;
}

FAKE_MTS_EXPORT bool MTS_UseMultiChannelTuning (char channel)
{
    lastChannelAsked = channel;
    return isChannel (channel) && channelInUse[(int) channel];
}

//==============================================================================
/** Equal temperament in every table, no channel tables in use, no master. */
FAKE_MTS_EXPORT void FakeMTS_reset()
{
    masterPresent = false;
    lastChannelAsked = -100;
    fillEqualSteps (tuningTable, 12, 0.0);

    for (int channel = 0; channel < 16; ++channel)
    {
        fillEqualSteps (channelTables[channel], 12, 0.0);
        channelInUse[channel] = false;
    }
}

FAKE_MTS_EXPORT void FakeMTS_setMaster (bool present) { masterPresent = present; }

/** The master's table: equal steps per octave with A4 kept at 440 Hz. */
FAKE_MTS_EXPORT void FakeMTS_setStepsPerOctave (int steps) { fillEqualSteps (tuningTable, steps, 0.0); }

/** A table of its own for one channel (0-15): equal temperament shifted by some semitones. */
FAKE_MTS_EXPORT void FakeMTS_setChannelOffset (int channel, double semitones)
{
    fillEqualSteps (channelTables[channel], 12, semitones);
    channelInUse[channel] = true;
}

FAKE_MTS_EXPORT int FakeMTS_getNumClients() { return numClients; }
FAKE_MTS_EXPORT int FakeMTS_getLastChannelAsked() { return lastChannelAsked; }
