#pragma once

#include "sampler/ScalaScale.h"

#include <array>

namespace sampler2
{
//==============================================================================
/**
    The pitches of 512 notes (MIDI notes -256 to 255) for a scale laid linearly over the
    keyboard: scale degree 0 on MIDI note 60 at 261.6256 Hz (equal-tempered middle C), each
    next key the next degree, repeating at the scale's period. Built once off the audio
    thread; every lookup afterwards is a plain table read.
*/
class TuningTable
{
public:
    static constexpr int numEntries = 512;

    /** The MIDI note of entry 0; entry i holds note i + firstNote. */
    static constexpr int firstNote = -256;

    /** The frequency of MIDI note 0 in equal temperament with A4 at 440 Hz. */
    static constexpr double midiNote0Frequency = 8.17579891564370697665253828;

    //==============================================================================
    /** Twelve-tone equal temperament. */
    TuningTable();

    explicit TuningTable (ScalaScale scale);

    //==============================================================================
    /** The scale the table was built from; its name is whatever the owner set. */
    const ScalaScale& getScale() const noexcept { return scale; }

    /** Renames the scale; the pitches stay. */
    void setScaleName (std::string newName) { scale.name = std::move (newName); }

    //==============================================================================
    /** log2 of the entry's frequency over that of MIDI note 0, so 12 times it is the pitch in
        equal-tempered semitones. The index is clamped to 0..511. RT. */
    double getLogScaledFrequency (int index) const noexcept;

    /** The entry's frequency in Hz; the index is clamped to 0..511. RT. */
    double getFrequency (int index) const noexcept;

    /** The entry of a MIDI note, the nearest one for notes outside -256..255. */
    static int getIndexForNote (int midiNote) noexcept;

private:
    ScalaScale scale;
    std::array<double, numEntries> logScaledFrequencies {};
};

} // namespace sampler2
