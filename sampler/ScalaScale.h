#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sampler2
{
//==============================================================================
/**
    A scale read from Scala (.scl) text: a description, then the pitches of the scale's
    degrees above the implied 1/1, the last of them being the period (usually 2/1). Plain
    value type; parsing runs off the audio thread.
*/
class ScalaScale
{
public:
    //==============================================================================
    /** Malformed scale text; the message names the line and the offending text. */
    class ParseError : public std::runtime_error
    {
    public:
        /** line is 1-based, or 0 when the fault is not on one line. */
        ParseError (int line, const std::string& message);

        int getLine() const noexcept { return line; }

    private:
        int line;
    };

    //==============================================================================
    /** One pitch line: cents when the value has a decimal point, else a ratio n/d or n. */
    struct Tone
    {
        enum class Kind
        {
            cents,
            ratio
        };

        Kind kind = Kind::cents;
        double cents = 0.0;
        long long numerator = 1, denominator = 1;

        /** The value as written on its line, without trailing text. */
        std::string text;

        /** The pitch above 1/1 in octaves. */
        double getOctaves() const noexcept { return cents / 1200.0; }
    };

    //==============================================================================
    /** Reads Scala text; comments start with '!', the first other line is the description,
        the next the note count, then one pitch per line. Throws ParseError. */
    static ScalaScale parse (const std::string& text);

    /** Twelve equal steps of 100 cents, described "12 tone equal temperament". */
    static ScalaScale twelveToneEqual();

    //==============================================================================
    int getNumTones() const noexcept { return (int) tones.size(); }

    /** The last tone's pitch in octaves: the interval at which the scale repeats. */
    double getPeriodOctaves() const noexcept { return tones.empty() ? 1.0 : tones.back().getOctaves(); }

    //==============================================================================
    std::string name;
    std::string description;
    std::string rawText;
    std::vector<Tone> tones;
};

} // namespace sampler2
