/*
 * Turns Scala text into a list of tones, each with its pitch in cents, or throws a ParseError at
 * the first fault. parse walks the text once, line by line, through three states (description,
 * count, tones) and hands the first word of each pitch line to parseTone. The trimming helpers
 * return views into the caller's text, so that text must outlive them. twelveToneEqual builds its
 * scale directly, without any text.
 */
#include "sampler/ScalaScale.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace sampler2
{
namespace
{
// '\n' is absent because parse has already split there; '\r' counts as space, so CRLF line ends
// leave no stray character on a word.
constexpr bool isSpace (char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed (std::string_view s) noexcept
{
    while (! s.empty() && isSpace (s.front()))
        s.remove_prefix (1);

    while (! s.empty() && isSpace (s.back()))
        s.remove_suffix (1);

    return s;
}

/** The line's first word: the value, with any trailing text (a name, a comment) cut off. */
std::string_view firstWord (std::string_view line) noexcept
{
    line = trimmed (line);
    size_t end = 0;

    while (end < line.size() && ! isSpace (line[end]))
        ++end;

    return line.substr (0, end);
}

std::string quoted (std::string_view s)
{
    return "\"" + std::string (s) + "\"";
}

// Succeeds only if the number fills the whole of s: "12x" stops before the 'x', and empty or
// out-of-range input fails too, all giving nullopt.
template <typename Number>
std::optional<Number> parseWhole (std::string_view s) noexcept
{
    // from_chars never looks at the locale, so "701.955" reads the same everywhere.
    Number value {};
    const auto* end = s.data() + s.size();
    const auto result = std::from_chars (s.data(), end, value);

    if (s.empty() || result.ec != std::errc() || result.ptr != end)
        return std::nullopt;

    return value;
}

// The decimal point alone decides the kind: "2.0" is two cents, while "2" is the ratio 2/1, an
// octave.
ScalaScale::Tone parseTone (std::string_view word, int line)
{
    ScalaScale::Tone tone;
    tone.text = std::string (word);

    if (word.find ('.') != std::string_view::npos)
    {
        auto number = word;

        // from_chars refuses a leading '+', so it is dropped first.
        if (! number.empty() && number.front() == '+')
            number.remove_prefix (1);

        const auto cents = parseWhole<double> (number);

        if (! cents.has_value() || ! std::isfinite (*cents))
            throw ScalaScale::ParseError (line, quoted (word) + " is not a pitch in cents");

        tone.kind = ScalaScale::Tone::Kind::cents;
        tone.cents = *cents;
        return tone;
    }

    // Without a slash, the whole word becomes the numerator over 1. In "3/2/1" the denominator
    // would be "2/1", which parseWhole refuses.
    const auto slash = word.find ('/');
    const auto numerator = parseWhole<long long> (word.substr (0, slash));
    const auto denominator = slash == std::string_view::npos ? std::optional<long long> (1)
                                                             : parseWhole<long long> (word.substr (slash + 1));

    if (! numerator.has_value() || ! denominator.has_value())
        throw ScalaScale::ParseError (line, quoted (word) + " is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)");

    if (*numerator <= 0 || *denominator <= 0)
        throw ScalaScale::ParseError (line, quoted (word) + " is not a pitch: a ratio needs a positive numerator and denominator");

    tone.kind = ScalaScale::Tone::Kind::ratio;
    tone.numerator = *numerator;
    tone.denominator = *denominator;
    // Ratios are stored in cents too, so getOctaves needs no case for them. The casts avoid
    // integer division: 3/2 gives 1.5 and about 701.955 cents, not 1 and 0.
    tone.cents = 1200.0 * std::log2 ((double) *numerator / (double) *denominator);
    return tone;
}
} // namespace

//==============================================================================
ScalaScale::ParseError::ParseError (int lineNumber, const std::string& message)
    : std::runtime_error (lineNumber > 0 ? "Scala scale, line " + std::to_string (lineNumber) + ": " + message
                                         : "Scala scale: " + message),
      line (lineNumber)
{
}

//==============================================================================
ScalaScale ScalaScale::parse (const std::string& text)
{
    ScalaScale scale;
    scale.rawText = text;

    std::string_view rest (text);

    // A UTF-8 byte order mark would otherwise end up in the description or hide a '!' that opens
    // the first line.
    if (rest.substr (0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix (3);

    enum class Expecting
    {
        description,
        count,
        tones
    };

    auto expecting = Expecting::description;
    long long count = 0;
    int lineNumber = 0;

    // count is 0 until its line is read, so it may limit the loop only in the tones state.
    while (! rest.empty() && (expecting != Expecting::tones || (long long) scale.tones.size() < count))
    {
        const auto lineEnd = rest.find ('\n');
        const auto line = rest.substr (0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr (lineEnd + 1);
        ++lineNumber;

        // Only a '!' in the first column makes a comment. The line is already counted, so errors
        // keep the text's own numbering.
        if (! line.empty() && line.front() == '!')
            continue;

        if (expecting == Expecting::description)
        {
            // The description may be empty, so a blank line here is the description.
            scale.description = std::string (trimmed (line));
            expecting = Expecting::count;
            continue;
        }

        const auto word = firstWord (line);

        if (word.empty())
            continue;

        if (expecting == Expecting::count)
        {
            const auto number = parseWhole<long long> (word);

            if (! number.has_value())
                throw ParseError (lineNumber, quoted (word) + " is not a number of notes");

            // Guarantees that a parsed scale has a last tone to serve as its period.
            if (*number < 1)
                throw ParseError (lineNumber, "a scale needs at least one note, the file gives " + std::string (word));

            count = *number;
            expecting = Expecting::tones;
            continue;
        }

        scale.tones.push_back (parseTone (word, lineNumber));
    }

    // Anything after the last pitch line is ignored, as Scala itself does.
    if (expecting == Expecting::description)
        throw ParseError (0, "the text is empty");

    if (expecting == Expecting::count)
        throw ParseError (0, "the number of notes is missing");

    if ((long long) scale.tones.size() < count)
        throw ParseError (0, std::to_string (count) + " notes announced but only "
                                 + std::to_string (scale.tones.size()) + " found");

    return scale;
}

ScalaScale ScalaScale::twelveToneEqual()
{
    ScalaScale scale;
    scale.description = "12 tone equal temperament";

    for (int i = 1; i <= 12; ++i)
    {
        // The implied 1/1 is not stored, so the steps run from 100 to 1200 cents and the last one
        // gives a period of one octave.
        Tone tone;
        tone.cents = 100.0 * i;
        tone.text = std::to_string (100 * i) + ".0";
        scale.tones.push_back (tone);
    }

    return scale;
}

} // namespace sampler2
