#pragma once

/**
    A one-pole smoother with separate rise and fall times. It follows a signed value as given
    (no rectification), so it can smooth modulation values as well as audio levels.
    Not locking, not allocating; used by one thread at a time.
*/
class EnvelopeFollower
{
public:
    /** Starts at 0. Without a sample rate (0) the coefficients are 0 and the follower jumps to
        its input until setSampleRate is called. Negative times count as 0. */
    EnvelopeFollower (float attackTimeMs, float releaseTimeMs, double sampleRateToUse = 0.0);

    /** Stores the sample rate and recomputes both coefficients. Not on the audio thread while
        another thread processes. */
    void setSampleRate (double newSampleRate) noexcept;

    /** Changes the rise and fall times (negative counts as 0) and recomputes both coefficients
        at the stored sample rate. */
    void setTimes (float newAttackMs, float newReleaseMs) noexcept;

    /** One update covering numSamples samples of a constant input. RT. */
    void process (float input, int numSamples) noexcept;

    /** One single-sample update per sample, following each sample's magnitude: a level meter
        over a block of audio. RT. */
    void processMagnitudes (const float* samples, int numSamples) noexcept;

    double getSampleRate() const noexcept    { return sampleRate; }
    float getAttackMs() const noexcept       { return attackMs; }
    float getReleaseMs() const noexcept      { return releaseMs; }

    //==============================================================================
    /** The current output; read directly, written only by process. */
    float envelope = 0.0f;

    /** The input of the last update; read directly, written only by process. */
    float lastInput = 0.0f;

private:
    static float calcCoefficient (float timeMs, double rate) noexcept;
    void updateCoefficients() noexcept;

    float attackCoef = 0.0f, releaseCoef = 0.0f;
    double sampleRate = 0.0;
    float attackMs = 0.0f, releaseMs = 0.0f;
};
