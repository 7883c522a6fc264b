/*
 * Fills a ParameterConfig with text, parsing and processing functions chosen by a type name, and
 * builds the exponential and tempo ranges. Parameter calls these functions later: valueToString
 * for display, stringToValue for typed text, and processing on the modulated user value.
 * Formatters and parsers are written in pairs, so a change to a text format usually needs the
 * matching parser changed too. The samples, sync and ratio closures keep a pointer to the
 * Processor, which must therefore outlive the config.
 */
#include "framework/ParameterConfig.h"

#include "framework/Parameter.h"
#include "framework/Processor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <numeric>
#include <sstream>
#include <string_view>

namespace velmora
{
namespace
{
//==============================================================================
/** Fixed notation with exactly the given number of decimals; juce::String (x, 0) would fall back
    to the default notation, so whole numbers go through a stream as well. */
juce::String toFixed (double value, int decimals)
{
    // The classic locale keeps the decimal separator a point whatever the global locale is, which
    // the parsers below rely on.
    std::ostringstream stream;
    stream.imbue (std::locale::classic());
    stream.setf (std::ios_base::fixed, std::ios_base::floatfield);
    stream.precision (juce::jmax (0, decimals));
    stream << value;
    return juce::String (stream.str());
}

/** Rounds to the nearest integer with halves away from zero; +0.0 for results of zero, so the
    texts never show "-0". */
double roundAway (double value)
{
    // std::round (-0.3) gives -0.0, and adding +0.0 turns that into +0.0. The addition looks
    // redundant but must stay.
    return std::round (value) + 0.0;
}

juce::String removeText (const juce::String& text, const juce::String& toRemove, bool ignoreCase = true)
{
    return text.replace (toRemove, {}, ignoreCase);
}

/** The exponent of the power of two nearest to x in the log domain, halves upward. */
double nearestPowerOfTwoExponent (double x)
{
    // The border between two powers lies at their geometric mean: 2.8 goes to exponent 1 and 3 to
    // exponent 2. The argument must be above zero.
    return std::floor (std::log2 (x) + 0.5);
}

// Approximates the natural logarithm from the float's bit pattern, for positive normal numbers.
// The result is close but not exact, so values that go through it do not return bit for bit.
float fastLog (float x) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));

    // Keeps the mantissa and forces the exponent, which puts m between 0.5 and 1; for x = 1 it is
    // 0.5.
    const auto mantissaBits = (bits & 0x7FFFFFu) | 0x3F000000u;
    float m;
    std::memcpy (&m, &mantissaBits, sizeof (m));

    // Read as an integer and scaled, the bits give the biased exponent plus the mantissa fraction,
    // 127 for x = 1. The next line removes the bias and corrects the curve, leaving nearly 0.
    const auto y = static_cast<float> (bits) * 1.1920929e-7f;
    const auto approxLog2 = y - 124.22552f - 1.4980303f * m - 1.72588f / (m + 0.35208872f);
    return approxLog2 * 0.6931472f;
}

/** Two characters per pitch class from C: a one-letter name is followed by a blank. */
constexpr std::string_view noteTable = "C C#D D#E F F#G G#A A#B ";

const juce::String& degreeSign()
{
    static const juce::String sign (juce::CharPointer_UTF8 ("\xc2\xb0"));
    return sign;
}

//==============================================================================
void installTempoSync (ParameterConfig& config, const ConfigTypeOptions& options, Processor& processor,
                       const juce::String& suffix, const juce::String& marker, float lengthFactor)
{
    config.valueToString = [suffix] (float u) { return DisplayValue { getSyncFractionText (u), suffix }; };

    // The marker is removed before reading, so "1/4d" gives 0.25. The dotted or triplet length is
    // not part of the user value; only the processing function applies it.
    if (marker.isEmpty())
        config.stringToValue = displayToFraction;
    else
        config.stringToValue = [marker] (const juce::String& text) { return displayToFraction (removeText (text, marker)); };

    const auto inverse = options.syncMode == "inverse";
    const auto* owner = &processor;

    // The processor is asked on each call, so the result is not fixed at the time the config is
    // built. In inverse mode a length of 0.5 s comes out as a rate of 2.
    config.processing = [owner, inverse, lengthFactor] (float u)
    {
        const auto seconds = owner->barsToSeconds (u) * static_cast<double> (lengthFactor);
        return static_cast<float> (inverse ? 1.0 / seconds : seconds);
    };

    config.tempoSynced = true;
}

void installRatio (ParameterConfig& config, const ConfigTypeOptions& options, Processor& processor)
{
    // The closures outlive this call, so they hold copies of the option strings rather than a
    // reference to the options.
    const auto* owner = &processor;
    const auto uid = options.ratioParameter;
    const auto display = options.ratioDisplay;

    config.valueToString = [owner, uid, display] (float u)
    {
        auto shown = display;

        // Without a display name the other parameter is looked up when the text is made, and its
        // uid stands in if it is not found.
        if (shown.isEmpty())
        {
            const auto* other = owner->getParameter (uid);
            shown = other != nullptr ? other->getName (1024) : uid;
        }

        // The larger side is the one that varies: 2 shows as "2.00:1" and 0.25 as "1:4.00".
        const auto ratio = u > 1.0f ? toFixed (u, 2) + ":1"
                                    : "1:" + toFixed (1.0 / static_cast<double> (u), 2);
        return DisplayValue { ratio, "-> " + shown };
    };

    config.stringToValue = [] (const juce::String& text)
    {
        // The shown name is cut off first, since it could contain a colon of its own. "1:4.00 ->
        // Name" leaves two tokens and gives 0.25, while a text without a colon is read as the
        // plain factor.
        const auto ratio = text.upToFirstOccurrenceOf ("->", false, true);
        juce::StringArray tokens;
        tokens.addTokens (ratio, ":", {});

        if (tokens.size() == 2)
            return tokens[0].getFloatValue() / tokens[1].getFloatValue();

        return ratio.getFloatValue();
    };

    // The lookup runs at call time: the named parameter may be added after this config is built.
    config.processing = [owner, uid] (float u)
    {
        if (const auto* other = owner->getParameter (uid))
            return u * other->getValue();

        return u;
    };
}

void installChoice (ParameterConfig& config, const ConfigTypeOptions& options)
{
    config.choices = options.choices;

    juce::StringArray texts;

    for (const auto& choice : options.choices)
        texts.add (juce::String::fromUTF8 (choice.data(), static_cast<int> (choice.size())));

    // A list of fewer than two choices still needs a range with end > start.
    const auto last = juce::jmax (1, texts.size() - 1);
    // Replaces the range the config had. Three choices give 0 to 2 in steps of 1, so the user
    // value is the index.
    config.range = juce::NormalisableRange<float> (0.0f, static_cast<float> (last), 1.0f);

    config.valueToString = [texts] (float u)
    {
        if (texts.isEmpty())
            return DisplayValue();

        // Rounded and clamped, so a value between or beyond the indexes still names an existing
        // choice.
        const auto index = juce::jlimit (0, texts.size() - 1, static_cast<int> (roundAway (u)));
        return DisplayValue { texts[index], {} };
    };

    config.stringToValue = [texts] (const juce::String& text)
    {
        for (int i = 0; i < texts.size(); ++i)
            if (texts.getReference (i) == text)
                return static_cast<float> (i);

        // Text must match exactly, including case. Without a match the result is one past the last
        // index; for three choices that is 3, which Parameter clamps to the range end, 2.
        return static_cast<float> (texts.size());
    };
}
} // namespace

//==============================================================================
void setNumberFormat (ParameterConfig& config)
{
    config.valueToString = numberToDisplay;
    config.stringToValue = displayToNumber;
}

// Compares the type name exactly, and a name it does not know gets the plain number format. The
// db, sync and ratio types set a processing function; the others leave the config's own in place.
// The toggle and choice types replace the range, so a range meant to last must be set after this
// call.
void applyConfigType (ParameterConfig& config, const juce::String& type,
                      const ConfigTypeOptions& options, Processor& processor)
{
    if (type == "percent")
    {
        config.valueToString = percentToDisplay;
        config.stringToValue = displayToPercent;
    }
    else if (type == "db")
    {
        config.valueToString = dbToDisplay;
        config.stringToValue = displayToDb;
        // The user value stays in decibels for display and host, while the processed value is a
        // linear gain.
        config.processing = dbToGain;
    }
    else if (type == "time")
    {
        config.valueToString = timeToDisplay;
        config.stringToValue = displayToTime;
    }
    else if (type == "samples")
    {
        // The user value is a sample count shown as time. The rate is read on each call: 480
        // samples at 48000 Hz show as 10.0 ms.
        const auto* owner = &processor;
        config.valueToString = [owner] (float samples)
        {
            return timeToDisplay (static_cast<float> (samples / owner->getCurrentSampleRate()));
        };
        config.stringToValue = [owner] (const juce::String& text)
        {
            return static_cast<float> (displayToTime (text) * owner->getCurrentSampleRate());
        };
    }
    else if (type == "freq")
    {
        config.valueToString = freqToDisplay;
        config.stringToValue = displayToFreq;
    }
    else if (type == "degrees")
    {
        config.valueToString = degreesToDisplay;
        config.stringToValue = displayToDegrees;
    }
    else if (type == "toggle")
    {
        config.valueToString = toggleToDisplay;
        config.stringToValue = displayToToggle;
        config.range = juce::NormalisableRange<float> (0.0f, 1.0f, 1.0f);
    }
    else if (type == "semitone")
    {
        config.valueToString = semitoneToDisplay;
        // Semitone and cent types share one parser, which accepts either way of writing a pitch.
        config.stringToValue = displayToPitch;
    }
    else if (type == "cent")
    {
        config.valueToString = centToDisplay;
        config.stringToValue = displayToPitch;
    }
    else if (type == "sync")
    {
        installTempoSync (config, options, processor, "note", {}, 1.0f);
    }
    else if (type == "sync-dotted")
    {
        // The processed length is half as long again: the seconds of a 1/4 bar times 1.5.
        installTempoSync (config, options, processor, "dotted", "d", 1.5f);
    }
    else if (type == "sync-triplet")
    {
        installTempoSync (config, options, processor, "triplet", "t", 0.6666667f);
    }
    else if (type == "choice")
    {
        installChoice (config, options);
    }
    else if (type == "ratio")
    {
        installRatio (config, options, processor);
    }
    else
    {
        setNumberFormat (config);
    }
}

//==============================================================================
juce::NormalisableRange<float> getNormalisableRangeExp (float min, float max, float step)
{
    // Both ends must be above zero for the logarithm, and max above min, because width is a
    // divisor below.
    const auto left = std::log (min);
    const auto width = std::log (max) - left;

    juce::NormalisableRange<float> range (
        min, max,
        [left, width, min, max] (float, float, float v)
        {
            // Equal steps of the position multiply the value by equal factors: from 20 to 20000,
            // 0.5 gives about 632.
            return juce::jlimit (min, max, std::exp (juce::jlimit (0.0f, 1.0f, v) * width + left));
        },
        [left, width, min, max] (float, float, float x)
        {
            // Uses the approximate logarithm, so converting there and back is near but not exact;
            // the clamp keeps its error from leaving 0..1.
            return juce::jlimit (0.0f, 1.0f, (fastLog (juce::jlimit (min, max, x)) - left) / width);
        },
        [min, step] (float, float, float v)
        {
            if (step == 0.0f)
                return v;

            // Steps are counted from min, not from zero: with min 20 and step 5, 23 becomes 25.
            // The result can pass max, as nothing here clamps it.
            return min + step * std::floor ((v - min) / step + 0.5f);
        });

    // Kept for the step count reported to the host; snapping goes through the function above.
    range.interval = step;
    return range;
}

// Spreads the position evenly over exponents of two: -2 to 2 covers 0.25 to 4 bars, with 1 bar at
// 0.5. The inverse form puts the longest length at position 0. No interval is set, so Parameter
// reports the step count of a continuous range.
juce::NormalisableRange<float> getTempoSyncRange (int minExponent, int maxExponent, bool inverse)
{
    const auto a = static_cast<float> (minExponent);
    const auto b = static_cast<float> (maxExponent);
    const auto start = std::exp2 (a);
    const auto end = std::exp2 (b);

    return juce::NormalisableRange<float> (
        start, end,
        [a, b, start, end, inverse] (float, float, float v)
        {
            const auto t = inverse ? 1.0f - v : v;
            return juce::jlimit (start, end, std::exp2 ((b - a) * t + a));
        },
        [a, b, start, end, inverse] (float, float, float x)
        {
            // Equal exponents would divide by zero below.
            if (b <= a)
                return 0.0f;

            // Converting back already picks the nearest power of two: in a range of -2 to 2, 3
            // bars go to exponent 2 and position 1.
            const auto e = juce::jlimit (a, b, static_cast<float> (nearestPowerOfTwoExponent (juce::jlimit (start, end, x))));
            const auto t = (e - a) / (b - a);
            return inverse ? 1.0f - t : t;
        },
        [start, end] (float, float, float v)
        {
            return juce::jlimit (start, end, static_cast<float> (std::exp2 (nearestPowerOfTwoExponent (v))));
        });
}

//==============================================================================
juce::String getDefaultValueText (float value)
{
    if (value == 0.0f)
        return "0";

    const auto magnitude = std::abs (value);

    // Decimals shrink as the magnitude grows: 0.05 shows as "0.050", 0.5 as "0.50", 5 as "5.0" and
    // 42.4 as "42".
    if (magnitude < 0.1f)   return toFixed (value, 3);
    if (magnitude < 1.0f)   return toFixed (value, 2);
    if (magnitude < 10.0f)  return toFixed (value, 1);

    return juce::String (juce::roundToInt (value));
}

juce::String getSyncFractionText (double bars)
{
    if (! std::isfinite (bars))
        return juce::String (bars);

    if (bars <= 0.0)
        return "0";

    // Lengths are powers of two; 2^20 parts of a bar spells every fraction a host can ask for.
    constexpr std::int64_t base = std::int64_t { 1 } << 20;
    // Takes the nearest power of two, so 0.3 is spelled as 0.25. That is 262144 parts of 2^20,
    // which reduces to "1/4" below.
    const auto a = std::exp2 (nearestPowerOfTwoExponent (bars));

    // Lengths under one part would count as no parts at all, and very large ones leave the range
    // of whole numbers a double holds exactly, so both are written as plain numbers.
    if (a * static_cast<double> (base) < 1.0 || a >= 9.0e15)
        return juce::String (a);

    const auto whole = std::floor (a);
    const auto parts = static_cast<std::int64_t> (roundAway ((a - whole) * static_cast<double> (base)));
    // Whole lengths have no parts; taking base as the divisor makes the denominator 1, so 4 bars
    // come out as "4".
    const auto divisor = parts == 0 ? base : std::gcd (parts, base);
    const auto denominator = base / divisor;
    const auto numerator = parts / divisor + denominator * static_cast<std::int64_t> (whole);

    if (denominator > 1)
        return juce::String (numerator) + "/" + juce::String (denominator);

    return juce::String (numerator);
}

//==============================================================================
std::string getNoteName (int noteNumber)
{
    if (noteNumber < 0)
        return {};

    // Note 61 is pitch class 1 in group 5, which gives "C#3"; note 60 is "C3".
    std::string name (noteTable.substr (static_cast<size_t> (2 * (noteNumber % 12)), 2));

    if (name.back() == ' ')
        name.pop_back();

    return name + std::to_string (noteNumber / 12 - 2);
}

// Reverses getNoteName for octaves 0 to 9, one digit at the end, with capital letters and sharps
// as in the table. Other text gives -1, and so do the names of notes below 24, whose octave is
// negative.
int getNoteNumber (std::string name)
{
    if (name.empty())
        return -1;

    const auto octaveChar = name.back();

    if (octaveChar < '0' || octaveChar > '9')
        return -1;

    name.pop_back();
    // An empty string would be found at position 0 and read as C, so a lone octave digit is turned
    // away here.
    const auto position = name.empty() ? std::string::npos : noteTable.find (name);

    // Only a match at the start of a table entry names a pitch class ("#D" or " " do not).
    if (position == std::string::npos || position % 2 != 0)
        return -1;

    // Table entries are two characters wide: "D#" sits at 6, so "D#3" gives 3 + 36 + 24 = 63.
    return static_cast<int> (position / 2) + 12 * (octaveChar - '0') + 24;
}

//==============================================================================
DisplayValue numberToDisplay (float value)
{
    return { juce::String (value), {} };
}

float displayToNumber (const juce::String& text)
{
    return text.getFloatValue();
}

DisplayValue percentToDisplay (float value)
{
    // Whole percent only: 0.256 shows as 26, and reading that text back gives 0.26.
    return { juce::String (roundAway (static_cast<double> (value) * 100.0)), "%" };
}

float displayToPercent (const juce::String& text)
{
    return removeText (text, "%", false).getFloatValue() / 100.0f;
}

DisplayValue dbToDisplay (float value)
{
    // Uses the same limit as dbToGain, so the text says -inf exactly where the gain is zero.
    if (value <= silentDecibels)
        return { "-inf", {} };

    // Rounding leftovers such as -0.00005 would otherwise show as "-0.00".
    if (std::abs (value) < 1.0e-4f)
        return { "0.00", "db" };

    return { toFixed (value, 2), "db" };
}

float displayToDb (const juce::String& text)
{
    return removeText (text, "db").getFloatValue();
}

// Twenty decibels are a factor of ten: 0 gives 1 and 20 gives 10.
float dbToGain (float db)
{
    // Silent where the value shows as -inf: a fader at the bottom of a -60 dB range is off.
    return db > silentDecibels ? std::pow (10.0f, db * 0.05f) : 0.0f;
}

DisplayValue timeToDisplay (float seconds)
{
    if (seconds == 0.0f)
        return { "0", "ms" };

    // Switches to seconds slightly early, so 0.9996 s reads "1.00" s and not "1000" ms.
    if (seconds >= 0.999f)
        return { toFixed (seconds, 2), "s" };

    const auto ms = static_cast<double> (seconds) * 1000.0;

    // Negative times also end here, which keeps them away from the logarithm below.
    if (seconds < 1.0e-4f)
        return { toFixed (ms, 3), "ms" };

    // Three significant digits. The small bias keeps float error from counting 10 ms (stored as
    // 9.9999998) as a one-digit number.
    const auto digits = static_cast<int> (std::floor (std::log10 (ms) + 1.0 + 1.0e-6));
    // 12.345 ms has two digits before the point and shows one decimal, "12.3"; 0.5 ms has none and
    // shows "0.500".
    const auto decimals = juce::jlimit (0, 3, 3 - digits);
    return { toFixed (ms, decimals), "ms" };
}

float displayToTime (const juce::String& text)
{
    // Must be tested before "s", which "ms" also contains. A number without a unit counts as
    // seconds.
    if (text.contains ("ms"))
        return removeText (text, "ms").getFloatValue() * 0.001f;

    if (text.contains ("s"))
        return removeText (text, "s").getFloatValue();

    return text.getFloatValue();
}

DisplayValue freqToDisplay (float hz)
{
    if (hz >= 10000.0f)
        return { toFixed (static_cast<double> (hz) / 1000.0, 1) + "k", "Hz" };

    // Cuts the fraction off rather than rounding: 440.7 shows as "440".
    if (hz > 100.0f)
        return { juce::String (static_cast<int> (hz)), "Hz" };

    return { toFixed (hz, hz > 10.0f ? 1 : 2), "Hz" };
}

float displayToFreq (const juce::String& text)
{
    // The unit goes first so that a "k" is left at the end: "12.5k Hz" becomes "12.5k" and gives
    // 12500.
    const auto number = removeText (text, "Hz").trim();
    const auto value = number.getFloatValue();
    return number.endsWithIgnoreCase ("k") ? value * 1000.0f : value;
}

DisplayValue degreesToDisplay (float value)
{
    return { juce::String (value), degreeSign() };
}

float displayToDegrees (const juce::String& text)
{
    return removeText (text, degreeSign()).getFloatValue();
}

DisplayValue toggleToDisplay (float value)
{
    return { value != 0.0f ? "on" : "off", {} };
}

float displayToToggle (const juce::String& text)
{
    // Hosts hand back the text they showed.
    const auto trimmed = text.trim();

    if (trimmed.equalsIgnoreCase ("on"))
        return 1.0f;

    if (trimmed.equalsIgnoreCase ("off"))
        return 0.0f;

    // Numbers are accepted as well, so "1" switches on.
    return displayToNumber (text);
}

DisplayValue semitoneToDisplay (float value)
{
    // Rounded to whole cents first, so 3.7 gives 4st -30ct rather than a float-error -29ct.
    const auto totalCents = static_cast<std::int64_t> (roundAway (static_cast<double> (value) * 100.0));
    // Integer division cuts towards zero, so negative values are mirrored to round the same way.
    // 370 cents give 4 and -30; -370 give -4 and +30.
    const auto semitones = totalCents >= 0 ? (totalCents + 50) / 100 : -((50 - totalCents) / 100);
    const auto cents = totalCents - semitones * 100;

    return { juce::String (semitones) + "st " + (cents < 0 ? "-" : "+") + juce::String (std::abs (cents)) + "ct", {} };
}

DisplayValue centToDisplay (float value)
{
    return { toFixed (value, 2), "st" };
}

float displayToPitch (const juce::String& text)
{
    juce::StringArray lines;
    // Turning "st" into a line break separates semitones from cents: "4st -30ct" becomes "4" and
    // "-30", which add up to 3.7.
    lines.addLines (removeText (text.replace ("st", "\n", true), "ct"));

    if (lines.size() == 1)
    {
        // Cents alone ("50ct") are a fraction of a semitone, not semitones.
        const auto value = lines[0].getFloatValue();
        return text.containsIgnoreCase ("ct") && ! text.containsIgnoreCase ("st") ? value / 100.0f : value;
    }

    if (lines.size() == 2)
    {
        // getIntValue reads no leading '+', which the formatter writes for positive cents.
        auto cents = lines[1].trim();

        if (cents.startsWithChar ('+'))
            cents = cents.substring (1);

        return lines[0].getFloatValue() + static_cast<float> (cents.getIntValue()) / 100.0f;
    }

    // Empty text and text with more than two parts give 0.
    return 0.0f;
}

float displayToFraction (const juce::String& text)
{
    if (text.contains ("/"))
    {
        juce::StringArray tokens;
        tokens.addTokens (text, "/", {});

        // "3/4" gives 0.75. With more than one slash only the first number counts.
        if (tokens.size() == 2)
            return tokens[0].getFloatValue() / tokens[1].getFloatValue();

        return tokens[0].getFloatValue();
    }

    return text.getFloatValue();
}

//==============================================================================
DisplayValue channelToDisplay (float value)
{
    // Drops any fraction; channel 0 stands for all channels.
    const auto channel = static_cast<int> (value);
    return { channel != 0 ? juce::String (channel) : juce::String ("all"), {} };
}

float displayToChannel (const juce::String& text)
{
    if (text.equalsIgnoreCase ("all"))
        return 0.0f;

    // Text that holds no number reads as 0 and so also means all channels.
    return static_cast<float> (text.getIntValue());
}

DisplayValue percentToDisplayPrecise (float value)
{
    return { toFixed (static_cast<double> (value) * 100.0, 1), "%" };
}

DisplayValue gainToDisplay (float gain)
{
    // The floor of -100 keeps zero and negative gains away from the logarithm; a gain of 0.5 gives
    // about -6.02.
    const auto db = gain <= 0.0f ? -100.0f : juce::jmax (-100.0f, 20.0f * std::log10 (gain));
    return dbToDisplay (db);
}

DisplayValue noteToDisplay (float value)
{
    return { juce::String (getNoteName (static_cast<int> (value))), {} };
}

float displayToNote (const juce::String& text)
{
    // Only text starting with a letter is taken as a note name; a bare number such as "60" gives
    // -1, the same result as an unknown name.
    if (text.isNotEmpty() && juce::CharacterFunctions::isLetter (text[0]))
        return static_cast<float> (getNoteNumber (text.toStdString()));

    return -1.0f;
}

} // namespace velmora
