/*
 * Runs the launcher with the fake xdg-open first on PATH. The return value tells whether a start
 * was accepted, and the fake's log tells what the started program received and inherited. The
 * child writes that log in its own time, so the tests wait for the records before they compare
 * them.
 */
#include "webui/Launcher.h"

#include "support/TestEnvironment.h"
#include "webui/FakeLauncher.h"

#include <gtest/gtest.h>

namespace
{
using velmora::Launcher;
using velmora::test::pumpUntil;

class LauncherTest : public ::testing::Test
{
protected:
    velmora::test::ScopedTestHome home;
    // Declared before the launcher, so PATH leads to the fake for the launcher's whole life.
    velmora::test::ScopedFakeLauncher fake;
    Launcher launcher;
};

TEST_F (LauncherTest, PassesTheTargetAsOneArgumentAndRunsNoShell)
{
    // A shell given this text would run the touch; a quoting mistake would split it.
    const auto marker = home.getFolder().getChildFile ("ran-a-shell");
    const auto url = "https://example.com/?q=$(touch " + marker.getFullPathName().toStdString()
                     + ")&a='single'&b=\"double\"&c=`id`;echo x | cat\\";

    ASSERT_TRUE (launcher.openURL (url));
    // An assertion, because front() below needs at least one record.
    ASSERT_EQ (fake.waitForArguments (1), (std::vector<std::vector<std::string>> { { url } }));
    EXPECT_FALSE (marker.exists());

    const auto start = fake.getStarts().front();
    // The fake counts descriptors above stderr and reports -1 if it cannot list them, so that
    // failure shows here too.
    EXPECT_EQ (start["inheritedDescriptors"], 0) << "none of the host's descriptors reach the child";
    EXPECT_EQ (start["stdin"], "/dev/null");
    EXPECT_EQ (start["ownSession"], true);

    EXPECT_TRUE (pumpUntil ([&] { return launcher.getNumRunningChildren() == 0; }, 5000)) << "ended children are reaped";
}

TEST_F (LauncherTest, OpensOnlyWebAddresses)
{
    struct Case
    {
        const char* url;
        bool isOpened;
    };

    // The scheme may be in either case, but it must start the text and something must follow the
    // two slashes.
    const std::vector<Case> cases {
        { "https://example.com/", true },
        { "HTTP://EXAMPLE.COM", true },
        { "http://", false },
        { "https:", false },
        { "file:///etc/passwd", false },
        { "/etc/passwd", false },
        { "example.com", false },
        { "javascript:alert(1)", false },
        { " https://example.com/", false },
        { "ftp://example.com/", false },
        { "", false },
    };

    std::vector<std::vector<std::string>> expected;

    for (const auto& c : cases)
    {
        EXPECT_EQ (launcher.openURL (c.url), c.isOpened) << c.url;

        if (c.isOpened)
            expected.push_back ({ c.url });
    }

    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (fake.waitForArguments (expected.size()), expected);
}

TEST_F (LauncherTest, RevealsAFolderItselfAndAFileByItsFolder)
{
    const auto folder = home.getFolder().getChildFile ("it's $(a) \"folder\"");
    const auto file = folder.getChildFile ("file.txt");
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (file.replaceWithText ("x"));

    EXPECT_TRUE (launcher.reveal (folder));
    EXPECT_TRUE (launcher.reveal (file));
    // Starts nothing, so the log below holds two records, both with the folder's path.
    EXPECT_FALSE (launcher.reveal (folder.getChildFile ("missing")));

    const auto path = folder.getFullPathName().toStdString();
    EXPECT_EQ (fake.waitForArguments (2), (std::vector<std::vector<std::string>> { { path }, { path } }));
}

TEST_F (LauncherTest, RefusesWhatTheProgramWouldReadAsAnOptionOrCannotStart)
{
    EXPECT_FALSE (launcher.open ("--help"));
    EXPECT_FALSE (launcher.open (""));

    Launcher missing ("corvantide-no-such-program");
    EXPECT_FALSE (missing.open ("https://example.com/"));
    EXPECT_EQ (missing.getNumRunningChildren(), 0u);

    // A count of 0 is met at once; the pause that follows gives a wrong start time to reach the
    // log.
    EXPECT_TRUE (fake.waitForArguments (0).empty());
}

} // namespace
