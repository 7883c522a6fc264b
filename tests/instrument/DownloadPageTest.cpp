/*
 * Plays a download through a real web view: a small page queues a pack, receives progress events
 * and reports back through a raw binding. PackServer sends the pack slowly enough for progress to
 * be seen, DownloadAttachment links the page to the download manager, and the test pumps messages
 * until the page reports the end. The page, its replaced placeholders and the bindings all have to
 * be ready before the view is created, since the script runs as soon as it loads.
 */
#include "instrument/attachments/DownloadAttachment.h"

#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "support/TestEnvironment.h"
#include "webui/WebUIConnection.h"

#include <gtest/gtest.h>

#include <utility>

namespace
{
using velmora::Value;
using velmora::test::pumpUntil;

// Serves one page at "/" and nothing for any other path. The html is copied at each request, so it
// has to be complete before a view asks for it.
class OnePage : public velmora::AssetServer
{
public:
    std::optional<velmora::WebView::Options::Resource> getResource (std::string_view path) override
    {
        if (path != "/")
            return std::nullopt;

        return velmora::WebView::Options::Resource { { html.begin(), html.end() }, "text/html" };
    }

    std::string html;
};

// The real helper and WebKitGTK: a page queues a download and watches its progress events
// move through the transfer to Complete.
TEST (DownloadPage, APageSeesADownloadsProgressMoveAndReachComplete)
{
    velmora::test::ScopedTestHome home;
    velmora::test::PackServer server (home.getFolder().getChildFile ("server"));
    ASSERT_TRUE (server.isRunning());

    // Random content hardly compresses, so 400000 bytes at the 400000 a second set below take
    // about one second.
    juce::MemoryBlock wave (400000);
    juce::Random (5).fillBitsRandomly (wave.getData(), wave.getSize());
    ASSERT_TRUE (velmora::test::writeZip (server.getRoot().getChildFile ("pack.zip"), { { "Pack/a.wav", wave } }));

    const auto mappings = home.getFolder().getChildFile ("mappings");
    mappings.createDirectory();

    OnePage page;
    // URL and TARGET are placeholders that get their values below. The page reports "ended" for
    // any of three statuses, so a download that ends otherwise than in 3 fails at the status
    // check, with its details printed, and not by running out the wait.
    page.html = R"html(<!doctype html><meta charset="utf-8"><script>
        window.ui = { evaluate: (text) => eval (text) };
        const seen = [];
        let queuedHere = false;
        window.ui.downloadProgressUpdated = (download) => {
            seen.push ([download.status, download.progress]);
            if (queuedHere && (download.status === 3 || download.status === 5 || download.status === 7))
                window.report ("ended", { seen: seen, last: download });
        };
        // The spare page made a second after the first runs this too: only one of the two queues,
        // and only that one reports, since the other may have loaded after the transfer.
        window.isFirstPage().then (first => {
            queuedHere = first;
            if (first)
                window.sampler_queueDownload ("Piano", URL, TARGET).then (answer => window.report ("queued", answer));
        });
    </script>)html";

    // Replaces the first match only, so the name must not occur earlier in the page. Writing the
    // value as JSON adds the quotes and escapes that make it a valid string literal in the script.
    const auto replace = [&] (const std::string& name, const juce::String& value)
    {
        page.html.replace (page.html.find (name), name.size(), velmora::toJSON (value.toStdString()));
    };

    // A second of transfer: progress reaches the page through the message thread, which merges
    // the updates of a stretch it did not run in, and a loaded machine may hold it back a while.
    replace ("URL", server.url ("pack.zip", "rate=400000"));
    replace ("TARGET", mappings.getChildFile ("pack.zip").getFullPathName());

    // Declared before the connection whose binding writes to it, so it is destroyed after it.
    std::map<std::string, Value> reports;
    velmora::WebUIConnection connection (&page);
    connection.bindRaw ("report", [&] (const Value& args)
    {
        // The first argument names the report and the second is its content; a report without
        // content is stored as an empty Value.
        reports[velmora::getArgument (args, 0, "")] = args.size() > 1 ? args[1] : Value();
        return Value();
    });

    bool firstPage = true;   // each view holds its own copy of a binding: the flag lives here
    // Answers true to the first caller and false to later ones, in a single step.
    connection.bindRaw ("isFirstPage", [&] (const Value&) { return Value (std::exchange (firstPage, false)); });

    DownloadAttachment attachment (&connection, [&] { return mappings; });
    // The page calls sampler_queueDownload while it loads, so the bindings have to exist before
    // the view does.
    attachment.addBindings();

    ::setenv ("CORVANTIDE_WEBVIEW_HELPER", CORVANTIDE_WEBVIEW_HELPER, 1);
    // Creating the view starts the helper, so the variable is set just around this call and does
    // not linger for other tests.
    const auto editor = connection.getWebViewForEditor();
    ::unsetenv ("CORVANTIDE_WEBVIEW_HELPER");

    ASSERT_TRUE (pumpUntil ([&] { return reports.count ("ended") > 0; }, 60000));
    // Had the page never reported "queued", the lookup would insert an empty Value and the
    // comparison would fail.
    EXPECT_EQ (velmora::toJSON (reports["queued"]), R"({"status":"ok","data":null})");

    const auto& ended = reports["ended"];
    EXPECT_EQ (ended["last"]["status"], 3) << velmora::toJSON (ended["last"]);
    EXPECT_EQ (ended["last"]["progress"], 1.0);

    bool sawTransfer = false;
    // Starting at 0 also rejects a negative progress in the first event.
    double previous = 0.0;

    for (const auto& step : ended["seen"])
    {
        const auto progress = step[1].get<double>();
        EXPECT_GE (progress, previous);
        previous = progress;
        // A step of [1, 0.35] counts as transfer seen. One at 0.8 or above does not, since by then
        // the whole body has arrived.
        sawTransfer = sawTransfer || (step[0] == 1 && progress > 0.0 && progress < 0.8);
    }

    EXPECT_TRUE (sawTransfer) << velmora::toJSON (ended["seen"]);
    EXPECT_TRUE (mappings.getChildFile ("a.wav").existsAsFile());
    // One entry shows that the spare page did not queue the pack a second time.
    EXPECT_EQ (attachment.getDownloadManager().getDownloads().size(), 1u);
}

} // namespace
