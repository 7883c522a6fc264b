#include "framework/AtomicFileWriter.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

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
        target.deleteFile();
    }
}
} // namespace
