/*
 * Checks the resource generator from the outside: each test writes small files into a folder of
 * its own, runs the tool as a child process and judges it by its exit code, its output and the
 * header and source it leaves. The folder must exist before run() is called and is deleted after
 * the test. One table is accepted, several are refused.
 */
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace
{
/** Runs the generator over files created in a fresh temporary folder. */
class EmbedResourcesTool : public ::testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    struct Result
    {
        juce::uint32 exitCode = 0;
        juce::String output;
    };

    Result run (const std::vector<juce::String>& relativePaths, bool createFiles = true)
    {
        // The file paths come after "--", which keeps them apart from the header and source
        // options.
        juce::StringArray command { CORVANTIDE_EMBED_RESOURCES_PATH,
                                    "--header", header.getFullPathName(),
                                    "--source", source.getFullPathName(),
                                    "--" };

        for (const auto& path : relativePaths)
        {
            const auto file = folder.getChildFile (path);

            // Without createFiles the path still goes on the command line, which is how a missing
            // input is tried.
            if (createFiles)
            {
                file.getParentDirectory().createDirectory();
                file.replaceWithText ("contents of " + path);
            }

            command.add (file.getFullPathName());
        }

        juce::ChildProcess process;
        EXPECT_TRUE (process.start (command));

        Result result;
        // The output is read to its end before the wait: a child that fills the pipe while nobody
        // reads would block and not finish. The exit code is asked for last, once the process has
        // ended.
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (10000);
        result.exitCode = process.getExitCode();
        return result;
    }

    // Unique per test process: CTest runs the cases in parallel processes.
    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("embed-resources-test-" + juce::Uuid().toString()) };
    // Built from folder, so header and source must stay declared after it: members are initialised
    // in declaration order.
    juce::File header { folder.getChildFile ("Table.h") };
    juce::File source { folder.getChildFile ("Table.cpp") };

    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
};

TEST_F (EmbedResourcesTool, WritesATableForDistinctNames)
{
    const auto result = run ({ "Aa", "Ab.txt", "web/index.html" });

    EXPECT_EQ (result.exitCode, 0u) << result.output;
    EXPECT_TRUE (header.loadFileAsString().contains ("extern const char index_html[];"));
    EXPECT_TRUE (source.loadFileAsString().contains ("\"contents of web/index.html\""));
}

TEST_F (EmbedResourcesTool, RefusesTablesItCouldNotLookUp)
{
    struct Case
    {
        const char* description;
        std::vector<juce::String> files;
        const char* expectedMessage;
        bool createFiles = true;
    };

    // "Aa" and "BB" collide: 65 * 31 + 97 and 66 * 31 + 66 both give 2112, which is 0x840.
    const Case cases[] = {
        { "equal hashes",                 { "ok.txt", "Aa", "BB" },        "share the hash 0x00000840" },
        { "names equal after the rule",   { "a-b.txt", "ab.txt" },         "both map to the resource name \"ab_txt\"" },
        { "one file name in two folders", { "one/x.txt", "two/x.txt" },    "both map to the resource name \"x_txt\"" },
        { "name clashes with a size",     { "a", "aSize" },                "already uses" },
        { "name clashes with the API",    { "getNamedResource" },          "already uses" },
        { "name is no identifier",        { "a b.txt" },                   "not a C++ identifier" },
        { "file is missing",              { "missing.txt" },               "cannot open", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const auto result = run (c.files, c.createFiles);

        EXPECT_EQ (result.exitCode, 1u);
        EXPECT_TRUE (result.output.contains (c.expectedMessage)) << result.output;
        // A refused run must leave neither output behind, not even a partial one.
        EXPECT_FALSE (header.exists());
        EXPECT_FALSE (source.exists());
    }
}

} // namespace
