/*
 * Drives the download bindings the way the page does, by calling them by name on a fake
 * connection, while a loopback server hands out small zip packs. The fixture's helpers queue jobs
 * and read their state through the same bindings, and waitForStatus polls the list until a job has
 * the wanted status. The tests then compare the list, the events sent to the page, the requests
 * the server saw and the files on disk. Replacing a file in the server's folder between two
 * attempts is how a failed download gets a working source for its retry.
 */
#include "instrument/attachments/DownloadAttachment.h"

#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "support/FakeConnection.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using velmora::Value;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;
using velmora::test::zipEntry;

// The page sees statuses as plain numbers, so the enum value is cast once for comparison with
// JSON.
constexpr int complete = static_cast<int> (DownloadStatus::Complete);

/** The attachment on a fake page, downloading from a loopback server into a mappings folder
    that holds one file of the user's. */
class DownloadAttachmentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (server.isRunning());
        mappings.createDirectory();
        userFile.replaceWithText ("the user's own");

        // Random bytes hardly compress, so the zip stays near 300000 bytes and a slowed transfer
        // can be caught part way. The fixed seed gives the same pack on each run.
        juce::Random random (3);
        juce::MemoryBlock wave (300000);
        random.fillBitsRandomly (wave.getData(), wave.getSize());
        ASSERT_TRUE (velmora::test::writeZip (served ("pack.zip"), { zipEntry ("Pack/readme.txt", "read me"), { "Pack/a.wav", wave } }));
        ASSERT_TRUE (velmora::test::writeZip (served ("other.zip"), { zipEntry ("Other/other.txt", "other") }));

        // The folder is passed as a function that captures the fixture, so the attachment must not
        // outlive it.
        attachment = std::make_unique<DownloadAttachment> (&page, [this] { return mappings; });
        // The page can call the sampler functions once this has registered them, so it has to come
        // before the first page.call.
        attachment->addBindings();
    }

    juce::File served (const juce::String& name) const     { return server.getRoot().getChildFile (name); }

    // Queues a served file through the binding and returns the id of its job. Without a target
    // path the zip is aimed at the mappings folder under its own name.
    int queue (const juce::String& file, const juce::String& query = {}, juce::String targetPath = {})
    {
        if (targetPath.isEmpty())
            targetPath = mappings.getChildFile (file).getFullPathName();

        page.call ("sampler_queueDownload", Value::array ({ "Pack " + file.toStdString(), server.url (file, query).toStdString(),
                                                            targetPath.toStdString() }));
        // The binding's result isn't used; the id comes from the last list entry, which relies on
        // new jobs being appended at the end.
        return page.call ("sampler_getDownloads").back()["id"].get<int>();
    }

    Value getDownload (int id)
    {
        for (const auto& download : page.call ("sampler_getDownloads"))
            if (download["id"] == id)
                return download;

        // An id that isn't listed gives a null value, for which getStatus falls back to -1.
        return {};
    }

    int getStatus (int id)                          { return velmora::getMember (getDownload (id), "status", -1); }

    bool waitForStatus (int id, DownloadStatus status, int timeout = 20000)
    {
        return pumpUntil ([&] { return getStatus (id) == static_cast<int> (status); }, timeout);
    }

    // The user's file is left out by name, so the expected lists hold what the jobs installed. Its
    // content is checked separately.
    juce::StringArray getMappingsNames() const     { return velmora::test::getNamesBelow (mappings, { "beside.txt" }); }

    // The order of the members matters: the server and both paths are built from work, and the
    // attachment, which holds a pointer to the page, comes last so that it is destroyed first.
    velmora::test::ScopedTestHome work;
    velmora::test::PackServer server { work.getFolder() };
    juce::File mappings = work.getFolder().getChildFile ("mappings");
    juce::File userFile = mappings.getChildFile ("beside.txt");
    velmora::test::FakeConnection page;
    std::unique_ptr<DownloadAttachment> attachment;
};

//==============================================================================
TEST_F (DownloadAttachmentTest, PacksListInQueueOrderUnderIdsThatAreNeverReused)
{
    EXPECT_EQ (page.names, (std::vector<std::string> { "sampler_getDownloads", "sampler_queueDownload", "sampler_pauseDownload",
                                                            "sampler_resumeDownload", "sampler_cancelDownload", "sampler_retryDownload",
                                                            "sampler_clearDownloads" }));

    const auto first = queue ("pack.zip", "etag=upper&token=secret");
    const auto second = queue ("other.zip");
    EXPECT_EQ (first, 0);
    EXPECT_EQ (second, 1);
    ASSERT_TRUE (waitForStatus (first, DownloadStatus::Complete));
    ASSERT_TRUE (waitForStatus (second, DownloadStatus::Complete));

    const auto download = getDownload (first);
    std::vector<std::string> keys;

    for (const auto& member : download.items())
        keys.push_back (member.key());

    // Compared as a sequence, so the order of the members counts as well as their names.
    EXPECT_EQ (keys, (std::vector<std::string> { "id", "name", "url", "targetFile", "status", "bytesDownloaded", "totalBytes",
                                                 "progress", "error", "httpStatus", "skippedFiles" }));
    EXPECT_EQ (download["url"], server.url ("pack.zip").toStdString()) << "the query may hold a token";
    EXPECT_EQ (download["targetFile"], mappings.getChildFile ("pack.zip").getFullPathName().toStdString());
    EXPECT_EQ (download["totalBytes"], served ("pack.zip").getSize());
    // Neither zip is listed: a pack is unpacked and its zip removed before the job counts as
    // complete. The files also lose their "Pack/" and "Other/" folders.
    EXPECT_EQ (getMappingsNames(), (juce::StringArray { "a.wav", "other.txt", "readme.txt" }));

    page.call ("sampler_clearDownloads");
    EXPECT_TRUE (page.call ("sampler_getDownloads").empty());
    EXPECT_EQ (getMappingsNames(), (juce::StringArray { "a.wav", "other.txt", "readme.txt" })) << "clearing took installed files";

    // The list was empty at this point, yet the next id is 2 and not 0, so clearing doesn't
    // restart the numbering.
    EXPECT_EQ (queue ("other.zip"), 2);
}

TEST_F (DownloadAttachmentTest, RefusedTargetsAndAddressesAreListedAsErrorsAndNeverRequested)
{
    const auto outside = work.getFolder().getChildFile ("outside");
    outside.createDirectory();
    // The path of the link lies inside the mappings folder while its destination doesn't, so
    // comparing path text alone would accept it.
    ASSERT_TRUE (outside.createSymbolicLink (mappings.getChildFile ("link"), true));

    struct Case
    {
        const char* what;
        juce::String url, targetPath;
    };

    const auto good = server.url ("pack.zip");
    // The first eight cases pair a good address with a bad target, the last two a bad address with
    // a good target, so each refusal has one possible cause. "new/../../pack.zip" steps into a
    // folder, back, and then out of mappings.
    const std::vector<Case> cases {
        { "a target elsewhere",              good, outside.getChildFile ("pack.zip").getFullPathName() },
        { "a parent step out",               good, mappings.getFullPathName() + "/../pack.zip" },
        { "a parent step in a new folder",   good, mappings.getFullPathName() + "/new/../../pack.zip" },
        { "a link out of the folder",        good, mappings.getFullPathName() + "/link/pack.zip" },
        { "the folder itself",               good, mappings.getFullPathName() },
        { "a relative path",                 good, "pack.zip" },
        { "no target",                       good, "" },
        { "a Windows path",                  good, "C:\\Users\\pack.zip" },
        { "plain http elsewhere",            "http://example.invalid/pack.zip", mappings.getChildFile ("pack.zip").getFullPathName() },
        { "a file address",                  "file:///etc/passwd", mappings.getChildFile ("passwd").getFullPathName() },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Called directly and not through queue(), which would replace the empty path of the "no
        // target" case with a valid one.
        page.call ("sampler_queueDownload", Value::array ({ "Pack", c.url.toStdString(), c.targetPath.toStdString() }));
        const auto download = page.call ("sampler_getDownloads").back();

        EXPECT_EQ (download["status"], static_cast<int> (DownloadStatus::Error));
        EXPECT_FALSE (download["error"].get<std::string>().empty());
    }

    // Gives a request that was started in spite of the refusal time to reach the server before the
    // list of requests is checked.
    pumpMessages (200);
    EXPECT_TRUE (server.getRequests().empty());
    EXPECT_TRUE (outside.findChildFiles (juce::File::findFilesAndDirectories, true, "*").isEmpty());
    EXPECT_EQ (getMappingsNames(), (juce::StringArray { "link" }));
    EXPECT_EQ (userFile.loadFileAsString(), "the user's own");

    // A new folder inside is fine: it is made.
    const auto id = queue ("other.zip", {}, mappings.getFullPathName() + "/packs/new/other.zip");
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Complete)) << getDownload (id).dump();
    EXPECT_TRUE (mappings.getChildFile ("packs/new/other.txt").existsAsFile());
}

TEST_F (DownloadAttachmentTest, EveryReportReachesThePageUpToComplete)
{
    const auto id = queue ("pack.zip", "rate=600000");
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Complete));
    // The list can show Complete before the last event has reached the page, so this waits for the
    // event itself.
    pumpUntil ([&] { return ! page.getEvents ("window.ui.downloadProgressUpdated").empty()
                            && page.getEvents ("window.ui.downloadProgressUpdated").back().args[0]["status"] == complete; });

    const auto events = page.getEvents ("window.ui.downloadProgressUpdated");
    ASSERT_FALSE (events.empty());
    bool sawTransfer = false;
    float last = 0.0f;

    for (const auto& event : events)
    {
        ASSERT_EQ (event.args.size(), 1u);
        EXPECT_EQ (event.args[0]["id"], id);
        const auto progress = event.args[0]["progress"].get<float>();
        // Progress may stay the same between two reports but never fall.
        EXPECT_GE (progress, last);
        last = progress;
        // Needs at least one report from the middle of the transfer, so a job that jumps straight
        // from 0 to finished fails the test.
        sawTransfer = sawTransfer || (event.args[0]["status"] == static_cast<int> (DownloadStatus::Downloading) && progress > 0.0f && progress < 0.8f);
    }

    EXPECT_TRUE (sawTransfer);
    EXPECT_EQ (events.back().args[0]["status"], complete);
    EXPECT_EQ (events.back().args[0]["progress"], 1.0f);
}

TEST_F (DownloadAttachmentTest, PauseResumeAndCancelByIdAndUnknownIdsDoNothing)
{
    const auto id = queue ("pack.zip", "rate=300000");
    // Waits until data is flowing, so that the pause interrupts a transfer and not a job that is
    // still waiting.
    ASSERT_TRUE (pumpUntil ([&] { return getDownload (id)["bytesDownloaded"].get<juce::int64>() > 20000; }));

    page.call ("sampler_pauseDownload", Value::array ({ id }));
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Paused));
    page.call ("sampler_resumeDownload", Value::array ({ id }));
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Complete));

    // A finished job stays finished.
    page.call ("sampler_resumeDownload", Value::array ({ id }));
    page.call ("sampler_retryDownload", Value::array ({ id }));
    pumpMessages (100);
    EXPECT_EQ (getStatus (id), complete);
    // One request for the start and one for the resume. The resume and retry after completion
    // would have shown up as a third.
    EXPECT_EQ (server.getRequests().size(), 2u);

    const auto cancelled = queue ("other.zip", "rate=1000");
    ASSERT_TRUE (waitForStatus (cancelled, DownloadStatus::Downloading));
    page.call ("sampler_cancelDownload", Value::array ({ cancelled }));
    ASSERT_TRUE (waitForStatus (cancelled, DownloadStatus::Cancelled));

    for (const auto* name : { "sampler_pauseDownload", "sampler_resumeDownload", "sampler_cancelDownload", "sampler_retryDownload" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (page.call (name, Value::array ({ 99 })).is_null());
        // The string is read as id 0, which is the finished pack job, so these calls must leave it
        // untouched as well.
        EXPECT_TRUE (page.call (name, Value::array ({ "not an id" })).is_null()) << "a wrong kind is id 0";
        EXPECT_THROW (page.call (name), std::out_of_range);
    }

    // No other.txt: the cancelled job installed nothing.
    EXPECT_EQ (getMappingsNames(), (juce::StringArray { "a.wav", "readme.txt" }));
}

TEST_F (DownloadAttachmentTest, RetryStartsAfreshIntoTheSameTargetOrAChosenFolder)
{
    // A login page where the pack should be: the job's own zip stays after the failure.
    served ("late.zip").replaceWithText ("<html>log in first</html>");
    // The transfer itself succeeds here, and the job fails when the text turns out not to be a
    // zip.
    const auto id = queue ("late.zip");
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Error));
    EXPECT_TRUE (mappings.getChildFile ("late.zip").existsAsFile());

    served ("pack.zip").copyFileTo (served ("late.zip"));
    page.call ("sampler_retryDownload", Value::array ({ id }));
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Complete)) << getDownload (id).dump();
    // Equal to the size of the new zip alone; a counter that kept running would also include the
    // bytes of the login page.
    EXPECT_EQ (getDownload (id)["bytesDownloaded"], served ("late.zip").getSize()) << "counters carried over";
    EXPECT_EQ (getMappingsNames(), (juce::StringArray { "a.wav", "readme.txt" }));

    // Not served at first; retried into a folder the user chose, after one that does not exist.
    const auto chosen = work.getFolder().getChildFile ("chosen");
    chosen.createDirectory();
    const auto missing = queue ("missing.zip");
    ASSERT_TRUE (waitForStatus (missing, DownloadStatus::Error));
    // Taken before the retry, so the path still names the partial file of the failed attempt.
    const auto partial = attachment->getDownloadManager().getJob (missing)->getTemporaryFile();
    EXPECT_TRUE (partial.existsAsFile());

    served ("other.zip").copyFileTo (served ("missing.zip"));
    // The chosen folder doesn't exist, so the retry keeps its first target and other.txt ends up
    // in mappings.
    page.call ("sampler_retryDownload", Value::array ({ missing, work.getFolder().getChildFile ("nowhere").getFullPathName().toStdString() }));
    ASSERT_TRUE (waitForStatus (missing, DownloadStatus::Complete));
    EXPECT_TRUE (mappings.getChildFile ("other.txt").existsAsFile());
    EXPECT_FALSE (partial.exists()) << "the old partial file stayed";

    const auto absent = queue ("absent.zip");
    ASSERT_TRUE (waitForStatus (absent, DownloadStatus::Error));
    served ("other.zip").copyFileTo (served ("absent.zip"));
    page.call ("sampler_retryDownload", Value::array ({ absent, chosen.getFullPathName().toStdString() }));
    ASSERT_TRUE (waitForStatus (absent, DownloadStatus::Complete));
    // Only the folder changes on such a retry; the zip keeps its name, absent.zip.
    EXPECT_EQ (getDownload (absent)["targetFile"], chosen.getChildFile ("absent.zip").getFullPathName().toStdString());
    EXPECT_TRUE (chosen.getChildFile ("other.txt").existsAsFile());
    EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
}

// A job whose unpacking failed keeps its zip in place; a retry into a chosen folder must take
// that zip away, never the user's file of the same name in the new folder.
TEST_F (DownloadAttachmentTest, ARetryIntoAChosenFolderLeavesTheUsersFileOfTheSameName)
{
    served ("late.zip").replaceWithText ("<html>log in first</html>");
    const auto id = queue ("late.zip");
    ASSERT_TRUE (waitForStatus (id, DownloadStatus::Error));
    ASSERT_TRUE (mappings.getChildFile ("late.zip").existsAsFile());

    const auto chosen = work.getFolder().getChildFile ("chosen");
    chosen.createDirectory();
    const auto usersZip = chosen.getChildFile ("late.zip");
    usersZip.replaceWithText ("the user's own late.zip");

    served ("pack.zip").copyFileTo (served ("late.zip"));
    page.call ("sampler_retryDownload", Value::array ({ id, chosen.getFullPathName().toStdString() }));
    // The job already has the Error status from its first attempt, so waiting for that status
    // would return at once. The new message shows that the retry has run.
    ASSERT_TRUE (pumpUntil ([&] { return juce::String (getDownload (id)["error"].get<std::string>()).contains ("already there"); }))
        << getDownload (id).dump();

    EXPECT_EQ (getStatus (id), static_cast<int> (DownloadStatus::Error));
    EXPECT_EQ (usersZip.loadFileAsString(), "the user's own late.zip");
    EXPECT_FALSE (mappings.getChildFile ("late.zip").exists()) << "the job's own zip was left behind";
}

TEST_F (DownloadAttachmentTest, ClearingOrShuttingDownStopsRunningJobsAndDeletesTheirPartialFiles)
{
    // Shutting down has to come second, because it destroys the attachment that the other round
    // needs.
    for (const auto shutDown : { false, true })
    {
        SCOPED_TRACE (shutDown ? "shut down" : "cleared");
        const auto done = queue ("other.zip");
        ASSERT_TRUE (waitForStatus (done, DownloadStatus::Complete));
        const auto running = queue ("pack.zip", "rate=100000");
        // Given its own target because both jobs fetch pack.zip and would otherwise share the
        // default path.
        const auto stalled = queue ("pack.zip", "stallat=1000", mappings.getChildFile ("stalled.zip").getFullPathName());
        // Makes sure that both jobs have written data before they are stopped: one is still
        // receiving, the other is stuck at exactly 1000 bytes.
        ASSERT_TRUE (pumpUntil ([&] { return getDownload (running)["bytesDownloaded"].get<juce::int64>() > 10000
                                             && getDownload (stalled)["bytesDownloaded"].get<juce::int64>() == 1000; }));

        if (shutDown)
            attachment.reset();
        else
            page.call ("sampler_clearDownloads");

        // Counted right after the stop, so a report that was still queued would raise the number
        // during the pumping below.
        const auto eventsAtClear = page.getAllEvents().size();
        pumpMessages (100);

        EXPECT_EQ (page.getAllEvents().size(), eventsAtClear) << "a cleared job still reported";
        // The finished job keeps its installed file, while nothing of the two stopped ones
        // remains.
        EXPECT_EQ (getMappingsNames(), (juce::StringArray { "other.txt" }));
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
        // The second round installs the same file again, so the folder is put back to the state in
        // which the first round found it.
        mappings.getChildFile ("other.txt").deleteFile();
    }
}

} // namespace
