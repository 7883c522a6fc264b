/*
 * Calls the attachment's bound functions with JSON arguments, as a page would, and compares the
 * answers with real files on disk. The fixture lays out those files under a scoped home and moves
 * the process into one of the folders. Reveal requests are read back from the fake launcher's log,
 * so no file manager opens.
 */
#include "webui/attachments/FileIOAttachment.h"

#include "support/TestEnvironment.h"
#include "support/FakeConnection.h"
#include "webui/FakeLauncher.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using velmora::Value;

// A folder with a file, a read-only folder, and the current folder moved into the fixture so
// relative paths are the fixture's.
class FileIOAttachmentTest : public ::testing::Test
{
protected:
    // The members have so far only worked out paths. The folder must exist before the file is
    // written into it and before it can become the current folder.
    FileIOAttachmentTest()
    {
        folder.createDirectory();
        file.replaceWithText ("x");
        readOnly.createDirectory();
        readOnly.setReadOnly (true);
        folder.setAsCurrentWorkingDirectory();
        attachment.addBindings();
    }

    // This body runs before the members are destroyed, so the process leaves the folder and the
    // read-only folder becomes writable again while home still exists.
    ~FileIOAttachmentTest() override
    {
        previousFolder.setAsCurrentWorkingDirectory();
        readOnly.setReadOnly (false);
    }

    /** The path of a file as a JSON text. */
    static std::string quoted (const juce::File& f)   { return velmora::toJSON (f.getFullPathName().toStdString()); }

    velmora::test::ScopedTestHome home;
    // Initialised before the constructor body changes the current folder, so it holds the one to
    // go back to.
    juce::File previousFolder = juce::File::getCurrentWorkingDirectory();
    // The spaces, quotes and $( ) would break a path pasted unescaped into JSON or a shell
    // command.
    juce::File folder = home.getFolder().getChildFile ("it's \"a\" $(folder)");
    juce::File file = folder.getChildFile ("file.txt");
    juce::File readOnly = home.getFolder().getChildFile ("read-only");
    velmora::test::FakeConnection page;
    velmora::FileIOAttachment attachment { &page };
};

TEST_F (FileIOAttachmentTest, TellsWhetherPathsExistAndMayBeWritten)
{
    struct Case
    {
        const char* function;
        std::string args;
        bool expected;
    };

    const auto missing = folder.getChildFile ("missing.txt");

    std::vector<Case> cases {
        { "juce_doesFileExist", "[" + quoted (file) + "]", true },
        { "juce_doesFileExist", "[" + quoted (folder) + "]", true },
        { "juce_doesFileExist", "[" + quoted (missing) + "]", false },
        { "juce_doesFileExist", R"(["file.txt"])", true },        // relative to the current folder
        { "juce_doesFileExist", R"(["C:\\file.txt"])", false },   // not a path here
        { "juce_doesFileExist", R"([""])", false },
        { "juce_doesFileExist", R"([7])", false },

        { "juce_doesFileHaveWriteAccess", "[" + quoted (file) + "]", true },
        { "juce_doesFileHaveWriteAccess", "[" + quoted (missing) + "]", true },   // its folder may be written
        { "juce_doesFileHaveWriteAccess", R"([""])", false },
        { "juce_doesFileHaveWriteAccess", R"([{}])", false },
    };

    // Permissions do not stop root.
    if (::geteuid() != 0)
    {
        // The folder exists but refuses writing; "new" does not exist, so its answer depends on
        // that same folder.
        cases.push_back ({ "juce_doesFileHaveWriteAccess", "[" + quoted (readOnly) + "]", false });
        cases.push_back ({ "juce_doesFileHaveWriteAccess", "[" + quoted (readOnly.getChildFile ("new")) + "]", false });
    }

    for (const auto& c : cases)
        EXPECT_EQ (page.call (c.function, velmora::parseJSON (c.args)), c.expected) << c.function << " " << c.args;

    for (const auto* function : { "juce_doesFileExist", "juce_doesFileHaveWriteAccess", "juce_revealPath" })
        EXPECT_EQ (page.errorOf (function, Value::array()), "Index out of range") << function;
}

TEST_F (FileIOAttachmentTest, RevealsAFolderOrTheFolderOfAFileAsOneArgument)
{
    velmora::test::ScopedFakeLauncher fake;
    const auto path = folder.getFullPathName().toStdString();

    // All six answer null. The folder, the file and the relative name each lead to one start with
    // the folder's path; the missing file, the empty text and false start nothing, which leaves
    // three.
    for (const auto& args : { "[" + quoted (folder) + "]",
                              "[" + quoted (file) + "]",
                              "[" + quoted (folder.getChildFile ("missing")) + "]",
                              std::string (R"(["file.txt"])"),
                              std::string (R"([""])"),
                              std::string (R"([false])") })
        EXPECT_EQ (page.call ("juce_revealPath", velmora::parseJSON (args)), Value()) << args;

    EXPECT_EQ (fake.waitForArguments (3), (std::vector<std::vector<std::string>> { { path }, { path }, { path } }));
}

} // namespace
