#include "framework/ADSREnvelope.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double minimumTargetRatio = 1e-9;

double sanitiseRatio (double ratio) noexcept
{
    // Argument order makes a NaN ratio fall back to the minimum as well.
    return std::max (minimumTargetRatio, ratio);
}
} // namespace

//==============================================================================
ADSREnvelope::ADSREnvelope() noexcept
{
    updateAttack();
    updateDecay();
    updateRelease();
}

//==============================================================================
void ADSREnvelope::setAttackSamples (double numSteps) noexcept
{
    attackSamples = numSteps;
    updateAttack();
}

void ADSREnvelope::setDecaySamples (double numSteps) noexcept
{
    decaySamples = numSteps;
    updateDecay();
}

void ADSREnvelope::setReleaseSamples (double numSteps) noexcept
{
    releaseSamples = numSteps;
    updateRelease();
}

void ADSREnvelope::setSustainLevel (double newLevel) noexcept
{
    sustainLevel = newLevel;

    if (stage == sustain)
        stage = decay;

    decayBase = (sustainLevel - decayReleaseTargetRatio) * (1.0 - decayCoef);
}

void ADSREnvelope::setAttackTargetRatio (double newRatio) noexcept
{
    attackTargetRatio = sanitiseRatio (newRatio);
    updateAttack();
}

void ADSREnvelope::setDecayReleaseTargetRatio (double newRatio) noexcept
{
    decayReleaseTargetRatio = sanitiseRatio (newRatio);
    updateDecay();
    updateRelease();
}

double ADSREnvelope::calcCoefficient (double numSteps, double ratio) noexcept
{
    if (! (numSteps > 0.0))
        return 0.0;

    return std::exp (-std::log ((1.0 + ratio) / ratio) / numSteps);
}

//==============================================================================
void ADSREnvelope::updateAttack() noexcept
{
    attackCoef = calcCoefficient (attackSamples, attackTargetRatio);

    // The attack always aims past 1, also while it is under way: aiming from the present output
    // would settle below 1 and hold the voice at a reduced level until note-off.
    attackBase = (1.0 + attackTargetRatio) * (1.0 - attackCoef);
}

void ADSREnvelope::updateDecay() noexcept
{
    decayCoef = calcCoefficient (decaySamples, decayReleaseTargetRatio);

    // As with the attack, decay and release always aim past their end, even when retimed mid-way:
    // a target taken from the present output would outlive the stage and could leave a release
    // that never reaches zero, holding its voice for ever.
    decayBase = (sustainLevel - decayReleaseTargetRatio) * (1.0 - decayCoef);
}

void ADSREnvelope::updateRelease() noexcept
{
    releaseCoef = calcCoefficient (releaseSamples, decayReleaseTargetRatio);
    releaseBase = -decayReleaseTargetRatio * (1.0 - releaseCoef);
}

//==============================================================================
void ADSREnvelope::noteOn() noexcept
{
    stage = attack;
}

void ADSREnvelope::noteOff() noexcept
{
    if (stage != idle)
        stage = release;
}

void ADSREnvelope::reset() noexcept
{
    stage = idle;
    output = 0.0;
}
