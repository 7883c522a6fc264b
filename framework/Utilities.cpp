/*
 * Helpers for delayed calls, version numbers, file reading and text decoding. The file functions
 * keep to a size limit given by the caller and throw rather than return part of a file;
 * readTextFileWithLimit adds the conversion of UTF-16. textFromBytes does not reject malformed
 * input: findMalformedUTF8 decides whether the bytes are read as UTF-8 or as one character each.
 */
#include "framework/Utilities.h"

#include <algorithm>
#include <stdexcept>

namespace
{
// Owns itself: deletes itself after its one call.
class DelayedLambdaHelper : private juce::Timer
{
public:
    DelayedLambdaHelper (std::function<void()> functionToCall, int milliseconds)
        : function (std::move (functionToCall))
    {
        startTimer (milliseconds);
    }

private:
    void timerCallback() override
    {
        // Stopped first, so a function that runs a modal loop cannot be called twice.
        stopTimer();

        if (function != nullptr)
            function();

        delete this;
    }

    std::function<void()> function;

    JUCE_DECLARE_NON_COPYABLE (DelayedLambdaHelper)
};
} // namespace

void callDelayed (std::function<void()> function, int milliseconds)
{
    // The helper frees itself after the call and no handle is kept to cancel it, so whatever the
    // function captures must still be valid when the timer fires.
    new DelayedLambdaHelper (std::move (function), milliseconds);
}

// "1.2.3" gives (1 * 256 + 2) * 256 + 3 = 66051. Shorter versions are not padded, "1.2" giving
// 258, so compare results only between strings with equally many parts, at most four, each from 0
// to 255.
juce::uint32 versionStringToInt (const juce::String& version)
{
    juce::StringArray parts;
    parts.addTokens (version, ".", {});
    parts.trim();
    parts.removeEmptyStrings();

    juce::uint32 result = 0;

    for (const auto& part : parts)
        result = result * 256u + static_cast<juce::uint32> (part.getIntValue());

    return result;
}

FileReadError::FileReadError (const std::string& message, const juce::String& systemReason)
    : std::runtime_error (message),
      reason (systemReason)
{
}

// FileReadError is itself a std::runtime_error, the type thrown for a file over the limit, so a
// caller telling the two apart must catch FileReadError first.
std::string readFileWithLimit (const juce::File& file, size_t maximumSize)
{
    juce::FileInputStream stream (file);

    if (! stream.openedOk())
        throw FileReadError ("the file cannot be opened", stream.getStatus().getErrorMessage());

    const auto tooLarge = [maximumSize] { return std::runtime_error ("the file is larger than " + std::to_string (maximumSize) + " bytes"); };

    if (stream.getTotalLength() > static_cast<juce::int64> (maximumSize))
        throw tooLarge();

    // The length can be wrong for special files, and a file can grow while it is read: one
    // byte more than the length tells.
    std::string bytes (static_cast<size_t> (std::max<juce::int64> (stream.getTotalLength(), 0)) + 1, '\0');
    size_t filled = 0;

    for (;;)
    {
        if (filled == bytes.size())
        {
            if (bytes.size() > maximumSize)
                throw tooLarge();

            // Growth stops at one byte over the limit, and filling that byte proves the file too
            // large. With a limit of 10000 and a reported length of 0, the sizes run 1, 4096,
            // 8192, 10001.
            bytes.resize (std::min (maximumSize + 1, std::max<size_t> (bytes.size() * 2, 4096)));
        }

        const auto chunk = std::min<size_t> (bytes.size() - filled, 1 << 20);
        const auto read = stream.read (bytes.data() + filled, static_cast<int> (chunk));

        if (read <= 0)
            break;

        filled += static_cast<size_t> (read);
    }

    // The loop ends alike at the end of the file and on a failed read; the status tells them
    // apart.
    if (stream.getStatus().failed())
        throw FileReadError ("the file cannot be read", stream.getStatus().getErrorMessage());

    bytes.resize (filled);
    return bytes;
}

std::string readTextFileWithLimit (const juce::File& file, size_t maximumSize)
{
    auto bytes = readFileWithLimit (file, maximumSize);

    if (bytes.size() >= 2 && (bytes.compare (0, 2, "\xff\xfe") == 0 || bytes.compare (0, 2, "\xfe\xff") == 0))
        return juce::String::createStringFromData (bytes.data(), static_cast<int> (bytes.size())).toStdString();

    return bytes;
}

// Returns the index where the first bad sequence begins, not of the byte inside it that broke the
// rule, or npos when there is none. A zero byte counts as malformed.
size_t findMalformedUTF8 (std::string_view text) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text.data());
    const auto size = text.size();

    for (size_t i = 0; i < size;)
    {
        const auto lead = bytes[i];

        if (lead == 0)
            return i;

        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        const size_t extra = lead >= 0xc2 && lead <= 0xdf ? 1
                           : lead >= 0xe0 && lead <= 0xef ? 2
                           : lead >= 0xf0 && lead <= 0xf4 ? 3
                           : 0;

        // A sequence cut short by the end of the text stops here, before the checks below could
        // read past it.
        if (extra == 0 || size - i <= extra)
            return i;

        // The second byte's range also rules out overlong forms, surrogates and code points
        // beyond U+10FFFF, which JUCE would write back as character numbers no reader takes.
        const auto second = bytes[i + 1];
        const auto low  = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        const auto high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;

        if (second < low || second > high)
            return i;

        for (size_t k = 2; k <= extra; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return i;

        i += extra + 1;
    }

    return std::string_view::npos;
}

// One malformed sequence switches the whole text to one character per byte, zero bytes dropped: E9
// becomes U+00E9, but a valid C3 A9 in the same text becomes two characters.
juce::String textFromBytes (std::string_view bytes)
{
    if (findMalformedUTF8 (bytes) == std::string_view::npos)
        return juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()));

    juce::String text;
    text.preallocateBytes (bytes.size() * 2);

    for (const auto byte : bytes)
        if (byte != 0)
            text += juce::String::charToString (static_cast<juce::juce_wchar> (static_cast<unsigned char> (byte)));

    return text;
}

juce::File getFileInFolder (const juce::File& folder, const juce::String& name)
{
    // getChildFile takes a leading '~' as the start of an absolute path, which would lead out of
    // the folder, so such a name is joined by hand.
    if (name.startsWithChar ('~'))
        return juce::File (folder.getFullPathName() + juce::File::getSeparatorString() + name);

    return folder.getChildFile (name);
}
