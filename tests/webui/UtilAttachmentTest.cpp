/*
 * Calls the utility functions as a page would, through a fake connection, and checks their
 * answers, their errors and the events they send. Compressed texts are compared with zlib and
 * JUCE's Base64 used directly, so that an error shared by both directions of the attachment cannot
 * hide. Values saved in the processor or in the settings are read back both through the page and
 * from the place that stores them. Arguments are written as JSON arrays, and a missing one is
 * expected to answer "Index out of range".
 */
#include "webui/attachments/UtilAttachment.h"

#include "framework/Resources.h"
#include "support/TestEnvironment.h"
#include "webui/ConnectedTestProcessor.h"

#include <gtest/gtest.h>

#include <zlib.h>

namespace
{
using velmora::UtilAttachment;
using velmora::Value;
using velmora::test::ConnectedTestProcessor;

const std::string outOfRange = "Index out of range";

// compressBound gives the worst-case size for the buffer; compress2 then puts the real length into
// size, and the result is cut to it.
std::string zlibCompress (const std::string& bytes, int level)
{
    auto size = compressBound (static_cast<uLong> (bytes.size()));
    std::string result (size, '\0');
    EXPECT_EQ (compress2 (reinterpret_cast<Bytef*> (result.data()), &size, reinterpret_cast<const Bytef*> (bytes.data()),
                          static_cast<uLong> (bytes.size()), level), Z_OK);
    result.resize (size);
    return result;
}

std::string juceBase64 (const std::string& bytes)
{
    return juce::Base64::toBase64 (bytes.data(), bytes.size()).toStdString();
}

/** Text that does not compress to nothing: letters, spaces and line breaks from a fixed seed. */
std::string makeText (size_t size)
{
    juce::Random random (42);
    std::string text;

    // One byte is added at a time, so the text has exactly the requested number of bytes.
    while (text.size() < size)
        text += " \nabcdefghijklmnopqrstuvwxyzäöü"[random.nextInt (30)];

    return text;
}

class UtilAttachmentTest : public ::testing::Test
{
protected:
    Value call (const std::string& function, const std::string& args)   { return page.call (function, velmora::parseJSON (args)); }
    std::string errorOf (const std::string& function, const std::string& args)   { return page.errorOf (function, velmora::parseJSON (args)); }

    std::string decompress (const std::string& code)
    {
        return page.call ("juce_decompressString", Value::array ({ code })).get<std::string>();
    }

    // Declared first, so it is in place before the resources and the processor are built and is
    // destroyed after them.
    velmora::test::ScopedTestHome home;
    std::shared_ptr<Resources> resources = Resources::getInstance();
    ConnectedTestProcessor processor;
    // A reference into the processor, so it has to be declared after it.
    velmora::test::FakeConnection& page = processor.getPage();
};

//==============================================================================
TEST_F (UtilAttachmentTest, CompressedTextsComeBackWhole)
{
    // Besides the empty text, these cover multi-byte characters with quotes and line breaks, a
    // text that compresses little, and one that shrinks so far that its output is many times
    // longer than its code.
    for (const auto& text : { std::string(), std::string ("ünï ☃ 𝄞 \"quoted\"\r\n\ttab"), makeText (100 * 1024),
                              std::string (300000, 'a') })
    {
        const auto what = "a text of " + std::to_string (text.size()) + " bytes";
        const auto code = page.call ("juce_compressString", Value::array ({ text })).get<std::string>();

        EXPECT_EQ (decompress (code), text) << what;

        // A plain zlib stream in standard Base64, which any other reader takes.
        juce::MemoryOutputStream decoded;
        ASSERT_TRUE (juce::Base64::convertFromBase64 (decoded, code)) << what;
        // uncompress reads the room in the buffer from size. The buffer is exactly as long as the
        // text, so a stream holding more would fail instead of being cut short.
        auto size = static_cast<uLongf> (text.size());
        std::string unpacked (text.size(), '\0');
        EXPECT_EQ (uncompress (reinterpret_cast<Bytef*> (unpacked.data()), &size, static_cast<const Bytef*> (decoded.getData()),
                               static_cast<uLong> (decoded.getDataSize())), Z_OK) << what;
        EXPECT_EQ (unpacked, text) << what;
    }

    EXPECT_EQ (call ("juce_compressString", R"([""])"), "eNoDAAAAAAE=") << "an empty stream at the best level";
    EXPECT_EQ (call ("juce_compressString", R"([5])"), "eNoDAAAAAAE=") << "a number reads as an empty text";
}

TEST_F (UtilAttachmentTest, StreamsOfOtherCompressorsAndLevelsAreRead)
{
    const auto text = "ünï ☃ " + makeText (70000);

    // Level 0 stores the bytes without compressing them, and 1 is zlib's fastest level. The reader
    // must not depend on the level that the attachment itself writes.
    for (const auto level : { 0, 1, 6 })
        EXPECT_EQ (decompress (juceBase64 (zlibCompress (text, level))), text) << "level " << level;
}

TEST_F (UtilAttachmentTest, CodesThatAreNotWholeStreamsAreRefused)
{
    const auto stream = zlibCompress ("some text to share", 9);
    auto damagedChecksum = stream;
    // A zlib stream ends with a four-byte checksum of the text. Changing its last byte leaves the
    // compressed data whole, so only the checksum comparison can notice it.
    damagedChecksum.back() = static_cast<char> (damagedChecksum.back() ^ 0x55);

    // Two layers can refuse a code. Bad Base64 fails before zlib sees anything; after that zlib's
    // own number is in the message: -5 when the stream ends too early, -3 when its contents are
    // wrong. Cutting five bytes off removes the checksum and the last byte of the data before it.
    const std::vector<std::pair<std::string, std::string>> cases {
        { "hello", "Failed to decode string" },
        { "aGVsbG8", "Failed to decode string" },                         // not a whole group
        { "aGVs bG8=", "Failed to decode string" },
        { "aG=sbG8=", "Failed to decode string" },
        { "aA==aGVs", "Failed to decode string" },                        // padding before the end
        { "a===", "Failed to decode string" },
        { "", "Exception during zlib decompression: (-5) " },
        { juceBase64 ("abcde"), "Exception during zlib decompression: (-3) " },   // no zlib header
        { juceBase64 (stream.substr (0, stream.size() - 5)), "Exception during zlib decompression: (-5) " },
        { juceBase64 (damagedChecksum), "Exception during zlib decompression: (-3) " },
    };

    for (const auto& [code, error] : cases)
        EXPECT_EQ (page.errorOf ("juce_decompressString", Value::array ({ code })), error) << code;

    // A null is taken as a code and fails in zlib, while an absent argument is refused before any
    // decoding.
    EXPECT_EQ (errorOf ("juce_decompressString", "[null]"), "Exception during zlib decompression: (-5) ");
    EXPECT_EQ (errorOf ("juce_decompressString", "[]"), outOfRange);
    EXPECT_EQ (errorOf ("juce_compressString", "[]"), outOfRange);
}

TEST_F (UtilAttachmentTest, DecompressionStopsPastSixteenMebibytes)
{
    const auto limit = UtilAttachment::maximumDecompressedSize;
    ASSERT_EQ (limit, 16u * 1024 * 1024);

    // The limit is inclusive: a text of exactly 16 MiB still comes back.
    EXPECT_EQ (decompress (juceBase64 (zlibCompress (std::string (limit, '\0'), 9))).size(), limit);

    // Under 100 kB of code for 64 MiB of text.
    const auto bomb = juceBase64 (zlibCompress (std::string (4 * limit, '\0'), 9));
    // Deflate shrinks repeated bytes by roughly a thousand to one, so 64 MiB becomes about 65 kB,
    // and Base64 adds a third. The length of a code therefore says nothing about the size of its
    // text.
    EXPECT_LT (bomb.size(), 100000u);
    EXPECT_EQ (page.errorOf ("juce_decompressString", Value::array ({ bomb })), "Decompressed text is larger than 16 MiB");
    // One byte past the limit is the smallest size refused; with the accepted text above, this
    // fixes the boundary from both sides.
    EXPECT_EQ (page.errorOf ("juce_decompressString", Value::array ({ juceBase64 (zlibCompress (std::string (limit + 1, 'x'), 1)) })),
               "Decompressed text is larger than 16 MiB");
}

TEST_F (UtilAttachmentTest, Base64IsTheStandardForm)
{
    // Lengths 0 to 7 leave each remainder of a division by three, so codes with no, one and two
    // padding signs all occur.
    for (size_t length = 0; length < 8; ++length)
    {
        // The length is passed because the second byte is zero, which would otherwise end the
        // string.
        const auto bytes = std::string ("\xff\x00\x7f\x80\x01\xfe\x3e\x3f", length);
        const auto text = UtilAttachment::toBase64 (bytes);

        EXPECT_EQ (text, juceBase64 (bytes)) << length << " bytes";
        EXPECT_EQ (UtilAttachment::fromBase64 (text), bytes) << length << " bytes";
    }
}

//==============================================================================
TEST_F (UtilAttachmentTest, PageDataIsKeptInTheProcessor)
{
    struct Case
    {
        const char* args;
        std::optional<UIDataEntry> stored;   // under "key"
        const char* event;                   // arguments of the event; nullptr: none
    };

    // Only a text is stored as it is; the number 42 is stored as an empty text. For the flag, 1
    // counts as true but the text "true" counts as false. An empty key stores nothing and sends no
    // event.
    const std::vector<Case> cases {
        { R"(["key", "value", true])", UIDataEntry { "value", true }, R"(["key","value"])" },
        { R"(["key", "value", false])", UIDataEntry { "value", false }, R"(["key","value"])" },
        { R"(["key", 42, 1])", UIDataEntry { "", true }, R"(["key",42])" },   // the event carries what the page sent
        { R"(["key", "value", "true"])", UIDataEntry { "value", false }, R"(["key","value"])" },
        { R"(["", "value", true])", std::nullopt, nullptr },
    };

    for (const auto& c : cases)
    {
        // A new processor for each case, so an entry left by an earlier case cannot stand in for
        // one that was not stored.
        ConnectedTestProcessor fresh;
        auto& freshPage = fresh.getPage();

        EXPECT_EQ (freshPage.call ("juce_saveInProcessor", velmora::parseJSON (c.args)), Value()) << c.args;
        EXPECT_EQ (fresh.getUIDataEntry ("key"), c.stored) << c.args;
        EXPECT_EQ (freshPage.call ("juce_loadFromProcessor", velmora::parseJSON (R"(["key"])")),
                   c.stored.has_value() ? Value (c.stored->value) : Value()) << c.args;

        const auto events = freshPage.takeEvents ("window.ui.processorValueUpdated");
        // Asserted, not just expected, because events[0] is read below.
        ASSERT_EQ (events.size(), c.event != nullptr ? 1u : 0u) << c.args;

        if (c.event != nullptr)
        {
            EXPECT_EQ (velmora::toJSON (events[0].args), c.event) << c.args;
        }
    }

    EXPECT_EQ (call ("juce_loadFromProcessor", R"(["never saved"])"), Value());
    EXPECT_EQ (call ("juce_loadFromProcessor", R"([""])"), Value());
    // The flag has no default: leaving it out is an error.
    EXPECT_EQ (errorOf ("juce_saveInProcessor", R"(["key", "value"])"), outOfRange);
    EXPECT_EQ (errorOf ("juce_loadFromProcessor", "[]"), outOfRange);
}

TEST_F (UtilAttachmentTest, SettingsKeepEveryKindOfValueAsText)
{
    struct Case
    {
        const char* value;
        const char* stored;
    };

    // Texts are stored without their JSON quotes, booleans as 1 and 0, and the rest as JSON.
    // 5000000000 does not fit in 32 bits, and 18446744073709551615 is the largest unsigned 64-bit
    // number, which a double could not hold exactly.
    const std::vector<Case> cases {
        { R"("text ünï")", "text ünï" },
        { "3.5", "3.5" },
        { "-0.125", "-0.125" },
        { "5000000000", "5000000000" },
        { "-5000000000", "-5000000000" },
        { "18446744073709551615", "18446744073709551615" },
        { "true", "1" },
        { "false", "0" },
        { R"({"a":[1,"x"],"b":null})", R"({"a":[1,"x"],"b":null})" },
        { "[]", "[]" },
        { "null", "null" },
    };

    for (const auto& c : cases)
    {
        // The value is already JSON, so it is put in unquoted: 3.5 gives ["key", 3.5].
        const auto args = "[\"key\", " + std::string (c.value) + "]";
        EXPECT_EQ (call ("juce_saveInConfig", args), Value()) << c.value;

        // Saved at once: a reader of the file sees it.
        Resources reader;
        EXPECT_EQ (reader.getConfigFile().getValue ("key"), juce::String::fromUTF8 (c.stored)) << c.value;
        // Loading gives the stored text, not the original kind: a saved 3.5 comes back as "3.5"
        // and true as "1".
        EXPECT_EQ (call ("juce_loadFromConfig", R"(["key"])"), c.stored) << c.value;

        const auto events = page.takeEvents ("window.ui.configValueUpdated");
        ASSERT_EQ (events.size(), 1u) << c.value;
        // The arguments are parsed and written again because toJSON leaves out the space after the
        // comma.
        EXPECT_EQ (velmora::toJSON (events[0].args), velmora::toJSON (velmora::parseJSON (args))) << "sent as the page gave it";
    }

    // Unlike saving in the processor, an empty key still sends the event here, although nothing is
    // stored.
    EXPECT_EQ (call ("juce_saveInConfig", R"(["", "ignored"])"), Value());
    EXPECT_EQ (page.takeEvents ("window.ui.configValueUpdated").size(), 1u) << "also for an empty key";
    EXPECT_FALSE (resources->getConfigFile().containsKey (""));

    EXPECT_EQ (call ("juce_loadFromConfig", R"(["never saved"])"), Value());
    EXPECT_EQ (call ("juce_loadFromConfig", R"([""])"), Value());
    EXPECT_EQ (errorOf ("juce_saveInConfig", R"(["key"])"), outOfRange);
    EXPECT_EQ (errorOf ("juce_loadFromConfig", "[]"), outOfRange);
}

//==============================================================================
TEST_F (UtilAttachmentTest, TheDefaultTempoIsAWholeNumberOfBeatsWithinLimits)
{
    const std::string refused = "The default tempo must be from 1 to 999 BPM";

    struct Case
    {
        const char* args;
        std::string error;
        double tempo;   // afterwards, starting from 100
    };

    // Fractions are cut off, so 127.9 becomes 127. A null or an object gives 120, and true counts
    // as 1. 1e300 fits no integer type, so it has to be refused before any conversion to one.
    const std::vector<Case> cases {
        { "[127.9]", {}, 127 },
        { "[1]", {}, 1 },
        { "[999]", {}, 999 },
        { "[null]", {}, 120 },
        { "[{}]", {}, 120 },
        { "[true]", {}, 1 },
        { "[0]", refused, 100 },
        { "[0.5]", refused, 100 },
        { "[-120]", refused, 100 },
        { "[1000]", refused, 100 },
        { "[1e300]", refused, 100 },
        { "[]", outOfRange, 100 },
    };

    for (const auto& c : cases)
    {
        // Set anew for each case, so a refused call shows as an unchanged 100.
        processor.defaultBPM.store (100.0);
        EXPECT_EQ (errorOf ("juce_setDefaultBPM", c.args), c.error) << c.args;
        EXPECT_EQ (call ("juce_getDefaultBPM", "[]"), c.tempo) << c.args;
    }
}

TEST_F (UtilAttachmentTest, SignalsCarryTheirValueOnlyWhenGiven)
{
    // An explicit null is passed on as a second argument, while an absent one leaves the event
    // with the name alone. A name that is not a text becomes empty, and arguments after the second
    // are dropped.
    const std::vector<std::pair<const char*, const char*>> cases {
        { R"(["ready"])", R"(["ready"])" },
        { R"(["ready", null])", R"(["ready",null])" },
        { R"(["ready", {"n":[1,2]}])", R"(["ready",{"n":[1,2]}])" },
        { R"([7, "x", "ignored"])", R"(["","x"])" },
    };

    for (const auto& [args, event] : cases)
    {
        EXPECT_EQ (call ("juce_emitSignal", args), Value()) << args;
        const auto events = page.takeEvents ("window.ui.onSignal");
        ASSERT_EQ (events.size(), 1u) << args;
        EXPECT_EQ (velmora::toJSON (events[0].args), event) << args;
    }

    EXPECT_EQ (errorOf ("juce_emitSignal", "[]"), outOfRange);
}

TEST_F (UtilAttachmentTest, TextGoesThroughTheClipboard)
{
    EXPECT_EQ (call ("juce_copyToClipboard", R"(["shared ünï ☃"])"), Value());
    // Reads what the line above copied, so the order of the two calls matters.
    EXPECT_EQ (call ("juce_getTextFromClipboard", "[]"), "shared ünï ☃");
    EXPECT_EQ (errorOf ("juce_copyToClipboard", "[]"), outOfRange);
}

} // namespace
