/*
 * Checks what PackExtractor leaves on disk, and what it reports, after unpacking a zip into a
 * folder that already holds a file of the user's. Each test builds a zip from a list of entries or
 * from raw bytes, runs the extractor and compares the outcome with the names found under the work
 * folder. The fixture's extract() writes and unpacks in one step, and getNewNames() lists what was
 * gained, so an empty list means nothing was installed. Tests that unpack several packs into one
 * folder delete the installed files in between, because a file already there counts as the user's
 * and is skipped.
 */
#include "instrument/downloads/PackExtractor.h"

#include "instrument/support/ZipFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using velmora::test::ZipEntrySpec;
using velmora::test::zipEntry;

/** A pack folder holding one file of the user's, and a zip beside it to unpack. */
class PackExtractorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder and the user's file exist before a pack arrives. Tests compare this text
        // afterwards, also when a pack brings a beside.txt of its own.
        folder.createDirectory();
        userFile.replaceWithText ("the user's own");
    }

    // Uses the same zip path for each call and unpacks into the folder the zip lies in. The
    // default shouldStop answers false, so the extraction runs to its end unless a test passes its
    // own callback.
    PackExtractor::Result extract (const std::vector<ZipEntrySpec>& entries, PackExtractor::Options options = {},
                                   std::function<bool()> shouldStop = [] { return false; })
    {
        EXPECT_TRUE (velmora::test::writeZip (zip, entries));
        return PackExtractor (std::move (options)).extract (zip, folder, {}, shouldStop);
    }

    /** Every name in the pack folder and the work folder, except the fixtures. */
    juce::StringArray getNewNames() const
    {
        juce::StringArray names;

        // Searches the whole work folder, not just the pack folder, so a file that escaped upwards
        // within it shows in the list. Hidden files are left out of this pass.
        for (const auto& f : work.getFolder().findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, true, "*",
                                                              juce::File::FollowSymlinks::no))
            names.add (f.getRelativePathFrom (work.getFolder()));

        // Dot files lying directly in the pack folder are picked up here, so a fork such as
        // ._readme.txt cannot land unnoticed. The names are again relative to the work folder, as
        // in the first pass.
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*", juce::File::FollowSymlinks::no))
            names.add (f.getRelativePathFrom (work.getFolder()));

        names.removeString ("pack");
        names.removeString ("pack/pack.zip");
        names.removeString ("pack/beside.txt");
        // A folder search promises no order. Sorting with case counted makes the list comparable,
        // so expected lists must be written in that order too.
        names.sort (false);
        return names;
    }

    // Must stay the first member: the initialisers of the three below it are derived from its
    // folder, in this order.
    velmora::test::ScopedTestHome work;
    juce::File folder = work.getFolder().getChildFile ("pack");
    juce::File zip = folder.getChildFile ("pack.zip");
    juce::File userFile = folder.getChildFile ("beside.txt");
};

TEST_F (PackExtractorTest, FilesOfEveryInnerFolderLandFlatAndFoldersAndForksAreDropped)
{
    // Five entries give three files: the folder entry makes nothing, inner folders and the "./"
    // step fall away from the names, and the __MACOSX entry is dropped without being reported as
    // skipped.
    const auto result = extract ({ { "Pack/", {} },
                                   zipEntry ("Pack/readme.txt", "read me"),
                                   zipEntry ("Pack/samples/deep/a.wav", "wave"),
                                   zipEntry ("./top.sm2", "{}"),
                                   zipEntry ("__MACOSX/Pack/._readme.txt", "fork") });

    EXPECT_EQ (result.outcome, PackExtractor::Outcome::complete) << result.error;
    EXPECT_EQ (getNewNames(), (juce::StringArray { "pack/a.wav", "pack/readme.txt", "pack/top.sm2" }));
    EXPECT_EQ (folder.getChildFile ("a.wav").loadFileAsString(), "wave");
    EXPECT_TRUE (zip.existsAsFile()) << "the zip is the caller's to delete";
    EXPECT_TRUE (result.skippedFiles.isEmpty());
}

// As archivers make them: compressed entries, whose checksums cover the uncompressed bytes.
TEST_F (PackExtractorTest, ACompressedPackInstallsItsFilesIntact)
{
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, while the
    // text of 15 x 2000 = 30000 characters compresses very well, so both extremes are covered.
    juce::Random random (5);
    juce::MemoryBlock wave (200000);
    random.fillBitsRandomly (wave.getData(), wave.getSize());
    const juce::String text = juce::String::repeatedString ("a line of text\n", 2000);

    juce::ZipFile::Builder builder;
    // The false means the stream does not copy its source, so wave and text must live until
    // writeToStream has run. The builder owns the streams.
    builder.addEntry (new juce::MemoryInputStream (wave, false), 9, "Pack/a.wav", juce::Time::getCurrentTime());
    builder.addEntry (new juce::MemoryInputStream (text.toRawUTF8(), text.getNumBytesAsUTF8(), false), 9, "Pack/readme.txt",
                      juce::Time::getCurrentTime());

    {
        // A juce::FileOutputStream appends to a file that exists, hence the delete. The enclosing
        // block closes the stream, so the zip is fully on disk before the extractor opens it.
        zip.deleteFile();
        juce::FileOutputStream out (zip);
        ASSERT_TRUE (builder.writeToStream (out, nullptr));
    }

    const auto result = PackExtractor ({}).extract (zip, folder, {}, [] { return false; });
    EXPECT_EQ (result.outcome, PackExtractor::Outcome::complete) << result.error;

    juce::MemoryBlock installed;
    folder.getChildFile ("a.wav").loadFileAsData (installed);
    EXPECT_TRUE (installed == wave);
    EXPECT_EQ (folder.getChildFile ("readme.txt").loadFileAsString(), text);
}

TEST_F (PackExtractorTest, NeverReplacesAFileItDidNotBringAndTheLaterOfTwoSameNamesWins)
{
    // The later in the pack, whichever folder's name sorts first.
    for (const auto* second : { "Pack/two/c.txt", "Pack/a/c.txt" })
    {
        SCOPED_TRACE (second);
        folder.getChildFile ("a.txt").replaceWithText ("mine");

        const auto result = extract ({ zipEntry ("Pack/a.txt", "theirs"),
                                       zipEntry ("Pack/one/c.txt", "first"),
                                       zipEntry (second, "second"),
                                       zipEntry ("Pack/beside.txt", "theirs") });

        EXPECT_EQ (result.outcome, PackExtractor::Outcome::complete) << result.error;
        EXPECT_EQ (folder.getChildFile ("a.txt").loadFileAsString(), "mine");
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
        EXPECT_EQ (folder.getChildFile ("c.txt").loadFileAsString(), "second");
        // A skipped file does not make the outcome a failure; it is reported by its bare name,
        // without the folder it had in the pack.
        EXPECT_EQ (result.skippedFiles, (juce::StringArray { "a.txt", "beside.txt" }));
        EXPECT_EQ (getNewNames(), (juce::StringArray { "pack/a.txt", "pack/c.txt" }));
        // Without this the second pass would find c.txt already there, treat it as the user's and
        // skip it.
        folder.getChildFile ("c.txt").deleteFile();
    }
}

TEST_F (PackExtractorTest, HostilePacksInstallNothingOutsideAndAreReported)
{
    // Builds a path of the given number of one-letter folders: depth 200 gives 408 characters and
    // is accepted, depth 600 gives 1208 and is refused.
    const auto deepPath = [] (int depth)
    {
        juce::String path;

        for (int i = 0; i < depth; ++i)
            path << "d/";

        return path + "deep.txt";
    };

    // The entry holds 25 bytes but declares 4; the next one holds 5 and declares 4000. Both
    // directions of a wrong size must fail the pack.
    auto lying = zipEntry ("Pack/big.wav", "more bytes than it claims");
    lying.declaredSize = 4;
    auto truncated = zipEntry ("Pack/short.wav", "fewer");
    truncated.declaredSize = 4000;
    ZipEntrySpec link { "Pack/passwd", juce::MemoryBlock ("/etc/passwd", 11), true };
    ZipEntrySpec folderLink { "Pack/up", juce::MemoryBlock ("../..", 5), true };

    struct Case
    {
        const char* what;
        std::vector<ZipEntrySpec> entries;
        PackExtractor::Outcome outcome;
        juce::StringArray installed;
    };

    // Links are dropped and the rest of the pack still installs, while a path that steps outside
    // fails the whole pack: in "a parent step" the good ok.txt comes first and still must not be
    // installed.
    const std::vector<Case> cases {
        { "a link beside a file",      { link, folderLink, zipEntry ("Pack/ok.txt", "ok") },          PackExtractor::Outcome::complete, { "pack/ok.txt" } },
        { "a file through a link",     { folderLink, zipEntry ("Pack/up/escape.txt", "out") },        PackExtractor::Outcome::complete, { "pack/escape.txt" } },
        { "a parent step",             { zipEntry ("ok.txt", "ok"), zipEntry ("../escape.txt", "out") }, PackExtractor::Outcome::failed, {} },
        { "a parent step inside",      { zipEntry ("Pack/../../escape.txt", "out") },                 PackExtractor::Outcome::failed, {} },
        { "a backslash parent step",   { zipEntry ("..\\escape.txt", "out") },                        PackExtractor::Outcome::failed, {} },
        { "an absolute path",          { zipEntry ("/tmp/escape.txt", "out") },                       PackExtractor::Outcome::failed, {} },
        { "a home folder",             { zipEntry ("~/escape.txt", "out") },                          PackExtractor::Outcome::failed, {} },
        { "another user's home",       { zipEntry ("~root/escape.txt", "out") },                      PackExtractor::Outcome::failed, {} },
        { "a file named like a home",  { zipEntry ("Pack/~nobody-here", "out"), zipEntry ("Pack/~", "out") }, PackExtractor::Outcome::complete, { "pack/~", "pack/~nobody-here" } },
        { "a step of dots only",       { zipEntry ("Pack/.../escape.txt", "out") },                   PackExtractor::Outcome::failed, {} },
        { "a path too long",           { zipEntry (deepPath (600), "deep") },                         PackExtractor::Outcome::failed, {} },
        { "deep but allowed nesting",  { zipEntry (deepPath (200), "deep") },                         PackExtractor::Outcome::complete, { "pack/deep.txt" } },
        { "more bytes than declared",  { zipEntry ("ok.txt", "ok"), lying },                          PackExtractor::Outcome::failed, {} },
        { "fewer bytes than declared", { truncated },                                                 PackExtractor::Outcome::failed, {} },
        { "no entries",                { },                                                           PackExtractor::Outcome::failed, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = extract (c.entries);

        EXPECT_EQ (result.outcome, c.outcome) << result.error;
        EXPECT_EQ (getNewNames(), c.installed);
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
        EXPECT_FALSE (work.getFolder().getChildFile ("escape.txt").exists());
        EXPECT_FALSE (juce::File ("/tmp/escape.txt").exists());
        // JUCE resolves a leading "~" to the user's home folder, so this looks in the real home.
        // The installed names checked above begin with "pack/", which keeps their "~" an ordinary
        // character.
        EXPECT_FALSE (juce::File ("~/escape.txt.unpacking").exists());
        EXPECT_TRUE (zip.getParentDirectory().findChildFiles (juce::File::findDirectories, false, "*.unpack").isEmpty())
            << "the unpacking folder stayed behind";

        if (c.outcome == PackExtractor::Outcome::failed)
        {
            EXPECT_TRUE (result.error.isNotEmpty());
        }

        // Cleans up for the next case, which would otherwise skip a file of the same name and see
        // it in its list.
        for (const auto& name : c.installed)
            work.getFolder().getChildFile (name).deleteFile();
    }
}

TEST_F (PackExtractorTest, DamagedOrForeignFilesAreNotPacks)
{
    const auto entries = std::vector<ZipEntrySpec> { zipEntry ("a.txt", "a"), zipEntry ("b.txt", "b") };
    ASSERT_TRUE (velmora::test::writeZip (zip, entries));
    juce::MemoryBlock whole;
    zip.loadFileAsData (whole);

    // b.txt's one byte, after its local header and name: the sizes still agree.
    auto changed = whole;
    // A local header takes 30 bytes and each name 5, so b's byte sits at 30 + 5 + 1 + 30 + 5 = 71.
    // This holds only while the entries are stored uncompressed, which the next line confirms.
    const auto at = 30 + 5 + 1 + 30 + 5;
    ASSERT_EQ (changed[at], 'b');
    changed[at] = 'x';

    // A zip ends with a record of at least 22 bytes that locates its directory, so cutting 30
    // bytes off destroys it. The changed byte leaves the structure whole and can be noticed only
    // through the checksum.
    const std::vector<std::pair<const char*, juce::MemoryBlock>> files {
        { "text", juce::MemoryBlock ("<html>not found</html>", 22) },
        { "empty", {} },
        { "cut before its directory", juce::MemoryBlock (whole.getData(), whole.getSize() - 30) },
        { "a byte of a file changed", changed },
    };

    for (const auto& [what, bytes] : files)
    {
        SCOPED_TRACE (what);
        zip.replaceWithData (bytes.getData(), bytes.getSize());
        const auto result = PackExtractor ({}).extract (zip, folder, {}, [] { return false; });

        EXPECT_EQ (result.outcome, PackExtractor::Outcome::failed);
        EXPECT_TRUE (getNewNames().isEmpty());
    }
}

TEST_F (PackExtractorTest, DeclaredSizesThatDoNotFitAreRefusedBeforeAnythingIsWritten)
{
    PackExtractor::Options options;
    // With 100 bytes free, either 60-byte file would fit alone but the two need 120, so the sizes
    // must be added up before the first is written.
    options.getFreeSpace = [] (const juce::File&) { return juce::int64 { 100 }; };

    auto huge = zipEntry ("Pack/huge.wav", "tiny");
    huge.declaredSize = 0xfffffff0;   // a claim only; the real bytes never get that far
    const auto result = extract ({ zipEntry ("Pack/a.txt", std::string (60, 'a')), zipEntry ("Pack/b.txt", std::string (60, 'b')) }, options);

    EXPECT_EQ (result.outcome, PackExtractor::Outcome::noFreeSpace);
    EXPECT_TRUE (getNewNames().isEmpty());
    EXPECT_EQ (extract ({ huge }, options).outcome, PackExtractor::Outcome::noFreeSpace);
    EXPECT_TRUE (getNewNames().isEmpty());
}

TEST_F (PackExtractorTest, AStopInstallsNothing)
{
    // The first two questions are answered with false and the third with true, so the stop comes
    // after the extraction has begun to ask, not at its start.
    int asked = 0;
    const auto result = extract ({ zipEntry ("a.txt", "a"), zipEntry ("b.txt", "b") }, {}, [&] { return ++asked > 2; });

    EXPECT_EQ (result.outcome, PackExtractor::Outcome::stopped);
    EXPECT_TRUE (getNewNames().isEmpty());
}

} // namespace
