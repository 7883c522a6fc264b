/*
 * Drives a PortamentoManager with key events and a sample clock, then checks which keys it counts
 * as held and from which pitch a note would glide. Time passes only through advanceClock, so a
 * test decides to the sample when the keyboard has been quiet long enough. Most checks go through
 * run, which plays a list of steps, and heldKeysOf, which reads the resulting set. The sample rate
 * is set before any step, since the settle time in samples depends on it. Further tests cover a
 * very long clock and memory allocation.
 */
#include "sampler/PortamentoManager.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace
{
using namespace sampler2;

/** One thing that happens to the manager: a key, the pedal, or rendered samples. */
struct Step
{
    enum Kind
    {
        press,
        release,
        pedalDown,
        wait
    };

    Kind kind;
    // Unused by pedalDown, which is why it has a default.
    int value = 0;  // the note, or the samples to wait
};

// At 44.1 kHz the same 0.12 s is 5292 samples, the number used in the rows for that rate.
constexpr int settle48k = 5760;  // 0.12 s at 48 kHz

// Only a wait moves the clock. A release followed directly by a press therefore happens at the
// same sample, as in a perfect legato.
void run (PortamentoManager& manager, const std::vector<Step>& steps)
{
    for (const auto& step : steps)
    {
        switch (step.kind)
        {
            case Step::press:     manager.processMidiMessage (juce::MidiMessage::noteOn (1, step.value, (juce::uint8) 100)); break;
            case Step::release:   manager.processMidiMessage (juce::MidiMessage::noteOff (1, step.value)); break;
            case Step::pedalDown: manager.processMidiMessage (juce::MidiMessage::controllerEvent (1, 64, 127)); break;
            case Step::wait:      manager.advanceClock (step.value); break;
        }
    }
}

// Asks for each of the 128 MIDI notes in turn.
std::set<int> heldKeysOf (const PortamentoManager& manager)
{
    std::set<int> keys;

    for (int note = 0; note < 128; ++note)
        if (manager.isKeyHeld (note))
            keys.insert (note);

    // The count the manager reports must agree with its per-key answers, so each use of this
    // helper checks that too.
    EXPECT_EQ ((int) keys.size(), manager.getNumHeldKeys());
    return keys;
}

//==============================================================================
TEST (PortamentoManager, HeldKeysChangeOnlyAfterTheKeyboardSettles)
{
    using S = Step;

    struct Case
    {
        const char* what;
        double sampleRate;
        std::vector<Step> steps;
        std::set<int> held;
    };

    // The settle time has to be exceeded, not just reached: 5760 samples are too few and 5761
    // enough. It runs from the latest key event. In the legato row 6000 samples have passed since
    // the first press but only 2000 since the last, so nothing enters. Releases take effect one
    // event late: a released key stays through any pause and leaves when a later key event
    // settles, unless that event pressed it again.
    const std::vector<Case> cases {
        { "a press waits for the whole settle time",
          48000.0, { { S::press, 60 }, { S::wait, settle48k } }, {} },
        { "and enters one sample later",
          48000.0, { { S::press, 60 }, { S::wait, settle48k }, { S::wait, 1 } }, { 60 } },
        { "the settle time follows the sample rate",
          44100.0, { { S::press, 60 }, { S::wait, 5292 } }, {} },
        { "at 44.1 kHz 5293 samples are enough",
          44100.0, { { S::press, 60 }, { S::wait, 5293 } }, { 60 } },
        { "a legato line faster than the settle time changes nothing",
          48000.0, { { S::press, 60 }, { S::wait, 2000 }, { S::release, 60 }, { S::press, 62 }, { S::wait, 2000 },
                     { S::release, 62 }, { S::press, 64 }, { S::wait, 2000 } }, {} },
        { "the pause after it enters every press, releases still wait",
          48000.0, { { S::press, 60 }, { S::wait, 2000 }, { S::release, 60 }, { S::press, 62 }, { S::wait, 2000 },
                     { S::release, 62 }, { S::press, 64 }, { S::wait, settle48k + 1 } }, { 60, 62, 64 } },
        { "released keys stay however long the pause",
          48000.0, { { S::press, 60 }, { S::wait, settle48k + 1 }, { S::release, 60 }, { S::wait, 100 * settle48k } }, { 60 } },
        { "they leave when the next key event settles",
          48000.0, { { S::press, 60 }, { S::wait, settle48k + 1 }, { S::release, 60 }, { S::wait, settle48k + 1 },
                     { S::press, 64 }, { S::wait, settle48k + 1 } }, { 64 } },
        { "a key pressed again after its release stays",
          48000.0, { { S::press, 60 }, { S::wait, settle48k + 1 }, { S::release, 60 }, { S::wait, settle48k + 1 },
                     { S::press, 60 }, { S::wait, settle48k + 1 } }, { 60 } },
        { "the sustain pedal is ignored",
          48000.0, { { S::pedalDown }, { S::press, 60 }, { S::wait, settle48k + 1 }, { S::release, 60 }, { S::wait, settle48k + 1 },
                     { S::press, 62 }, { S::wait, settle48k + 1 } }, { 62 } },
    };

    for (const auto& c : cases)
    {
        // Names the row in failures, including one raised inside heldKeysOf.
        SCOPED_TRACE (c.what);
        PortamentoManager manager;
        manager.setSampleRate (c.sampleRate);
        run (manager, c.steps);
        EXPECT_EQ (heldKeysOf (manager), c.held);
    }
}

TEST (PortamentoManager, TheGlideSourceFollowsTheMode)
{
    struct Case
    {
        const char* what;
        int mode;
        std::vector<int> held;
        int note;
        float source;
    };

    // Worked distances: 63 is 3 from 60 and 9 from 72, so it glides from 60, while 67 is 7 from 60
    // and 5 from 72, so it takes 72. The fixed offset row relies on the default offset of -5,
    // giving 70 - 5 = 65. From below answers -1, lower than any MIDI note. A result equal to the
    // note itself means there is no distance to glide.
    const std::vector<Case> cases {
        { "no key held: the note, whatever the mode",     PortamentoManager::fromBelow,          {},           62, 62.0f },
        { "nearest held key, below",                      PortamentoManager::fromNearestHeldKey, { 48, 60, 72 }, 63, 60.0f },
        { "nearest held key, above",                      PortamentoManager::fromNearestHeldKey, { 48, 60, 72 }, 67, 72.0f },
        { "nearest held key, the note itself",            PortamentoManager::fromNearestHeldKey, { 60, 62 },   62, 62.0f },
        { "nearest held key, a tie takes the lower",      PortamentoManager::fromNearestHeldKey, { 60, 64 },   62, 60.0f },
        { "fixed offset below the note",                  PortamentoManager::fromFixedOffset,    { 60 },       70, 65.0f },
        { "from below",                                   PortamentoManager::fromBelow,          { 60 },       70, -1.0f },
        { "no glide",                                     PortamentoManager::noGlide,            { 60 },       70, 70.0f },
        { "unknown mode",                                 7,                                     { 60 },       70, 70.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PortamentoManager manager;
        manager.setSampleRate (48000.0);

        // The presses share one clock position, so the single wait after them settles them
        // together.
        for (auto key : c.held)
            run (manager, { { Step::press, key } });

        run (manager, { { Step::wait, settle48k + 1 } });
        // Set after the keys have settled, which shows that the mode applies to keys already held.
        manager.setPortamentoMode (c.mode);
        EXPECT_EQ (manager.getGlideSource (c.note), c.source);
    }

    // The defaults are read from an untouched manager, as the rows above change the mode.
    const PortamentoManager fresh;
    EXPECT_EQ (fresh.getPortamentoMode(), PortamentoManager::fromNearestHeldKey);
    EXPECT_EQ (fresh.getPortamentoOffset(), -5.0f);
}

TEST (PortamentoManager, TheClockOutlastsThirtyTwoBits)
{
    PortamentoManager manager;
    manager.setSampleRate (48000.0);

    // About 12.5 hours at 48 kHz, past where a 32-bit sample count wraps.
    for (int i = 0; i < 130; ++i)
        manager.advanceClock (1 << 24);

    // 130 steps of 2^24 make 2,181,038,080, just over the 32-bit limit of 2,147,483,647.
    EXPECT_GT (manager.getClock(), (std::int64_t) std::numeric_limits<std::int32_t>::max());

    // The settle limit must be as exact here as near zero. Arithmetic cut to 32 bits anywhere in
    // the comparison would show as a key entering early or not at all.
    run (manager, { { Step::press, 60 }, { Step::wait, settle48k } });
    EXPECT_FALSE (manager.isKeyHeld (60));
    run (manager, { { Step::wait, 1 } });
    EXPECT_TRUE (manager.isKeyHeld (60));
}

TEST (PortamentoManager, MidiAndBlocksDoNotAllocate)
{
    PortamentoManager manager;
    manager.setSampleRate (48000.0);
    long allocations = 0;
    // Collects the glide sources so that the calls have a result the test uses.
    auto sources = 0.0f;

    {
        // Opened after the manager is built and given its rate, so only key events, clock steps
        // and queries are counted.
        const velmora::test::ScopedAllocationCounter counter;

        // Thousands of key events with no pause long enough to settle, then a pause.
        for (int i = 0; i < 5000; ++i)
        {
            // Cycles through 36 to 95, which is 60 different keys and the count expected at the
            // end.
            const auto note = 36 + i % 60;
            manager.processMidiMessage (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100));
            // 5000 passes of 64 samples add up to 320000, far beyond the settle time, yet no quiet
            // stretch exceeds 64. The manager has to take 10000 key events without settling.
            manager.advanceClock (64);
            manager.processMidiMessage (juce::MidiMessage::noteOff (1, note));
            sources += manager.getGlideSource (60);
        }

        // The one long pause, where all the waiting presses enter at once. This step must not
        // allocate either.
        manager.advanceClock (settle48k + 1);
        sources += manager.getGlideSource (60);
        // Read while the counter is in scope, and checked only after it has closed.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (manager.getNumHeldKeys(), 60);
    EXPECT_GT (sources, 0.0f);
}

} // namespace
