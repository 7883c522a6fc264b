/*
 * Saves through a temporary file and checks that the target ends up either fully replaced or
 * untouched. The first test commits to names of up to 255 bytes; the second caps the file size so
 * that writes fail partway, and expects the old text to stay and the temporary file to go. Where a
 * test takes a stream from createOutputStream, it destroys the stream before commit, so that the
 * last buffered bytes have been written when commit decides.
 */
#include "framework/AtomicFileWriter.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace
{
using velmora::AtomicFileWriter;

// The temporary name adds 22 bytes to the target's: a target name the system takes must never
// make one it refuses (a preset named at length, in a script of three bytes a character).
TEST (AtomicFileWriter, EveryNameTheSystemTakesCanBeReplaced)
{
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder().getChildFile ("names");

    struct Case
    {
        const char* what;
        juce::String name;
    };

    // With the 22 added bytes, 230 becomes 252 and still fits in 255, but the last three names
    // (255, 252 and 249 bytes) would not. Shortened to the 233 bytes that leave room, the last two
    // would be cut inside a character, as 233 is a multiple of neither 3 nor 2.
    const Case cases[] = {
        { "a short name",                  "piano.vlpreset" },
        { "230 bytes",                     juce::String::repeatedString ("a", 221) + ".vlpreset" },
        { "255 bytes",                     juce::String::repeatedString ("a", 246) + ".vlpreset" },
        { "three-byte characters",         juce::String::repeatedString (juce::String::fromUTF8 ("\xe9\x9f\xb3"), 82) + ".vlpre" },
        { "two-byte characters, cut odd",  juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 120) + ".vlpreset" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_LE (c.name.getNumBytesAsUTF8(), 255u);
        const auto target = folder.getChildFile (c.name);

        // The first pass creates the target, the second replaces one that exists.
        for (const auto* text : { "first", "second" })
        {
            AtomicFileWriter writer (target);
            ASSERT_TRUE (writer.isOpen());

            const auto temporaryName = writer.getTemporaryFile().getFileName();
            EXPECT_TRUE (temporaryName.startsWith (".") && temporaryName.endsWith (".tmp")) << temporaryName;
            EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (temporaryName.toRawUTF8(), std::numeric_limits<int>::max()));

            {
                const auto stream = writer.createOutputStream();
                ASSERT_NE (stream, nullptr);
                ASSERT_TRUE (stream->writeText (text, false, false, nullptr));
            }

            ASSERT_TRUE (writer.commit());
            EXPECT_EQ (target.loadFileAsString(), text);
        }

        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 1) << "a temporary file stayed";
        // Leaves the folder empty, so that the count of 1 holds for the next name too.
        target.deleteFile();
    }
}

// A nearly full disk takes the first part of a write and refuses the rest: each way of writing
// must see that and leave the old file, however the last bytes reached the disk.
TEST (AtomicFileWriter, AWriteTheDiskCutShortIsNeverCommitted)
{
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder().getChildFile ("full");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto target = folder.getChildFile ("piano.vlpreset");
    const std::vector<char> data (12000, 'n');   // more than the disk takes, less than the buffer

    struct Case
    {
        const char* what;
        std::function<bool (AtomicFileWriter&)> save;
    };

    const Case cases[] = {
        { "text, written as the stream flushes", [&] (AtomicFileWriter& w)
            { return w.writeAndCommit (juce::String (data.data(), data.size()), "\r\n"); } },
        { "bytes, written as the stream flushes", [&] (AtomicFileWriter& w)
            { return w.writeAndCommit (data.data(), data.size()); } },
        { "a stream whose last buffer is written as it is deleted", [&] (AtomicFileWriter& w)
            {
                // The stream lives until the end of this if statement, so its buffer is flushed
                // before the commit below.
                if (auto stream = w.createOutputStream(); stream == nullptr || ! stream->write (data.data(), data.size()))
                    return false;

                return w.commit();
            } },
        { "a stream that seeks back to complete a header", [&] (AtomicFileWriter& w)
            {
                {
                    const auto stream = w.createOutputStream();

                    if (stream == nullptr || ! stream->write (data.data(), data.size()))
                        return false;

                    // Seeking flushes the 12000 bytes, which is where the limit is hit. The 4
                    // bytes then written at the start fit, so a check of the last write alone
                    // would miss the earlier failure.
                    stream->setPosition (0);
                    stream->write ("HEAD", 4);
                }

                return w.commit();
            } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Puts the old text back, since the previous case ended by saving the new one.
        ASSERT_TRUE (target.replaceWithText ("the old preset"));

        {
            const velmora::test::ScopedFileSizeLimit disk (8192);
            AtomicFileWriter writer (target);
            ASSERT_TRUE (writer.isOpen());
            EXPECT_FALSE (c.save (writer)) << "reported saved";
            EXPECT_FALSE (writer.getTemporaryFile().exists()) << "the temporary file stayed";
            // The reason has to be that of the write that failed, even though the temporary file
            // has been removed since.
            EXPECT_EQ (writer.getFailureReason(), juce::String (std::strerror (EFBIG)));
        }

        EXPECT_EQ (target.loadFileAsString(), "the old preset");
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 1);

        // What fits is still saved.
        const velmora::test::ScopedFileSizeLimit disk (8192);
        EXPECT_TRUE (AtomicFileWriter (target).writeAndCommit ("the new preset", nullptr));
        EXPECT_EQ (target.loadFileAsString(), "the new preset");
    }
}
} // namespace
