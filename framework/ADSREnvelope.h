#pragma once

#include <cmath>

/**
    The voice amplitude envelope: exponential attack, decay and release segments and a held
    sustain level, stepped once per call to process. Lengths count process steps.
    Not locking, not allocating; each envelope belongs to one voice.
*/
class ADSREnvelope
{
public:
    /** Stage numbers as the voices report them. */
    enum Stage
    {
        idle = 0,
        attack = 1,
        decay = 2,
        sustain = 3,
        release = 4
    };

    /** Idle at 0, all lengths 0, sustain level 1, attack target ratio 0.3, decay/release
        target ratio 0.0001. */
    ADSREnvelope() noexcept;

    //==============================================================================
    /** Sets the attack length in steps. An attack under way keeps aiming past 1, so it always
        completes. */
    void setAttackSamples (double numSteps) noexcept;

    /** Sets the decay length in steps; a decay under way continues from its present output. */
    void setDecaySamples (double numSteps) noexcept;

    /** Sets the release length in steps; a release under way continues from its present output. */
    void setReleaseSamples (double numSteps) noexcept;

    /** Sets the sustain level. While sustaining, a lower level is decayed to and a higher one
        is jumped to at the next step. */
    void setSustainLevel (double newLevel) noexcept;

    /** How far past 1 the attack aims; values below 1e-9 are stored as 1e-9. Smaller ratios
        give a more curved attack. */
    void setAttackTargetRatio (double newRatio) noexcept;

    /** How far below its end the decay and release aim; values below 1e-9 are stored as 1e-9. */
    void setDecayReleaseTargetRatio (double newRatio) noexcept;

    /** The per-step multiplier of a segment of the given length that covers the distance from
        its start to the point ratio short of its target; 0 for lengths of 0 or less. */
    static double calcCoefficient (double numSteps, double ratio) noexcept;

    //==============================================================================
    /** Advances one step and returns the new output. RT. */
    double process() noexcept;

    /** Starts the attack from the present output, so a retriggered voice rises from where it is. */
    void noteOn() noexcept;

    /** Starts the release unless the envelope is idle. */
    void noteOff() noexcept;

    /** Idle with output 0. */
    void reset() noexcept;

    //==============================================================================
    int getStage() const noexcept             { return stage; }
    double getOutput() const noexcept         { return output; }
    double getSustainLevel() const noexcept   { return sustainLevel; }
    double getAttackTargetRatio() const noexcept          { return attackTargetRatio; }
    double getDecayReleaseTargetRatio() const noexcept    { return decayReleaseTargetRatio; }

private:
    void updateAttack() noexcept;
    void updateDecay() noexcept;
    void updateRelease() noexcept;

    int stage = idle;
    double output = 0.0;
    double attackSamples = 0.0, decaySamples = 0.0, releaseSamples = 0.0;
    double attackCoef = 0.0, decayCoef = 0.0, releaseCoef = 0.0;
    double sustainLevel = 1.0;
    double attackTargetRatio = 0.3;
    double decayReleaseTargetRatio = 0.0001;
    double attackBase = 0.0, decayBase = 0.0, releaseBase = 0.0;
};

// Inline: players step it every few samples, between vector stores that a call would spill.
inline double ADSREnvelope::process() noexcept
{
    switch (stage)
    {
        case attack:
            output = attackBase + output * attackCoef;

            if (output >= 1.0)
            {
                output = 1.0;
                stage = decay;
            }
            break;

        case decay:
            output = decayBase + output * decayCoef;

            if (output <= sustainLevel)
            {
                output = sustainLevel;
                stage = std::abs (sustainLevel) < 1e-5 ? idle : sustain;
            }
            break;

        case release:
            output = releaseBase + output * releaseCoef;

            if (output <= 0.0)
            {
                output = 0.0;
                stage = idle;
            }
            break;

        case idle:
        case sustain:
        default:
            break;
    }

    return output;
}
