/*
 * Works out the pitch of all 512 entries once, in the constructor, as octaves above MIDI note 0; a
 * lookup then only clamps its index and reads, with an exp2 when Hz is wanted.
 */
#include "sampler/TuningTable.h"

#include <juce_core/juce_core.h>

#include <cmath>

namespace sampler2
{
namespace
{
constexpr int referenceNote = 60;

// Equal-tempered middle C is 32 times the frequency of MIDI note 0: five octaves up.
constexpr double referenceOctavesAboveNote0 = 5.0;
} // namespace

TuningTable::TuningTable()
    : TuningTable (ScalaScale::twelveToneEqual())
{
}

TuningTable::TuningTable (ScalaScale scaleToUse)
    : scale (std::move (scaleToUse))
{
    // With no tones the count would be zero and the division in the loop would fail, so equal
    // temperament stands in.
    if (scale.tones.empty())
        scale = ScalaScale::twelveToneEqual();

    const auto count = scale.getNumTones();
    const auto period = scale.getPeriodOctaves();

    // Computed in octaves rather than Hz, so even an extreme period stays finite.
    for (int i = 0; i < numEntries; ++i)
    {
        const auto degree = i + firstNote - referenceNote;
        // Rounds down rather than towards zero, so step stays in 0..count - 1 below middle C too.
        // Note 59 with 12 tones: degree -1, rounds -1, step 11, which reads tones[10] one period
        // down.
        const auto rounds = degree >= 0 ? degree / count : -((-degree + count - 1) / count);
        const auto step = degree - rounds * count;
        const auto octaves = (step == 0 ? 0.0 : scale.tones[(size_t) (step - 1)].getOctaves()) + rounds * period;
        logScaledFrequencies[(size_t) i] = referenceOctavesAboveNote0 + octaves;
    }
}

double TuningTable::getLogScaledFrequency (int index) const noexcept
{
    return logScaledFrequencies[(size_t) juce::jlimit (0, numEntries - 1, index)];
}

double TuningTable::getFrequency (int index) const noexcept
{
    return midiNote0Frequency * std::exp2 (getLogScaledFrequency (index));
}

int TuningTable::getIndexForNote (int midiNote) noexcept
{
    return juce::jlimit (firstNote, firstNote + numEntries - 1, midiNote) - firstNote;
}

} // namespace sampler2
