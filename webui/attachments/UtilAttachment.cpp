/*
 * Binds the page's utility calls on the connection, and holds the zlib and Base64 conversions that
 * two of them use. Shared text goes through compressString and then toBase64, and comes back
 * through fromBase64 and then decompressString; both zlib directions run in runStream, which owns
 * the ending of the stream. Stored values go either to the processor or to the settings file, and
 * each save also sends an event so that the page learns of it. Bad input is reported by throwing
 * from the bound function, while a load for an unknown or empty key answers with an empty value.
 */
#include "webui/attachments/UtilAttachment.h"

#include "framework/Resources.h"
#include "webui/ConnectedProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <zlib.h>

#include <array>
#include <climits>
#include <limits>
#include <stdexcept>

namespace velmora
{
namespace
{
// Compressing and decompressing share the window size: 15 means a zlib header and a 32 KiB window,
// and an inflater set to it also takes streams made with a smaller one.
constexpr int compressionLevel = 9;
constexpr int windowBits = 15;
constexpr int memoryLevel = 9;
// The result grows by this much for each call into zlib, so memory follows the output actually
// produced.
constexpr size_t outputStep = 32768;

constexpr std::string_view base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/** The value of each byte in the alphabet; -1 for bytes outside it. */
constexpr std::array<signed char, 256> makeBase64Values()
{
    // Zero is the value of 'A', so every entry has to be set to -1 before the alphabet is filled
    // in.
    std::array<signed char, 256> values {};

    for (auto& value : values)
        value = -1;

    // 'A' gets 0, 'a' gets 26, '0' gets 52 and '/' gets 63.
    for (size_t i = 0; i < base64Alphabet.size(); ++i)
        values[static_cast<unsigned char> (base64Alphabet[i])] = static_cast<signed char> (i);

    return values;
}

constexpr auto base64Values = makeBase64Values();

[[noreturn]] void throwZlibError (const char* what, int code)
{
    // zlib's own message text is left out: the page shows this text, and the code says enough.
    throw std::runtime_error (std::string ("Exception during zlib ") + what + ": (" + std::to_string (code) + ") ");
}

/** zlib takes 32-bit lengths. */
uInt checkedLength (size_t size)
{
    // A plain cast would drop the high bits, and zlib would then work on a part of the text
    // without any error.
    if (size > UINT_MAX)
        throw std::runtime_error ("Text is too large");

    return static_cast<uInt> (size);
}

/** Runs all of the input through an initialised stream in output steps while it answers
    Z_OK, then ends it. Throws unless the stream reached its end, or when the output passes
    the limit: the room given is never more than one byte past it, so a bomb costs no more. */
template <typename Step, typename End>
std::string runStream (z_stream& stream, const std::string& input, size_t limit, const char* what, Step step, End end)
{
    std::string result;
    int status = Z_OK;

    try
    {
        // Set inside the try block, because checkedLength can throw and the stream must be ended
        // then too. The const_cast is for zlib's older pointer type; the input is not written to.
        stream.next_in = reinterpret_cast<Bytef*> (const_cast<char*> (input.data()));
        stream.avail_in = checkedLength (input.size());

        // Input that is cut short lets zlib make no progress, which it answers with Z_BUF_ERROR;
        // that ends the loop, and the check after it throws.
        do
        {
            const auto start = result.size();
            // With a limit of 100 and nothing written yet the room is 101, so a 101st byte shows
            // that the limit was passed. The subtraction cannot wrap, since a result above the
            // limit throws before the next round.
            const auto room = limit - start < outputStep ? limit - start + 1 : outputStep;
            result.resize (start + room);
            stream.next_out = reinterpret_cast<Bytef*> (result.data() + start);
            stream.avail_out = static_cast<uInt> (room);
            status = step (stream);
            // avail_out is the room zlib left unused, so this cuts the string back to the bytes
            // really written; the next round starts there.
            result.resize (start + room - stream.avail_out);

            if (result.size() > limit)
                throw std::runtime_error ("Decompressed text is larger than " + std::to_string (limit / (1024 * 1024)) + " MiB");
        }
        while (status == Z_OK);
    }
    catch (...)
    {
        end (&stream);
        throw;
    }

    end (&stream);

    if (status != Z_STREAM_END)
        throwZlibError (what, status);

    return result;
}

/** A settings-file value for a page value: numbers, bools and texts as themselves, anything
    else as its JSON text. */
juce::var toSettingsValue (const Value& value)
{
    switch (value.type())
    {
        case Value::value_t::number_float:     return value.get<double>();
        case Value::value_t::number_integer:   return static_cast<juce::int64> (value.get<std::int64_t>());
        case Value::value_t::number_unsigned:
        {
            // Above the signed range a 64-bit var would wrap: the digits are kept as text.
            const auto number = value.get<std::uint64_t>();
            // 9223372036854775807 still fits and is stored as a number; 9223372036854775808 is
            // stored as its digits.
            return number <= static_cast<std::uint64_t> (std::numeric_limits<juce::int64>::max())
                       ? juce::var (static_cast<juce::int64> (number))
                       : juce::var (juce::String (number));
        }
        case Value::value_t::boolean:          return value.get<bool>();
        case Value::value_t::string:           return juce::String::fromUTF8 (value.get_ref<const std::string&>().c_str());
        case Value::value_t::null:
        case Value::value_t::object:
        case Value::value_t::array:
        case Value::value_t::binary:
        case Value::value_t::discarded:
        default:                               return juce::String::fromUTF8 (toJSON (value).c_str());
    }
}
} // namespace

//==============================================================================
UtilAttachment::UtilAttachment (UIConnection* c, ConnectedProcessor* p)
    : UIAttachment (c), processor (p)
{
    jassert (processor != nullptr);
}

UtilAttachment::~UtilAttachment() = default;

//==============================================================================
std::string UtilAttachment::compressString (const std::string& bytes)
{
    // Zeroed fields make zlib use its own allocator.
    z_stream stream {};

    if (deflateInit2 (&stream, compressionLevel, Z_DEFLATED, windowBits, memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error ("deflateInit failed while compressing.");

    // The largest size_t serves as no limit. Z_FINISH is right from the first call because all of
    // the input is handed over at once.
    return runStream (stream, bytes, std::numeric_limits<size_t>::max(), "compression",
                      [] (z_stream& s) { return deflate (&s, Z_FINISH); }, deflateEnd);
}

std::string UtilAttachment::decompressString (const std::string& data, size_t limit)
{
    z_stream stream {};

    if (inflateInit2 (&stream, windowBits) != Z_OK)
        throw std::runtime_error ("inflateInit failed while decompressing.");

    return runStream (stream, data, limit, "decompression", [] (z_stream& s) { return inflate (&s, Z_NO_FLUSH); }, inflateEnd);
}

//==============================================================================
std::string UtilAttachment::toBase64 (const std::string& bytes)
{
    std::string text;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve ((bytes.size() + 2) / 3 * 4);

    for (size_t i = 0; i < bytes.size(); i += 3)
    {
        const auto available = std::min<size_t> (3, bytes.size() - i);
        std::uint32_t group = 0;

        // Missing bytes count as zero, so the group has 24 bits in every case. The single byte 'M'
        // (77) gives 77 << 16.
        for (size_t j = 0; j < 3; ++j)
            group = (group << 8) | (j < available ? static_cast<unsigned char> (bytes[i + j]) : 0u);

        // A group of n bytes fills n + 1 characters and the rest become '='. For 'M' the first two
        // indices are 19 and 16, which gives "TQ==".
        for (size_t j = 0; j < 4; ++j)
            text += j <= available ? base64Alphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }

    return text;
}

std::string UtilAttachment::fromBase64 (const std::string& text)
{
    // Padded Base64 comes in groups of four. Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0)
        throw std::runtime_error ("Failed to decode string");

    std::string bytes;
    bytes.reserve (text.size() / 4 * 3);

    for (size_t i = 0; i < text.size(); i += 4)
    {
        const auto isLastGroup = i + 4 == text.size();
        // Padding counts in the last group alone, and at most two characters of it. A '=' anywhere
        // else is looked up like other characters, gives -1 and is refused.
        const auto padding = isLastGroup ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2u : 1u) : 0u) : 0u;
        std::uint32_t group = 0;

        for (size_t j = 0; j < 4; ++j)
        {
            // Padding adds six zero bits. The cast to unsigned char keeps bytes above 127 from
            // becoming negative indices.
            const auto value = j < 4 - padding ? base64Values[static_cast<unsigned char> (text[i + j])] : 0;

            if (value < 0)
                throw std::runtime_error ("Failed to decode string");

            group = (group << 6) | static_cast<std::uint32_t> (value);
        }

        // "TQ==" has a padding of 2, so one byte is taken from the top of the group: 77, the 'M'
        // again.
        for (size_t j = 0; j < 3 - padding; ++j)
            bytes += static_cast<char> ((group >> (16 - 8 * j)) & 0xff);
    }

    return bytes;
}

//==============================================================================
void UtilAttachment::addBindings()
{
    // The compressed bytes are not valid text, so they go to the page as Base64.
    connection->bind ("juce_compressString", [] (const Value& args) -> Value
    {
        return toBase64 (compressString (getArgument (args, 0, "")));
    });

    connection->bind ("juce_decompressString", [] (const Value& args) -> Value
    {
        // Uses the default limit of maximumDecompressedSize, because the code may come from
        // anywhere.
        return decompressString (fromBase64 (getArgument (args, 0, "")));
    });

    connection->bind ("juce_saveInProcessor", [this] (const Value& args) -> Value
    {
        const auto key = getArgument (args, 0, "");
        auto value = getArgument (args, 1, "");
        const auto inPresets = getArgument<bool> (args, 2, false);

        // With an empty key nothing is stored and no event is sent.
        if (key.empty())
            return {};

        processor->setUIDataEntry (key, { std::move (value), inPresets });
        // The value was moved into the entry above, so the event is built from the arguments.
        connection->eventCallback ("window.ui.processorValueUpdated", { args[0], args[1] });
        return {};
    });

    connection->bind ("juce_loadFromProcessor", [this] (const Value& args) -> Value
    {
        const auto key = getArgument (args, 0, "");

        // The empty key is sorted out first, so the processor is asked for real keys alone.
        if (const auto entry = key.empty() ? std::nullopt : processor->getUIDataEntry (key))
            return entry->value;

        return {};
    });

    connection->bind ("juce_saveInConfig", [this] (const Value& args) -> Value
    {
        const auto key = getArgument (args, 0, "");
        const auto value = getArgument<Value> (args, 1, {});

        if (! key.empty())
        {
            auto& config = Resources::getInstance()->getConfigFile();
            config.setValue (juce::String::fromUTF8 (key.c_str()), toSettingsValue (value));
            config.save();
        }

        connection->eventCallback ("window.ui.configValueUpdated", { args[0], value });
        return {};
    });

    connection->bind ("juce_loadFromConfig", [] (const Value& args) -> Value
    {
        const auto key = juce::String::fromUTF8 (getArgument (args, 0, "").c_str());
        auto& config = Resources::getInstance()->getConfigFile();

        // Asking containsKey tells a missing key, answered with an empty value, from one stored as
        // empty text.
        if (key.isEmpty() || ! config.containsKey (key))
            return {};

        // The answer is text whatever was saved: a stored 5 comes back as "5", and the page has to
        // convert it.
        return config.getValue (key).toStdString();
    });

    connection->bind ("juce_Log", [] (const Value& args) -> Value
    {
        juce::Logger::outputDebugString (juce::String::fromUTF8 (getArgument (args, 0, "").c_str()));
        return {};
    });

    connection->bind ("juce_copyToClipboard", [] (const Value& args) -> Value
    {
        juce::SystemClipboard::copyTextToClipboard (juce::String::fromUTF8 (getArgument (args, 0, "").c_str()));
        return {};
    });

    connection->bind ("juce_getTextFromClipboard", [] (const Value&) -> Value
    {
        return juce::SystemClipboard::getTextFromClipboard().toStdString();
    });

    connection->bind ("juce_setDefaultBPM", [this] (const Value& args) -> Value
    {
        // A missing argument means 120, which lies inside the accepted range.
        const auto bpm = getArgument<int> (args, 0, 120);

        // A tempo of 0 or less would divide by zero in every tempo-synced value.
        if (bpm < minimumBPM || bpm > maximumBPM)
            throw std::invalid_argument ("The default tempo must be from " + std::to_string (minimumBPM) + " to "
                                         + std::to_string (maximumBPM) + " BPM");

        processor->defaultBPM.store (static_cast<double> (bpm));
        return {};
    });

    connection->bind ("juce_getDefaultBPM", [this] (const Value&) -> Value
    {
        return processor->defaultBPM.load();
    });

    connection->bind ("juce_emitSignal", [this] (const Value& args) -> Value
    {
        std::vector<Value> eventArgs { Value (getArgument (args, 0, "")) };

        // The second argument is passed on only when the page gave one, so a bare signal arrives
        // with one argument and not with an added null.
        if (args.size() > 1)
            eventArgs.push_back (args[1]);

        connection->eventCallback ("window.ui.onSignal", eventArgs);
        return {};
    });
}

} // namespace velmora
