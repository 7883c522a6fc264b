/*
 * Exercises helpers that turn outside input into something the program can use: a delayed
 * callback, a version number packed into an integer, and text from files or raw bytes. The
 * callback test pumps the message loop itself, so nothing scheduled can run until it does. The
 * others walk a table of inputs and expected results and name the failing case. For files and
 * bytes the outcome is either well-formed text or, where a file cannot be read within its limit,
 * an error with a fixed message.
 */
#include "framework/Utilities.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

//==============================================================================
TEST (Utilities, CallDelayedRunsOnceOnTheMessageThread)
{
    for (const auto fromBackgroundThread : { false, true })
    {
        SCOPED_TRACE (fromBackgroundThread ? "from a background thread" : "from the message thread");
        // Created anew in each round, so a call counted in the first cannot satisfy the second.
        // The callback holds them by reference.
        std::atomic<int> calls { 0 };
        std::atomic<bool> onMessageThread { false };

        const auto schedule = [&]
        {
            callDelayed ([&]
            {
                onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
                ++calls;
            }, 100);
        };

        // The join ends the scheduling thread before any message is pumped, so the pending call
        // must not depend on that thread still running.
        if (fromBackgroundThread)
            std::thread (schedule).join();
        else
            schedule();

        EXPECT_EQ (calls, 0) << "not called at once";
        EXPECT_TRUE (velmora::test::pumpUntil ([&] { return calls > 0; }, 5000));
        // Pumps on for three times the delay of 100, so that a repeating timer would raise the
        // count above one.
        velmora::test::pumpMessages (300);
        EXPECT_EQ (calls, 1);
        EXPECT_TRUE (onMessageThread);
    }
}

TEST (Utilities, VersionStringToInt)
{
    const struct { const char* text; juce::uint32 expected; } cases[] {
        { "1.0.8",            0x10008u },
        { "2..5",             517u },
        { " 1 . 2 ",          0x102u },
        { "3",                3u },
        { "",                 0u },
        { "...",              0u },
        { "1.2.3.4",          0x01020304u },
        { "1.2.3.4.5",        0x02030405u }, // the top part wraps away
        { "255.255.255.255",  0xffffffffu },
        { "1.256",            0x200u },      // parts are not clamped to a byte
        { "1.2beta",          0x102u },      // a part counts up to its first non-digit
        { "x.7",              7u },
        { "-1",               0xffffffffu },
    };

    // The results follow from total = total * 256 + part. "2..5" gives 2 * 256 + 5 = 517, so the
    // empty part is skipped; counted as a zero it would give 131077. "1.256" gives 256 + 256 =
    // 0x200, the large part carrying into the one before it. A part without leading digits, as in
    // "x.7", adds 0, and -1 wraps to all bits set.
    for (const auto& c : cases)
        EXPECT_EQ (versionStringToInt (c.text), c.expected) << '"' << c.text << '"';
}

TEST (Utilities, FilesAreReadWithinTheirLimit)
{
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder();
    constexpr size_t limit = 1000;

    // Stores the bytes unchanged, so the size on disk is exactly the length given and zero bytes
    // survive.
    const auto write = [&] (const char* name, const std::string& bytes)
    {
        const auto file = folder.getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    };

    // /dev/zero never ends and has no meaningful size, so the limit has to be applied to the bytes
    // actually read. Without the assertion, a failed link would quietly turn this case into a
    // second missing file.
    const auto link = folder.getChildFile ("endless");
    ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (link, false));

    // An empty error: the read gives the text.
    const struct { juce::File file; std::string text; const char* error; } cases[] = {
        { write ("at-limit", std::string (limit, 'x')),            std::string (limit, 'x'),  "" },
        { write ("over-limit", std::string (limit + 1, 'x')),      {},                        "the file is larger than 1000 bytes" },
        { link,                                                    {},                        "the file is larger than 1000 bytes" },
        { folder.getChildFile ("missing"),                         {},                        "the file cannot be opened" },
        { write ("utf-16", std::string ("\xff\xfe{\0\"\0\xe9\0", 8)), "{\"\xc3\xa9",            "" },
    };

    // The limit is inclusive: 1000 bytes are read, 1001 are refused. The last case is
    // little-endian UTF-16 with a byte order mark; its length of 8 is given because a plain
    // literal would stop at the first zero byte. It must come back as UTF-8.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file.getFileName());

        try
        {
            EXPECT_EQ (readTextFileWithLimit (c.file, limit), c.text);
            // Reached when the read returned, which is right only for a case that expects no
            // error. Otherwise this fails, so a missing exception is noticed.
            EXPECT_STREQ (c.error, "");
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), c.error);
        }
    }
}

TEST (Utilities, BytesFromOutsideBecomeWellFormedText)
{
    // The expected text as UTF-8; a malformed input reads byte by byte as Latin-1.
    const struct { std::string bytes; size_t firstMalformed; const char* text; } cases[] = {
        { "plain",                        std::string::npos, "plain" },
        { "caf\xc3\xa9",                  std::string::npos, "caf\xc3\xa9" },
        { "caf\xe9",                      3,                 "caf\xc3\xa9" },
        { "ends inside \xf0\x9f",         12,                "ends inside \xc3\xb0\xc2\x9f" },
        { "\xc0\xaf overlong",            0,                 "\xc3\x80\xc2\xaf overlong" },
        { "\xf5\x80\x80\x80 beyond",      0,                 "\xc3\xb5\xc2\x80\xc2\x80\xc2\x80 beyond" },
        { "\xf4\x90\x80\x80 beyond",      0,                 "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80 beyond" },
        { "\xe0\x9f\xbf overlong",       0,                 "\xc3\xa0\xc2\x9f\xc2\xbf overlong" },
        { "\xed\xa0\x80 surrogate",      0,                 "\xc3\xad\xc2\xa0\xc2\x80 surrogate" },
        { "\xf4\x8f\xbf\xbf last",        std::string::npos, "\xf4\x8f\xbf\xbf last" },
        { std::string ("a\0b", 3),        1,                 "ab" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bytes);
        // The position is that of the first byte of the bad sequence, not of the byte that breaks
        // it: "ends inside " is 12 bytes long, so the cut-off sequence after it is reported at 12.
        // A zero byte counts as malformed too, and is dropped from the text instead of being
        // converted.
        EXPECT_EQ (findMalformedUTF8 (c.bytes), c.firstMalformed);

        const auto text = textFromBytes (c.bytes);
        EXPECT_EQ (text.toStdString(), c.text);
        EXPECT_EQ (findMalformedUTF8 (text.toRawUTF8()), std::string::npos);
        // A lead byte without its continuation bytes could make a step through the text run over
        // the terminator. Dropping one character must shorten the text by exactly one; this needs
        // a text that is not empty, as all of these are.
        EXPECT_EQ (text.substring (1).length(), text.length() - 1) << "steps stay inside the text";
    }
}
