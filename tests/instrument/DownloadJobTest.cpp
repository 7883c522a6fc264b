/*
 * Runs DownloadJob against a PackServer on this machine and checks what reaches the mappings
 * folder. The query on a URL tells the server how to answer: slowly, cut short, with a wrong
 * length or with another digest. A test builds a job with makeJob, lets runToEnd pump messages
 * until it has ended, then compares its status, counters and files with what the case expects. A
 * job's partial file may live as long as the job does, so tests that expect a clean folder after a
 * failure destroy the job first. The last tests cover which addresses are fetched, proxies and
 * certificates.
 */
#include "instrument/downloads/DownloadJob.h"

#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;
using velmora::test::zipEntry;

// A fixed seed gives the same bytes on each run. Random bytes hardly compress, so the zip stays
// near its content's size, and the byte counts at which tests pause, stall or close the transfer
// fall well inside the body.
juce::MemoryBlock randomBytes (size_t size, juce::int64 seed)
{
    juce::Random random (seed);
    juce::MemoryBlock block (size);

    for (size_t i = 0; i < size; ++i)
        block[i] = static_cast<char> (random.nextInt (256));

    return block;
}

//==============================================================================
/** A served pack of two files in folders, a mappings folder holding one file of the user's,
    and jobs that download the pack into it. */
class DownloadJobTest : public ::testing::Test
{
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs without a server or a
    // pack.
    void SetUp() override
    {
        ASSERT_TRUE (server.isRunning());
        mappings.createDirectory();
        userFile.replaceWithText ("the user's own");

        wave = randomBytes (300000, 1);
        ASSERT_TRUE (velmora::test::writeZip (server.getRoot().getChildFile ("pack.zip"),
                                              { zipEntry ("Piano Pack/readme.txt", "read me"),
                                                { "Piano Pack/samples/a.wav", wave } }));
        // The zip as served, so that a job's byte counters can be compared with its exact size.
        server.getRoot().getChildFile ("pack.zip").loadFileAsData (packBytes);
        // These 25 characters are the byte count that the "not a pack" case expects: the download
        // itself succeeds and only the unpacking can fail.
        server.getRoot().getChildFile ("notapack.zip").replaceWithText ("<html>a login page</html>");
    }

    // Jobs made here share one target, so a test has to be done with one job, and with its files,
    // before it starts the next.
    std::unique_ptr<DownloadJob> makeJob (const juce::String& url, DownloadJob::Options options = {})
    {
        return std::make_unique<DownloadJob> ("Piano Pack", url, target, 7, std::move (options));
    }

    // Pass false for start when the job is already started, resumed or asked to stop. A paused job
    // counts as ended too, so callers check the status afterwards. A time-out is recorded as a
    // failure but does not leave the calling test.
    void runToEnd (DownloadJob& job, bool start = true)
    {
        if (start)
            job.start();

        EXPECT_TRUE (pumpUntil ([&] { return job.hasEnded(); }, 30000)) << "status " << static_cast<int> (job.getStatus());
    }

    // Leaves out the user's own file, so an empty list means that the jobs left nothing behind.
    juce::StringArray getMappingsNames() const     { return velmora::test::getNamesBelow (mappings, { "beside.txt" }); }

    // The exact list proves two things: "Piano Pack/samples/a.wav" landed as "a.wav" with its
    // folders dropped, and neither the zip nor a partial file is left.
    void expectInstalled() const
    {
        EXPECT_EQ (getMappingsNames(), (juce::StringArray { "a.wav", "readme.txt" }));
        juce::MemoryBlock installed;
        mappings.getChildFile ("a.wav").loadFileAsData (installed);
        EXPECT_TRUE (installed == wave) << "the installed file differs from the pack's";
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
    }

    // Without this, the next round of a loop could pass expectInstalled on the files of the round
    // before.
    void removeInstalled() const
    {
        mappings.getChildFile ("a.wav").deleteFile();
        mappings.getChildFile ("readme.txt").deleteFile();
    }

    // Gives "none" both when there was no request and when the latest one had no Range header.
    juce::String getLastRange() const
    {
        const auto requests = server.getRequests();
        return requests.empty() ? "none" : juce::String (velmora::getMember (requests.back(), "range", "none"));
    }

    // Members are built in this order and destroyed in reverse: the folder has to exist before the
    // server and the paths are made from it, and the server has to be gone before the folder is.
    velmora::test::ScopedTestHome work;
    velmora::test::PackServer server { work.getFolder() };
    juce::File mappings = work.getFolder().getChildFile ("mappings");
    juce::File target = mappings.getChildFile ("pack.zip");
    juce::File userFile = mappings.getChildFile ("beside.txt");
    juce::MemoryBlock wave, packBytes;
};

//==============================================================================
TEST_F (DownloadJobTest, EveryFormOfAGoodAnswerInstallsThePackFlat)
{
    // Each query changes the headers or the way the answer is sent, never the pack. With
    // "length=no" the total still has to equal the pack's size once the job is complete.
    for (const auto* query : { "", "etag=upper", "etag=weak", "etag=none", "range=ignore", "length=no", "length=no&range=ignore" })
    {
        SCOPED_TRACE (query);
        auto job = makeJob (server.url ("pack.zip", query));
        runToEnd (*job);

        EXPECT_EQ (job->getStatus(), DownloadStatus::Complete) << job->getError();
        EXPECT_EQ (job->getProgressValue(), 1.0f);
        EXPECT_EQ (job->getBytesDownloaded(), static_cast<juce::int64> (packBytes.getSize()));
        EXPECT_EQ (job->getTotalBytes(), static_cast<juce::int64> (packBytes.getSize()));
        // Even a first download asks for a range, from byte 0. That is why the failure table below
        // mostly expects HTTP status 206, and 200 where the server ignores Range.
        EXPECT_EQ (getLastRange(), "bytes=0-");
        expectInstalled();

        job.reset();
        expectInstalled();      // a finished job leaves what it installed
        removeInstalled();
    }
}

TEST_F (DownloadJobTest, FailuresReportTheirStatusAndLeaveTheUsersFilesAlone)
{
    // The pack is over 300000 bytes, so 1000 free bytes stop the job before it stores any of the
    // body.
    DownloadJob::Options noSpace;
    noSpace.getFreeSpace = [] (const juce::File&) { return juce::int64 { 1000 }; };

    // Room for the download, but then not for its content.
    DownloadJob::Options noSpaceToUnpack;
    // Options are copied into the table and again into the job, so the counter is shared between
    // the copies. The first query gets 2^40 bytes and later ones 1000. The count is never reset: a
    // second case using these options would get 1000 from its first query.
    noSpaceToUnpack.getFreeSpace = [calls = std::make_shared<int> (0)] (const juce::File&)
    {
        return ++*calls == 1 ? juce::int64 { 1 } << 40 : juce::int64 { 1000 };
    };

    // Lets the stalled case fail after a fraction of a second.
    DownloadJob::Options shortStall;
    shortStall.stallTimeoutSeconds = 0.3;

    // What is on disk while the failed job still exists: no file, a file that can be resumed, or a
    // whole file that can't.
    enum class Partial { none, kept, complete };

    // The progress expected tells how far a job came. It is 0.8 when the whole body arrived but
    // was then refused, -1 for an Error after an HTTP status was recorded, and 0 for an Error
    // without one or for a lack of space.
    struct Case
    {
        const char* what;
        juce::String url;
        DownloadJob::Options options;
        DownloadStatus status;
        float progress;
        int httpStatus;
        Partial partial;
        juce::int64 bytes;
    };

    const auto size = static_cast<juce::int64> (packBytes.getSize());
    // The claimed lengths go different ways. 1000000000000000 in a 200 answer is believed and
    // exceeds the free space, giving NoFreeSpace; in a 206 answer it contradicts the range, giving
    // Error. 99999999999999999999 exceeds the largest signed 64-bit number, about 9.2 * 10^18, so
    // it can't be held as a byte count.
    const std::vector<Case> cases {
        { "a wrong digest",            server.url ("pack.zip", "etag=wrong"),    {}, DownloadStatus::Error, 0.8f, 206, Partial::complete, size },
        { "a close mid-body",          server.url ("pack.zip", "closeat=100000"), {}, DownloadStatus::Error, -1.0f, 206, Partial::kept, 100000 },
        { "a stall",                   server.url ("pack.zip", "stallat=50000"), shortStall, DownloadStatus::Error, -1.0f, 206, Partial::kept, 50000 },
        { "not found, with a body",    server.url ("pack.zip", "status=404"),    {}, DownloadStatus::Error, -1.0f, 404, Partial::kept, 0 },
        { "a server error",            server.url ("pack.zip", "status=500"),    {}, DownloadStatus::Error, -1.0f, 500, Partial::kept, 0 },
        { "a missing file",            server.url ("missing.zip"),               {}, DownloadStatus::Error, -1.0f, 404, Partial::kept, 0 },
        { "another range than asked",  server.url ("pack.zip", "badrange=1"),    {}, DownloadStatus::Error, -1.0f, 206, Partial::kept, 0 },
        { "a redirect to plain http",  server.url ("pack.zip", "redirect=" + juce::URL::addEscapeChars (server.url ("pack.zip"), true)),
                                                                                  {}, DownloadStatus::Error, 0.0f, 0, Partial::kept, 0 },
        { "no server",                 "http://127.0.0.1:1/pack.zip",            {}, DownloadStatus::Error, 0.0f, 0, Partial::kept, 0 },
        { "an address refused",        "ftp://127.0.0.1/pack.zip",               {}, DownloadStatus::Error, 0.0f, 0, Partial::none, 0 },
        { "no room to download",       server.url ("pack.zip"),                  noSpace, DownloadStatus::NoFreeSpace, 0.0f, 206, Partial::none, 0 },
        { "a length past any disk",    server.url ("pack.zip", "claim=1000000000000000&range=ignore"),
                                                                                  {}, DownloadStatus::NoFreeSpace, 0.0f, 200, Partial::none, 0 },
        { "a length beside its range", server.url ("pack.zip", "claim=1000000000000000"), {}, DownloadStatus::Error, -1.0f, 206, Partial::kept, 0 },
        { "a length past 64 bits",     server.url ("pack.zip", "claim=99999999999999999999"), {}, DownloadStatus::Error, -1.0f, 206, Partial::kept, 0 },
        { "a length that is text",     server.url ("pack.zip", "claim=lots&range=ignore"), {}, DownloadStatus::Error, 0.0f, 0, Partial::kept, 0 },
        { "no room to unpack",         server.url ("pack.zip"),                  noSpaceToUnpack, DownloadStatus::NoFreeSpace, 0.0f, 206, Partial::none, size },
        { "not a pack",                server.url ("notapack.zip"),              {}, DownloadStatus::Error, 0.8f, 206, Partial::none, 25 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto job = makeJob (c.url, c.options);
        runToEnd (*job);

        EXPECT_EQ (job->getStatus(), c.status) << job->getError();
        EXPECT_EQ (job->getProgressValue(), c.progress);
        EXPECT_EQ (job->getProgress()["httpStatus"], c.httpStatus);
        EXPECT_EQ (job->getBytesDownloaded(), c.bytes);
        EXPECT_TRUE (job->getError().isNotEmpty());
        EXPECT_FALSE (mappings.getChildFile ("a.wav").exists()) << "content of a failed download was installed";

        // Read while the job is alive, since destroying it deletes the file.
        const auto partial = job->getTemporaryFile();

        if (c.partial == Partial::none)
        {
            EXPECT_FALSE (partial.existsAsFile());
        }
        else
        {
            EXPECT_TRUE (partial.existsAsFile());
            // For a 404 that comes with a body the expected size is 0: the file exists but stays
            // empty, so a later resume would not continue after the text of an error page.
            EXPECT_EQ (partial.getSize(), c.bytes) << "an error body was saved as the pack";
            EXPECT_TRUE (partial.isAChildOf (mappings)) << "the partial file lives beside the target";
            // With a wrong digest all the bytes are already there, so continuing from the end
            // could not mend them and the job must not offer it.
            EXPECT_EQ (job->canResume(), c.partial == Partial::kept);
        }

        // Destroying the job removes whatever partial file the case left, which also gives the
        // next case an empty folder to start from.
        job.reset();
        EXPECT_TRUE (getMappingsNames().isEmpty()) << getMappingsNames().joinIntoString (", ");
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
    }
}

TEST_F (DownloadJobTest, AnExistingTargetIsNeitherReplacedNorDeleted)
{
    // The target exists before the job starts, so the job has to fail without sending a request.
    // Its clean-up must then tell a file it made from one it found.
    target.replaceWithText ("a pack the user keeps");
    auto job = makeJob (server.url ("pack.zip"));
    runToEnd (*job);

    EXPECT_EQ (job->getStatus(), DownloadStatus::Error);
    EXPECT_TRUE (server.getRequests().empty()) << "it downloaded for a target it may not write";

    job.reset();
    EXPECT_EQ (target.loadFileAsString(), "a pack the user keeps");
}

TEST_F (DownloadJobTest, PauseAndResumeContinueFromTheBytesReceived)
{
    struct Case
    {
        const char* query;
        bool continues;     // the server honours Range; else the resumed answer starts again
    };

    // At 400000 bytes a second the pack takes about three quarters of a second, long enough to
    // pause it midway.
    for (const auto& c : { Case { "rate=400000&etag=none", true }, Case { "rate=400000&etag=none&range=ignore", false } })
    {
        SCOPED_TRACE (c.query);
        auto job = makeJob (server.url ("pack.zip", c.query));
        job->start();

        // Waits until part of the body has arrived; a pause before that would leave nothing to
        // continue from.
        ASSERT_TRUE (pumpUntil ([&] { return job->getBytesDownloaded() > 60000; }, 10000));
        job->requestPause();
        runToEnd (*job, false);

        ASSERT_EQ (job->getStatus(), DownloadStatus::Paused);
        const auto pausedAt = job->getBytesDownloaded();
        EXPECT_LT (pausedAt, static_cast<juce::int64> (packBytes.getSize()));
        // The counter and the file have to agree, because the resumed request starts at this
        // count: a file shorter or longer than that would leave a gap or an overlap.
        EXPECT_EQ (job->getTemporaryFile().getSize(), pausedAt);
        EXPECT_GT (job->getProgressValue(), 0.0f);

        job->resume();
        runToEnd (*job, false);

        EXPECT_EQ (job->getStatus(), DownloadStatus::Complete) << job->getError();
        // If the job paused at 70000, the second request asks for "bytes=70000-". A server that
        // ignores Range sends the pack from byte 0 again, and expectInstalled then shows that the
        // job started over instead of appending.
        EXPECT_EQ (getLastRange(), "bytes=" + juce::String (pausedAt) + "-");
        EXPECT_EQ (server.getRequests().size(), 2u);
        expectInstalled();

        job.reset();
        removeInstalled();
        // Clears the server's record of requests, so that the second round counts its own two and
        // not four.
        work.getFolder().getChildFile ("requests.log").deleteFile();
    }
}

TEST_F (DownloadJobTest, CancelStopsAndDeletesTheDownloadWhetherRunningOrPaused)
{
    for (const auto pauseFirst : { false, true })
    {
        SCOPED_TRACE (pauseFirst ? "paused" : "running");
        // At this rate the pack takes about a second and a half, so the job is still in
        // mid-transfer when it is cancelled.
        auto job = makeJob (server.url ("pack.zip", "rate=200000"));
        job->start();
        ASSERT_TRUE (pumpUntil ([&] { return job->getBytesDownloaded() > 20000; }, 10000));

        if (pauseFirst)
        {
            job->requestPause();
            runToEnd (*job, false);
            ASSERT_EQ (job->getStatus(), DownloadStatus::Paused);
        }

        // A paused job already counts as ended, so the wait after this need not wait for anything:
        // the cancel has to take effect by itself, without a running transfer to notice it.
        job->requestCancel();
        runToEnd (*job, false);

        EXPECT_EQ (job->getStatus(), DownloadStatus::Cancelled);
        // The job still exists here, so it is the cancel that deleted the partial file and not the
        // destructor.
        EXPECT_TRUE (getMappingsNames().isEmpty()) << getMappingsNames().joinIntoString (", ");

        // Cancelled is final, unlike Paused. The messages pumped after this give a wrongly
        // restarted job the time to show itself.
        job->resume();
        pumpMessages (50);
        EXPECT_EQ (job->getStatus(), DownloadStatus::Cancelled) << "a cancelled job came back";
        EXPECT_FALSE (job->isRunning());
    }
}

TEST_F (DownloadJobTest, DestroyingARunningJobStopsItAndDeletesItsPartialFile)
{
    // A server that stalls far longer than any time-out: only the job's own wake stops it.
    DownloadJob::Options patient;
    patient.stallTimeoutSeconds = 600.0;

    // The first server goes silent while the job waits for data; the second keeps sending, so the
    // job is stopped while it receives.
    for (const auto* query : { "stallat=20000", "rate=100000" })
    {
        SCOPED_TRACE (query);
        auto job = makeJob (server.url ("pack.zip", query), patient);
        job->start();
        // The comparison has to include 20000: the stalling server sends exactly that many bytes,
        // so waiting for more would time out.
        ASSERT_TRUE (pumpUntil ([&] { return job->getBytesDownloaded() >= 20000; }, 10000));

        // The folder is checked right after this, so the destructor has to end the transfer before
        // it deletes the file; a transfer still writing could leave the file behind.
        job.reset();
        EXPECT_TRUE (getMappingsNames().isEmpty()) << getMappingsNames().joinIntoString (", ");
        EXPECT_EQ (userFile.loadFileAsString(), "the user's own");
    }
}

TEST_F (DownloadJobTest, ReportsArriveOnTheMessageThreadWithRisingProgress)
{
    // Keeps each report in the order it came. The vector needs no lock because reports are
    // expected on the message thread, which is also the one that reads it.
    struct Recorder : DownloadJob::Listener
    {
        void jobUpdated (DownloadJob* job) override
        {
            EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
            reports.push_back ({ job->getStatus(), job->getProgressValue() });
        }

        std::vector<std::pair<DownloadStatus, float>> reports;
    } recorder;

    // Half a second of transfer leaves time for several reports between the first and the last.
    auto job = makeJob (server.url ("pack.zip", "rate=600000"));
    job->addListener (&recorder);
    runToEnd (*job);

    // The last report may still be on its way when the thread has ended.
    pumpUntil ([&] { return ! recorder.reports.empty() && recorder.reports.back().first == DownloadStatus::Complete; });
    ASSERT_GT (recorder.reports.size(), 2u);
    EXPECT_EQ (recorder.reports.back(), std::make_pair (DownloadStatus::Complete, 1.0f));

    bool sawPartialProgress = false;

    for (size_t i = 1; i < recorder.reports.size(); ++i)
    {
        EXPECT_GE (recorder.reports[i].second, recorder.reports[i - 1].second);
        // The transfer fills progress up to 0.8 and the rest belongs to what follows it, so a
        // value strictly between 0 and 0.8 was reported while bytes were still arriving.
        sawPartialProgress = sawPartialProgress || (recorder.reports[i].second > 0.0f && recorder.reports[i].second < 0.8f);
    }

    EXPECT_TRUE (sawPartialProgress);
    job->removeListener (&recorder);
}

//==============================================================================
TEST (DownloadAddresses, OnlyHttpsAndLoopbackHttpAreFetched)
{
    struct Case
    {
        const char* url;
        bool allowed;
    };

    const Case cases[] {
        { "https://example.com/packs/piano.zip?token=1", true },
        { "HTTPS://EXAMPLE.COM/piano.zip",               true },
        { "http://127.0.0.1:8080/piano.zip",             true },
        { "http://127.3.4.5/piano.zip",                  true },
        { "http://localhost/piano.zip",                  true },
        { "http://[::1]:9000/piano.zip",                 true },
        { "http://example.com/piano.zip",                false },
        { "http://127.0.0.1.example.com/piano.zip",      false },
        { "http://0x7f.1/piano.zip",                     true },     // loopback too, as curl reads it
        { "http://2130706433/piano.zip",                 true },
        { "http://127.0.0.1@example.com/piano.zip",      false },
        { "http://example.com#@127.0.0.1/piano.zip",     false },
        { "ftp://127.0.0.1/piano.zip",                   false },
        { "file:///etc/passwd",                          false },
        { "javascript:alert(1)",                         false },
        { "piano.zip",                                   false },
        { "",                                            false },
    };

    // checkURL returns an error text, so an empty one means that the address is accepted.
    for (const auto& c : cases)
        EXPECT_EQ (HttpTransfer::checkURL (c.url).isEmpty(), c.allowed) << c.url;
}

// Plain http is taken for loopback only, so it must never be sent through a proxy set for the
// user's network: that would send the request, in clear, to another machine.
TEST_F (DownloadJobTest, LoopbackAddressesAreNeverSentThroughAProxy)
{
    // Only listens and never answers. A connection made to it stays pending, which is enough to
    // show that a job tried to use the proxy.
    juce::StreamingSocket proxy;
    ASSERT_TRUE (proxy.createListener (0, "127.0.0.1"));
    const auto proxyAddress = "http://127.0.0.1:" + juce::String (proxy.getBoundPort());
    const auto port = server.url ("pack.zip").fromLastOccurrenceOf (":", false, false).upToFirstOccurrenceOf ("/", false, false);

    struct Case
    {
        const char* what;
        juce::String url;
    };

    const Case cases[] {
        { "127.0.0.1",                server.url ("pack.zip") },
        { "elsewhere in 127.0.0.0/8", "http://127.3.4.5:" + port + "/pack.zip" },
        { "127 as a hex number",      "http://0x7f.1:" + port + "/pack.zip" },
        { "localhost",                "http://localhost:" + port + "/pack.zip" },
    };

    // Set before any job starts. They hold for the whole process, so they are taken away again
    // after the loop, or later tests would run with a proxy.
    for (const auto* variable : { "http_proxy", "HTTPS_PROXY", "ALL_PROXY" })
        ::setenv (variable, proxyAddress.toRawUTF8(), 1);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto job = makeJob (c.url);
        runToEnd (*job);
        // With a time-out of 0 this only looks: 0 means no connection is pending. The job's status
        // is not checked, since the test is about where the request went and not about how it was
        // answered.
        EXPECT_EQ (proxy.waitUntilReady (true, 0), 0) << "the request went to the proxy";
        removeInstalled();
    }

    for (const auto* variable : { "http_proxy", "HTTPS_PROXY", "ALL_PROXY" })
        ::unsetenv (variable);
}

//==============================================================================
/** The same pack over HTTPS, with a certificate from an authority made for the test. */
class SecureDownloadTest : public DownloadJobTest
{
protected:
    // Runs once for the suite. The result is kept in a flag that the test asserts, so a failure to
    // make the authorities is reported there.
    static void SetUpTestSuite()
    {
        authorities = new juce::TemporaryFile();
        authorities->getFile().createDirectory();
        made = velmora::test::makeTestAuthority (authorities->getFile(), "trusted")
               && velmora::test::makeTestAuthority (authorities->getFile(), "other");
    }

    static void TearDownTestSuite()
    {
        // The temporary path was made a folder, and TemporaryFile's own destructor can't delete a
        // folder that still has files in it.
        authorities->getFile().deleteRecursively();
        delete authorities;
    }

    static juce::File get (const juce::String& name)    { return authorities->getFile().getChildFile (name); }

    // A pointer, so that the folder is made when the suite starts and not during static
    // initialisation. It is null outside the suite's set-up and tear-down, so get() may only be
    // called between them.
    static inline juce::TemporaryFile* authorities = nullptr;
    static inline bool made = false;
};

TEST_F (SecureDownloadTest, ATrustedCertificateDownloadsAndAnUntrustedOneIsRefused)
{
    ASSERT_TRUE (made) << "openssl could not make the test authorities";
    // A second server with its own root folder; the fixture's plain one keeps running, and the
    // pack has to be copied over.
    velmora::test::PackServer secure (work.getFolder().getChildFile ("secure"), get ("trusted-server.pem"), get ("trusted-server.key"));
    ASSERT_TRUE (secure.isRunning());
    server.getRoot().getChildFile ("pack.zip").copyFileTo (secure.getRoot().getChildFile ("pack.zip"));

    // The refusals come before the download that succeeds, so the empty folder proves that nothing
    // was installed from a server that could not be verified.
    for (const auto* authority : { "other-ca.pem", "" })
    {
        SCOPED_TRACE (authority);
        DownloadJob::Options options;
        options.caFile = juce::String (authority).isEmpty() ? juce::String() : get (authority).getFullPathName();
        auto job = makeJob (secure.url ("pack.zip"), options);
        runToEnd (*job);

        EXPECT_EQ (job->getStatus(), DownloadStatus::Error);
        EXPECT_TRUE (job->getError().isNotEmpty());
        job.reset();
        EXPECT_TRUE (getMappingsNames().isEmpty());
    }

    // Same server and same pack as in the refusals: only the authority differs, so it alone
    // decides the result.
    DownloadJob::Options trusting;
    trusting.caFile = get ("trusted-ca.pem").getFullPathName();
    auto job = makeJob (secure.url ("pack.zip"), trusting);
    runToEnd (*job);

    EXPECT_EQ (job->getStatus(), DownloadStatus::Complete) << job->getError();
    expectInstalled();
}

} // namespace
