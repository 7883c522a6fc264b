/*
 * Steps an envelope one process() call at a time and checks which stage it is in and what level it
 * gives. The first test compares a table of expected results after each step; later ones run whole
 * segments through stepsToLeaveStage and judge the count. That helper measures the stage current
 * when it is called, so after noteOn one call covers the attack and the next the decay, while a
 * release can be measured once noteOff has been called. Each table entry gets a new envelope, so
 * no state carries over.
 */
#include "framework/ADSREnvelope.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace
{
// The state expected after one process() call. A negative output means that just the stage is
// checked, as in { E::decay, -1.0 }.
struct Step
{
    int stage;
    double output;
};

/** Steps the envelope until it leaves the stage it is in; returns the number of steps, or -1
    when it is still there after maxSteps. */
int stepsToLeaveStage (ADSREnvelope& envelope, int maxSteps)
{
    const auto stage = envelope.getStage();
    auto previous = envelope.getOutput();

    for (int i = 1; i <= maxSteps; ++i)
    {
        const auto output = envelope.process();

        // Checked before the direction, because the step that ends a segment may already belong to
        // the next one. That step is counted: a stage left on the third call gives 3.
        if (envelope.getStage() != stage)
            return i;

        // Every segment moves its output in one direction only.
        if (stage == ADSREnvelope::attack)
        {
            EXPECT_GT (output, previous);
        }
        else
        {
            EXPECT_LT (output, previous);
        }

        previous = output;
    }

    return -1;
}

//==============================================================================
TEST (ADSREnvelope, StagesFollowTheirLevels)
{
    using E = ADSREnvelope;

    // Builds a set-up that sets the sustain level and starts a note but sets no lengths, so the
    // entries rely on a new envelope finishing its attack in one step. The level is captured by
    // value because the returned lambda outlives the parameter.
    const auto instant = [] (double sustainLevel)
    {
        return [sustainLevel] (E& e)
        {
            e.setSustainLevel (sustainLevel);
            e.noteOn();
        };
    };

    struct Case
    {
        const char* name;
        std::function<void (E&)> setUp;
        std::vector<std::function<void (E&)>> actionsBeforeStep;  // one per step, may be empty
        std::vector<Step> expected;                               // after each step
    };

    const std::function<void (E&)> none;
    const std::function<void (E&)> noteOff = [] (E& e) { e.noteOff(); };

    // In "release from 0.8 in one step", step 0 finishes the attack at 1.0 and is already in
    // decay, step 1 falls to 0.8 and sustains, and the note-off before step 2 gives 0.0 and idle.
    // Entries whose last action sets a length of 100 or 1000 samples stop inside that segment.
    const Case cases[] = {
        { "all lengths 0", instant (0.5), { none, none, none },
          { { E::decay, 1.0 }, { E::sustain, 0.5 }, { E::sustain, 0.5 } } },

        { "sustain 0 ends idle", instant (0.0), { none, none },
          { { E::decay, 1.0 }, { E::idle, 0.0 } } },

        { "release from 0.8 in one step", instant (0.8), { none, none, noteOff },
          { { E::decay, 1.0 }, { E::sustain, 0.8 }, { E::idle, 0.0 } } },

        { "note-off during the attack releases", instant (0.5), { noteOff },
          { { E::idle, 0.0 } } },

        { "note-off when idle stays idle", [] (E&) {}, { noteOff, none },
          { { E::idle, 0.0 }, { E::idle, 0.0 } } },

        { "raising the sustain jumps to it", instant (0.5),
          { none, none, [] (E& e) { e.setSustainLevel (0.7); } },
          { { E::decay, 1.0 }, { E::sustain, 0.5 }, { E::sustain, 0.7 } } },

        { "lowering the sustain decays to it", instant (0.5),
          { none, none, [] (E& e) { e.setDecaySamples (100.0); e.setSustainLevel (0.2); } },
          { { E::decay, 1.0 }, { E::sustain, 0.5 }, { E::decay, -1.0 } } },

        { "note-on from sustain restarts the attack", instant (0.5),
          { none, none, [] (E& e) { e.setAttackSamples (1000.0); e.noteOn(); } },
          { { E::decay, 1.0 }, { E::sustain, 0.5 }, { E::attack, -1.0 } } },

        { "reset", instant (0.5), { none, [] (E& e) { e.reset(); } },
          { { E::decay, 1.0 }, { E::idle, 0.0 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_EQ (c.actionsBeforeStep.size(), c.expected.size());

        E envelope;
        c.setUp (envelope);

        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            SCOPED_TRACE (testing::Message() << "step " << i);

            if (c.actionsBeforeStep[i])
                c.actionsBeforeStep[i] (envelope);

            const auto output = envelope.process();
            EXPECT_EQ (envelope.getStage(), c.expected[i].stage);
            EXPECT_EQ (output, envelope.getOutput());

            if (c.expected[i].output >= 0.0)   // -1: somewhere inside the segment
            {
                EXPECT_DOUBLE_EQ (output, c.expected[i].output);
            }
        }
    }
}

TEST (ADSREnvelope, SegmentsTakeTheirLengths)
{
    ADSREnvelope envelope;
    envelope.setAttackTargetRatio (0.01);
    envelope.setDecayReleaseTargetRatio (0.001);
    envelope.setAttackSamples (40.0);
    envelope.setDecaySamples (30.0);
    envelope.setReleaseSamples (20.0);
    envelope.setSustainLevel (0.5);

    envelope.noteOn();
    // Passes for 39 to 41 steps. The helper's -1 for a stage that does not end falls outside the
    // range, so it fails here too.
    EXPECT_NEAR (stepsToLeaveStage (envelope, 1000), 40, 1);
    EXPECT_EQ (envelope.getOutput(), 1.0);

    // From 1 the decay reaches its level within its length, the release from below 1 sooner.
    const auto decaySteps = stepsToLeaveStage (envelope, 1000);
    // Half the length as a lower bound rules out a decay that jumps straight to 0.5, and also the
    // helper's -1.
    EXPECT_GT (decaySteps, 15);
    EXPECT_LE (decaySteps, 30);
    EXPECT_EQ (envelope.getStage(), ADSREnvelope::sustain);

    envelope.noteOff();
    const auto releaseSteps = stepsToLeaveStage (envelope, 1000);
    EXPECT_GT (releaseSteps, 5);
    EXPECT_LE (releaseSteps, 20);
    EXPECT_EQ (envelope.getStage(), ADSREnvelope::idle);
    EXPECT_EQ (envelope.getOutput(), 0.0);
}

TEST (ADSREnvelope, ZeroTargetRatioIsStoredAsTheMinimum)
{
    // A ratio of exactly 0 would make the coefficient 0 and the attack a single step.
    ADSREnvelope envelope;
    envelope.setAttackTargetRatio (0.0);
    envelope.setDecayReleaseTargetRatio (-1.0);
    EXPECT_EQ (envelope.getAttackTargetRatio(), 1e-9);
    EXPECT_EQ (envelope.getDecayReleaseTargetRatio(), 1e-9);

    // Runs a real attack at the stored minimum: 9 to 11 steps pass, so a jump to 1 in a single
    // step fails.
    envelope.setAttackSamples (10.0);
    envelope.noteOn();
    EXPECT_NEAR (stepsToLeaveStage (envelope, 100), 10, 1);
}

TEST (ADSREnvelope, AttackRetimedMidwayStillCompletes)
{
    struct Case
    {
        const char* name;
        std::function<void (ADSREnvelope&)> retime;
    };

    const Case cases[] = {
        { "shorter",         [] (ADSREnvelope& e) { e.setAttackSamples (50.0); } },
        { "longer",          [] (ADSREnvelope& e) { e.setAttackSamples (400.0); } },
        { "new ratio",       [] (ADSREnvelope& e) { e.setAttackTargetRatio (0.001); } },
        { "retriggered",     [] (ADSREnvelope& e) { e.noteOn(); e.setAttackSamples (100.0); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        ADSREnvelope envelope;
        envelope.setAttackSamples (200.0);
        envelope.setDecaySamples (50.0);
        envelope.setSustainLevel (0.6);
        envelope.noteOn();

        // 60 of 200 steps leave the attack unfinished but well under way, and already past the 50
        // samples that "shorter" asks for afterwards.
        for (int i = 0; i < 60; ++i)
            envelope.process();

        ASSERT_EQ (envelope.getStage(), ADSREnvelope::attack);
        ASSERT_GT (envelope.getOutput(), 0.2);

        c.retime (envelope);

        EXPECT_GT (stepsToLeaveStage (envelope, 1000), 0);
        EXPECT_EQ (envelope.getStage(), ADSREnvelope::decay);
        EXPECT_EQ (envelope.getOutput(), 1.0);

        EXPECT_GT (stepsToLeaveStage (envelope, 1000), 0);
        EXPECT_EQ (envelope.getStage(), ADSREnvelope::sustain);
        EXPECT_EQ (envelope.getOutput(), 0.6);
    }
}

TEST (ADSREnvelope, DecayAndReleaseRetimedMidwayStillComplete)
{
    // A retime must not leave a target behind that outlives its stage: the next note's release
    // has to end in about its own length, even after a release was retimed near silence.
    for (const auto retimeAtOutput : { 0.5, 0.001 })
    {
        SCOPED_TRACE (retimeAtOutput);

        ADSREnvelope envelope;
        envelope.setAttackSamples (10.0);
        envelope.setDecaySamples (100.0);
        envelope.setSustainLevel (0.6);
        envelope.setReleaseSamples (100.0);
        envelope.noteOn();

        ASSERT_GT (stepsToLeaveStage (envelope, 1000), 0);
        envelope.setDecaySamples (30.0);
        ASSERT_GT (stepsToLeaveStage (envelope, 1000), 0) << "a retimed decay reaches the sustain level";
        EXPECT_EQ (envelope.getStage(), ADSREnvelope::sustain);

        envelope.noteOff();

        // Runs the release from 0.6 down to 0.5, or to 0.001 near its end. The stage check stops
        // the loop if the release finishes first, and the assertion after it then fails.
        while (envelope.getStage() == ADSREnvelope::release && envelope.getOutput() > retimeAtOutput)
            envelope.process();

        ASSERT_EQ (envelope.getStage(), ADSREnvelope::release);
        envelope.setReleaseSamples (100.0);
        EXPECT_GT (stepsToLeaveStage (envelope, 1000), 0) << "a retimed release ends";

        // A second note with the lengths set so far. The two calls take it through attack and
        // decay, so its release starts from the sustain level again.
        envelope.noteOn();
        ASSERT_GT (stepsToLeaveStage (envelope, 1000), 0);
        ASSERT_GT (stepsToLeaveStage (envelope, 1000), 0);
        envelope.noteOff();

        const auto steps = stepsToLeaveStage (envelope, 1000);
        EXPECT_GT (steps, 50);
        EXPECT_LT (steps, 150) << "the next release takes its own length";
        EXPECT_EQ (envelope.getStage(), ADSREnvelope::idle);
    }
}

TEST (ADSREnvelope, ProcessDoesNotAllocate)
{
    ADSREnvelope envelope;
    envelope.setAttackSamples (100.0);
    envelope.setDecaySamples (100.0);
    envelope.setReleaseSamples (100.0);
    envelope.setSustainLevel (0.5);

    // Created after the setters, so that the count covers noteOn, noteOff and process alone.
    velmora::test::ScopedAllocationCounter allocations;
    envelope.noteOn();

    // Attack and decay take about 200 steps, and the release about 100 more from step 500 on, so
    // 1000 steps pass through each stage and end in idle.
    for (int i = 0; i < 1000; ++i)
    {
        if (i == 500)
            envelope.noteOff();

        envelope.process();
    }

    EXPECT_EQ (allocations.getCount(), 0);
    EXPECT_EQ (envelope.getStage(), ADSREnvelope::idle);
}

} // namespace
