/*
 * Picks the pitch a new note glides from, using a set of held keys that lags behind the keyboard.
 * MIDI messages go through the keyboard state, whose callbacks only mark keys as pressed or
 * released and restart a quiet period. The sample clock, advanced by block, ends that period and
 * merges the marks into the held set, which the glide lookup then reads.
 */
#include "sampler/PortamentoManager.h"

#include <cmath>
#include <cstdlib>

namespace sampler2
{
namespace
{
constexpr bool isValidNote (int note) noexcept { return note >= 0 && note < velmora::KeyboardState::numNotes; }
} // namespace

PortamentoManager::PortamentoManager()
{
    setSampleRate (44100.0);
    keyboardState.addListener (this);
}

PortamentoManager::~PortamentoManager()
{
    keyboardState.removeListener (this);
}

//==============================================================================
void PortamentoManager::processMidiMessage (const juce::MidiMessage& message) noexcept
{
    keyboardState.processMidiMessage (message);
}

void PortamentoManager::setSampleRate (double sampleRate) noexcept
{
    // A zero, negative or non-finite rate leaves the previous settle time in place; 44100 Hz gives
    // 5292 samples.
    if (sampleRate > 0.0 && std::isfinite (sampleRate))
        settleTime = (std::int64_t) (sampleRate * settleTimeSeconds);
}

void PortamentoManager::advanceClock (int numSamples) noexcept
{
    clock += juce::jmax (0, numSamples);

    // The comparison is strict: after an event at clock 1000 with a settle time of 5292, the marks
    // are applied once the clock passes 6292.
    if (! applied && clock > lastEventTime + settleTime)
    {
        applyEvents();
        applied = true;
    }
}

void PortamentoManager::noteOn (int note, velmora::KeyboardState::NoteState)
{
    keyEvent (pressedSinceApplied, note);
}

void PortamentoManager::noteOff (int note, velmora::KeyboardState::NoteState)
{
    keyEvent (releasedSinceApplied, note);
}

void PortamentoManager::keyEvent (KeySet& set, int note) noexcept
{
    if (isValidNote (note))
        set[(size_t) note] = true;

    // Each event restarts the wait, even one whose note is out of range and marks no key.
    lastEventTime = clock;
    applied = false;
}

void PortamentoManager::applyEvents() noexcept
{
    // Releases wait one application longer than presses: those of the previous window leave
    // now, this window's presses enter, and this window's releases wait for the next one.
    for (size_t note = 0; note < heldKeys.size(); ++note)
    {
        // Erasing before inserting keeps a key held when it was released in the previous window
        // and pressed again in this one. A key both pressed and released within one window enters
        // now and leaves at the next application.
        if (releasesToApply[note])
            heldKeys[note] = false;

        if (pressedSinceApplied[note])
            heldKeys[note] = true;

        releasesToApply[note] = releasedSinceApplied[note];
        pressedSinceApplied[note] = releasedSinceApplied[note] = false;
    }

    numHeldKeys = 0;

    for (auto held : heldKeys)
        numHeldKeys += held ? 1 : 0;
}

//==============================================================================
bool PortamentoManager::isKeyHeld (int note) const noexcept
{
    return isValidNote (note) && heldKeys[(size_t) note];
}

float PortamentoManager::getGlideSource (int note) const noexcept
{
    if (numHeldKeys == 0)
        return (float) note;

    switch (getPortamentoMode())
    {
        case fromNearestHeldKey:
        {
            auto nearest = note;
            auto nearestDistance = -1;

            for (int key = 0; key < (int) heldKeys.size(); ++key)
            {
                if (! heldKeys[(size_t) key])
                    continue;

                const auto distance = std::abs (key - note);

                // Scanning upwards with a strict comparison keeps the lower key on a tie: for note
                // 60 with 58 and 62 held, 58 wins.
                if (nearestDistance < 0 || distance < nearestDistance)
                {
                    nearest = key;
                    nearestDistance = distance;
                }
            }

            return (float) nearest;
        }

        case fromFixedOffset:
            return (float) note + portamentoOffset;

        case fromBelow:
            return -1.0f;

        default:
            return (float) note;
    }
}

} // namespace sampler2
