#include "framework/EnvelopeFollower.h"

#include <algorithm>
#include <cmath>

namespace
{
// A negative (or NaN) time would give a coefficient above 1 and an envelope that runs away.
float sanitiseTime (float timeMs) noexcept
{
    return std::max (0.0f, timeMs);
}
} // namespace

//==============================================================================
EnvelopeFollower::EnvelopeFollower (float attackTimeMs, float releaseTimeMs, double sampleRateToUse)
    : attackMs (sanitiseTime (attackTimeMs)),
      releaseMs (sanitiseTime (releaseTimeMs))
{
    updateCoefficients();

    if (sampleRateToUse > 0.0)
        setSampleRate (sampleRateToUse);
}

void EnvelopeFollower::setSampleRate (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    updateCoefficients();
}

void EnvelopeFollower::setTimes (float newAttackMs, float newReleaseMs) noexcept
{
    attackMs = sanitiseTime (newAttackMs);
    releaseMs = sanitiseTime (newReleaseMs);
    updateCoefficients();
}

void EnvelopeFollower::process (float input, int numSamples) noexcept
{
    lastInput = input;

    const auto coef = input > envelope ? attackCoef : releaseCoef;
    const auto decay = static_cast<float> (std::pow (static_cast<double> (coef),
                                                     static_cast<double> (std::max (0, numSamples))));

    envelope = input + (envelope - input) * decay;
}

void EnvelopeFollower::processMagnitudes (const float* samples, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    auto level = envelope;
    float input = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        input = std::abs (samples[i]);
        level = input + (level - input) * (input > level ? attackCoef : releaseCoef);
    }

    lastInput = input;
    envelope = level;
}

//==============================================================================
float EnvelopeFollower::calcCoefficient (float timeMs, double rate) noexcept
{
    // The level covers 99 % of a step in timeMs. A rate of 0 makes the exponent infinite and
    // the coefficient 0; a negative rate is treated the same way.
    const auto samples = static_cast<float> (std::max (0.0, rate)) * timeMs * 0.001f;
    return std::pow (0.01f, 1.0f / samples);
}

void EnvelopeFollower::updateCoefficients() noexcept
{
    attackCoef = calcCoefficient (attackMs, sampleRate);
    releaseCoef = calcCoefficient (releaseMs, sampleRate);
}
