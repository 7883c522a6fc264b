/*
 * Runs WebView against its helper process and checks what the page, the listeners, the key
 * listeners and the log get to see. Pages come from a table in the fixture and answer through a
 * bound report function, so a typical test opens a page, binds further functions, then pumps
 * messages until a tag turns up among the reports. The fixture's records keep growing, so tests
 * that wait for the same thing twice clear them in between. Replacement helpers and their modes
 * are set up before the view is opened and outlive it. Later tests kill, pause or starve the
 * helper, then look at processes in /proc and at pixels on the screen.
 */
#include "webui/WebView.h"

#include "support/TestEnvironment.h"
#include "webui/HelperProgram.h"
#include "webui/XServer.h"
#include "webui/helper/WebViewProtocol.h"

#include <gtest/gtest.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include <unistd.h>

namespace
{
using velmora::Value;
using velmora::WebView;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;
using velmora::test::readScreenPixel;

// WebKit's first start on a loaded machine can take seconds.
constexpr int pageTimeout = 30000;

// Fractional milliseconds, taken from the steady clock so that a change of the system time cannot
// bend a measurement or the time limit in the round trip test.
double millisecondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

//==============================================================================
// Serves pages from a table, collects what the page reports through window.report (tag, value)
// and what the view tells its listeners.
class WebViewTest : public ::testing::Test,
                    public WebView::Listener
{
protected:
    // Both members go out as they are: the content becomes the response's bytes and mimeType its
    // content type.
    struct Page
    {
        std::string mimeType;
        std::string content;
    };

    // Keyed by path with the leading slash, "/" being the home page. The table is read at the
    // moment of a request, so a test may change an entry for a view that is already open.
    std::map<std::string, Page> pages;
    // In order of arrival, with paths that are not in the table included.
    std::vector<std::string> requestedPaths;
    // Tag and value in order of arrival. Repeated tags stay side by side, so a page that loads
    // twice leaves two "loaded" entries unless the test clears the list between the loads.
    std::vector<std::pair<std::string, Value>> reports;
    std::vector<std::string> refusedURLs;
    std::vector<std::string> lostReasons;
    std::vector<std::string> restartReasons;
    // One entry per line. The failures tested below log two lines, a heading such as "webview
    // engine restarted" and then the reason, and the tests compare the pairs in that order.
    std::vector<std::string> logged;
    int readyNotices = 0;

    // The callbacks hold a pointer to the fixture. Views are locals of the test bodies, so they go
    // before the fixture and its containers do.
    WebView::Options makeOptions()
    {
        WebView::Options options;
        options.log = [this] (const std::string& line) { logged.push_back (line); };
        options.fetchResource = [this] (const std::string& path) -> std::optional<WebView::Options::Resource>
        {
            // Noted before the lookup, so that tests can also see requests for pages that do not
            // exist.
            requestedPaths.push_back (path);
            const auto page = pages.find (path);

            // An empty optional is how the host says there is no such resource; the page then gets
            // status 404.
            if (page == pages.end())
                return std::nullopt;

            // The bytes are copied out of the table, so the answer does not depend on the entry
            // staying unchanged.
            return WebView::Options::Resource { { page->second.content.begin(), page->second.content.end() },
                                                page->second.mimeType };
        };

        return options;
    }

    // The listener and the report function are attached straight after construction, before the
    // caller pumps messages, so a page can report from its first script. A failure inside the
    // constructor itself comes too early for the listener, which is why the test for a missing
    // helper asks the view directly.
    std::unique_ptr<WebView> openView (WebView::Options options)
    {
        auto view = std::make_unique<WebView> (std::move (options));
        view->addListener (this);
        view->bind ("report", [this] (const Value& args)
        {
            // A report without a second argument is stored with a null value, so it looks the same
            // as one that passed null.
            reports.emplace_back (velmora::getArgument<std::string> (args, 0, ""), args.size() > 1 ? args[1] : Value());
            return Value();
        });

        return view;
    }

    // Replaces the entry for "/", which a new view requests first. Tests bind the functions their
    // page needs between this call and the first pump, since the page's script may call them as
    // soon as it runs.
    std::unique_ptr<WebView> openPage (const std::string& html)
    {
        pages["/"] = { "text/html", html };
        return openView (makeOptions());
    }

    /** The value of the first report with this tag, waiting for it as long as needed. */
    std::optional<Value> waitForReport (const std::string& tag, int timeout = pageTimeout)
    {
        std::optional<Value> found;

        // The loop does not stop at a match, so when several reports with the tag are present at a
        // poll, the last one wins: with done = 1 and done = 2 both in the list, the result is 2. A
        // reported null still counts as found, because the optional then holds a null value, while
        // a time-out leaves the optional empty.
        pumpUntil ([&]
        {
            for (const auto& report : reports)
                if (report.first == tag)
                    found = report.second;

            return found.has_value();
        }, timeout);

        return found;
    }

    // Counts what has arrived so far without pumping, so callers pump first to give late reports
    // their chance.
    size_t countReports (const std::string& tag) const
    {
        return static_cast<size_t> (std::count_if (reports.begin(), reports.end(),
                                                   [&] (const auto& report) { return report.first == tag; }));
    }

    /** A script's result, or nothing when it failed. */
    std::optional<Value> evaluate (WebView& view, const std::string& script)
    {
        // The result starts empty and the error starts non-empty, so a time-out falls through to
        // the failure return. A failing script sets both, which ends the wait at once, and its
        // error text then turns the answer into nothing.
        std::optional<Value> result;
        std::string error = "no answer";

        view.evaluateJavascript (script, [&] (const std::string& e, const Value& value)
        {
            error = e;
            result = value;
        });

        pumpUntil ([&] { return result.has_value(); }, pageTimeout);
        return error.empty() ? result : std::nullopt;
    }

    // Refusals arrive here as the full URL, which lets tests compare the exact address and not
    // just that something was refused.
    void webViewNavigationRefused (WebView&, const std::string& url) override   { refusedURLs.push_back (url); }
    void webViewEngineLost (WebView&, const std::string& reason) override        { lostReasons.push_back (reason); }
    // Kept apart from the losses: a restart means the view goes on with a new helper, a loss that
    // it has none left. Tests wait for either one, so the wrong outcome ends the wait without
    // running into the time-out.
    void webViewEngineRestarted (WebView&, const std::string& reason) override   { restartReasons.push_back (reason); }
    void webViewReady (WebView&) override                                        { ++readyNotices; }
};

//==============================================================================
TEST (WebViewOrigin, OnlyThePagesWholeOriginCounts)
{
    struct Case { const char* url; bool isPage; };

    for (const auto& c : { Case { "corvantide://ui", true },
                           Case { "corvantide://ui/", true },
                           Case { "corvantide://ui/assets/index.js", true },
                           Case { "corvantide://ui?a=1", true },
                           Case { "corvantide://ui#top", true },
                           Case { "corvantide://uix/", false },
                           Case { "corvantide://uix", false },
                           Case { "corvantide://ui.example/", false },
                           Case { "corvantide://ui:8080/", false },
                           Case { "corvantide://ui@example/", false },
                           Case { "corvantide://u/", false },
                           Case { "corvantide:ui/", false },
                           Case { "corvantidex://ui/", false },
                           Case { "xcorvantide://ui/", false },
                           Case { "https://ui/", false },
                           Case { "", false } })
        EXPECT_EQ (velmora::webview::isPageOriginURL (c.url), c.isPage) << '"' << c.url << '"';
}

//==============================================================================
TEST_F (WebViewTest, PageCallsBoundFunctionsAndGetsTheirAnswers)
{
    Value echoedArguments;

    // A call waits in window._fnBindings under its number until it is answered. The page lists the
    // slots right after calling add and before awaiting it, so exactly that one call is in there.
    // The final count is taken after the earlier calls were awaited and before report makes a slot
    // of its own, hence 0.
    auto view = openPage (R"html(<!doctype html><meta charset="utf-8"><script>
        (async function () {
            const out = {};
            const first = window.add (2, 3);
            out.slots = Object.keys (window._fnBindings);
            out.sum = await first;
            out.echo = await window.echo ("quote \" and\nnewline ünï", { b: 1, a: 2 });
            await window.echo (12345678901234567890n);
            try { await window.fails(); out.fails = "resolved"; }
            catch (e) { out.fails = e === undefined ? "rejected without reason" : "rejected: " + e; }
            out.nothing = await window.nothing();
            out.left = Object.keys (window._fnBindings).length;
            window.report ("done", out);
        })();
    </script>)html");

    // The arguments arrive as one array, here [2, 3], whatever their number.
    view->bind ("add", [] (const Value& args) { return Value (args[0].get<int>() + args[1].get<int>()); });
    // Returning the argument array makes the page receive an array too. The page calls echo twice,
    // so the variable ends up holding the arguments of the second call, the BigInt one.
    view->bind ("echo", [&] (const Value& args) { echoedArguments = args; return args; });
    // The return type has to be spelled out, as a body that just throws would be deduced to return
    // void. The exception's text is not passed on: the page sees a rejection with an undefined
    // reason.
    view->bind ("fails", [] (const Value&) -> Value { throw std::runtime_error ("no"); });
    view->bind ("nothing", [] (const Value&) { return Value(); });

    const auto out = waitForReport ("done");
    ASSERT_TRUE (out.has_value());

    EXPECT_EQ (velmora::toJSON ((*out)["slots"]), R"(["2"])") << "the first call is number 2";
    EXPECT_EQ ((*out)["sum"], 5);
    // Besides the quote, the newline and the non-ASCII letters, this pins the member order: b
    // stays before a, so objects are not sorted on the way to the host and back.
    EXPECT_EQ (velmora::toJSON ((*out)["echo"]), R"(["quote \" and\nnewline ünï",{"b":1,"a":2}])");
    EXPECT_EQ (velmora::toJSON (echoedArguments), R"(["12345678901234567890"])") << "a BigInt arrives as decimal text";
    EXPECT_EQ ((*out)["fails"], "rejected without reason");
    EXPECT_TRUE ((*out)["nothing"].is_null());
    EXPECT_EQ ((*out)["left"], 0) << "answered calls leave no slot behind";
    ASSERT_FALSE (requestedPaths.empty());
    EXPECT_EQ (requestedPaths.front(), "/");
}

TEST_F (WebViewTest, MalformedAndSubFrameCallsAreNeitherRunNorAnswered)
{
    // Collects the first argument of the calls that did run, so a message wrongly accepted is
    // named in the failure output.
    std::vector<std::string> recorded;

    // Each message is posted the way the page's call function posts it, with a slot waiting for
    // an answer that must never come. The last one is valid, so the channel is known to work.
    pages["/frame.html"] = { "text/html", R"html(<script>
        document.dispatchEvent (new CustomEvent ("corvantide:call",
            { detail: JSON.stringify ({ id: 60, fn: "record", params: ["from a sub-frame"] }) }));
    </script>)html" };

    // The slot's resolve and reject both report "answered", so a wrong answer of either kind
    // shows. The messages are posted from the frame's load handler, after the frame's script has
    // posted its own. The truncated message is cut after 30 characters, which leaves
    // {"id":56,"fn":"record","params and so has a readable id and name but is not complete JSON.
    auto view = openPage (R"html(<!doctype html><script>
        function post (id, message) {
            window._fnBindings[id] = { resolve: () => window.report ("answered", id), reject: () => window.report ("answered", id) };
            document.dispatchEvent (new CustomEvent ("corvantide:call", { detail: message }));
        }
        window.report ("direct channel", typeof (window.webkit && window.webkit.messageHandlers
                                                 && window.webkit.messageHandlers.corvantide));
        const frame = document.createElement ("iframe");
        frame.src = "/frame.html";
        frame.onload = () => {
            post (0, JSON.stringify ({ id: 0, fn: "record", params: ["id 0"] }));
            post (51, JSON.stringify ({ fn: "record", params: ["no id"] }));
            post (52, JSON.stringify ({ id: "52", fn: "record", params: ["id as text"] }));
            post (53, JSON.stringify ({ id: 53, fn: "unknown", params: [] }));
            post (54, "{ not json");
            post (56, JSON.stringify ({ id: 56, fn: "record", params: ["truncated"] }).slice (0, 30));
            post (60, "");
            post (61, JSON.stringify ({ id: 61, fn: "record", params: ["valid"] }));
        };
        document.documentElement.appendChild (frame);
    </script>)html");

    view->bind ("record", [&] (const Value& args) { recorded.push_back (velmora::getArgument (args, 0, "")); return Value(); });

    const auto answered = waitForReport ("answered");
    ASSERT_TRUE (answered.has_value());
    // The valid call was posted last, so its answer alone does not prove the others were ignored.
    // The extra time lets a late answer arrive before the counts are compared.
    pumpMessages (300);

    // The page reports the result of typeof, so the expected value is the text "undefined" and not
    // a null.
    EXPECT_EQ (waitForReport ("direct channel"), Value ("undefined")) << "page scripts cannot post to the native side directly";
    EXPECT_EQ (recorded, std::vector<std::string> { "valid" });
    EXPECT_EQ (countReports ("answered"), 1u);
    EXPECT_EQ (*answered, 61);
}

TEST_F (WebViewTest, ACallNestedTooDeeplyIsAnsweredWithAnErrorAndRunsNothing)
{
    std::vector<std::string> recorded;

    // Through the page's call function (which the engine itself cannot write beyond some
    // thousand levels), and posted as text with a deep member before the name, then an
    // ordinary call to show that the host and the page went on.
    auto view = openPage (R"html(<!doctype html><script>
        (async function () {
            const settle = p => p.then (v => "answered " + JSON.stringify (v), e => "rejected: " + (e && e.message));
            const nest = depth => { let a = []; for (let i = 0; i < depth; ++i) a = [a]; return a; };
            const out = {};
            for (const depth of [1000, 100000]) {
                try { out["call " + depth] = await settle (window.record (nest (depth))); }
                catch (e) { out["call " + depth] = "threw in the page: " + e; }
            }
            out.posted = await settle (new Promise ((resolve, reject) => {
                window._fnBindings[70] = { resolve: resolve, reject: reject };
                document.dispatchEvent (new CustomEvent ("corvantide:call", { detail:
                    '{"id": 70, "deep": ' + "[".repeat (100000) + "]".repeat (100000) + ', "fn": "record", "params": ["x"]}' }));
            }));
            out.after = await settle (window.record ("after"));
            window.report ("done", out);
        })();
    </script>)html");

    // Shortened to 40 characters, since a deep argument that got through would otherwise fill the
    // failure message with thousands of brackets.
    view->bind ("record", [&] (const Value& args) { recorded.push_back (velmora::toJSON (args).substr (0, 40)); return Value(); });

    const auto out = waitForReport ("done");
    ASSERT_TRUE (out.has_value());

    struct Case { const char* what; const char* reason; };

    // The call with 100000 levels has an empty reason, which find locates at position 0 in
    // whatever text there is: it must be rejected, but the wording is left open because the engine
    // may fail before the host sees the message. The other two reach the host and must name its
    // limit of 64.
    for (const auto& c : { Case { "call 1000", "nest deeper than 64" }, Case { "call 100000", "" },
                           Case { "posted", "nest deeper than 64" } })
    {
        const auto answer = velmora::getMember (*out, c.what, "");
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. An answer starting with "answered" or "threw in the page" fails it.
        EXPECT_EQ (answer.rfind ("rejected: ", 0), 0u) << c.what << ": " << answer;
        EXPECT_NE (answer.find (c.reason), std::string::npos) << c.what << ": " << answer;
    }

    // The bound function returns an empty value, which the page turns into the text null. It also
    // shows that a rejected deep call does not block the channel for later ones.
    EXPECT_EQ ((*out)["after"], "answered null");
    EXPECT_EQ (recorded, std::vector<std::string> { R"(["after"])" }) << "nothing ran for the deep calls";
    EXPECT_TRUE (view->hasLiveEngine());
}

TEST_F (WebViewTest, BindingsChangeInAShownPageAndInLaterPages)
{
    // The page records the type of window.late while loading, which tells whether the binding was
    // there before the page's own script ran. The first load has none.
    auto view = openPage ("<!doctype html><script>window.report ('loaded', typeof window.late);</script>");
    ASSERT_EQ (waitForReport ("loaded"), Value ("undefined"));

    view->bind ("late", [] (const Value&) { return Value ("first"); });
    // Sent without a callback; the outcome comes back through report. The page is already showing,
    // so the new function has to be put into it without a reload.
    view->evaluateJavascript ("window.late().then (v => window.report ('late', v));");
    EXPECT_EQ (waitForReport ("late"), Value ("first"));

    view->bind ("late", [] (const Value&) { return Value ("second"); });
    view->evaluateJavascript ("window.late().then (v => window.report ('rebound', v));");
    EXPECT_EQ (waitForReport ("rebound"), Value ("second")) << "binding a name again replaces the function";

    // Without this the wait below would find the "undefined" reported by the first load and return
    // before the new page had run.
    reports.clear();
    view->navigate (WebView::getHomeURL());
    EXPECT_EQ (waitForReport ("loaded"), Value ("function")) << "a page loaded later has the binding from its start";

    view->unbind ("late");
    view->evaluateJavascript ("window.report ('unbound', typeof window.late);");
    EXPECT_EQ (waitForReport ("unbound"), Value ("undefined"));
}

TEST_F (WebViewTest, EvaluatedScriptsReachThePageAndReturnTheirResults)
{
    auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");
    ASSERT_TRUE (waitForReport ("loaded").has_value());

    view->evaluateJavascript ("window.report ('from host', document.readyState);");
    // The inline script reports while the document is still being parsed, yet the script sent
    // afterwards is expected to find it complete.
    EXPECT_EQ (waitForReport ("from host"), Value ("complete"));

    struct Case { const char* script; const char* expected; };

    // Two results become null without an error: undefined, which JSON cannot express, and an array
    // nested about a hundred levels deep, beyond what the host takes from a page. Since evaluate
    // yields nothing on an error, the has_value check separates such a null from a failure.
    for (const auto& c : { Case { "1 + 2", "3" },
                           Case { "({ b: 'x', a: [true, null] })", R"({"b":"x","a":[true,null]})" },
                           Case { "undefined", "null" },
                           Case { "(() => { let a = []; for (let i = 0; i < 100; ++i) a = [a]; return a; })()", "null" } })
    {
        const auto result = evaluate (*view, c.script);
        ASSERT_TRUE (result.has_value()) << c.script;
        EXPECT_EQ (velmora::toJSON (*result), c.expected) << c.script;
    }

    std::string error;
    bool answered = false;
    // Uses a callback of its own, because evaluate gives the same empty result for a script that
    // failed and for one that was not answered.
    view->evaluateJavascript ("throw new Error ('boom');", [&] (const std::string& e, const Value&) { error = e; answered = true; });
    ASSERT_TRUE (pumpUntil ([&] { return answered; }, pageTimeout));
    EXPECT_FALSE (error.empty());
}

TEST_F (WebViewTest, ResourcesAreServedWithTheirTypeAndMissingOnesGive404)
{
    pages["/data.json"] = { "application/json", R"({"value":42})" };

    auto view = openPage (R"html(<!doctype html><script>
        (async function () {
            const found = await fetch ("/data.json");
            const missing = await fetch ("/missing.js");
            window.report ("done", {
                status: found.status,
                type: found.headers.get ("content-type"),
                cache: found.headers.get ("cache-control"),
                body: await found.json(),
                missingStatus: missing.status,
                missingText: missing.statusText
            });
        })();
    </script>)html");

    const auto out = waitForReport ("done");
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ ((*out)["status"], 200);
    EXPECT_EQ ((*out)["type"], "application/json");
    EXPECT_EQ ((*out)["cache"], "no-store");
    EXPECT_EQ ((*out)["body"]["value"], 42);
    EXPECT_EQ ((*out)["missingStatus"], 404);
    EXPECT_EQ ((*out)["missingText"], "Not Found");
    // Compares the whole list, so a repeated request or one the page did not ask for would fail as
    // well, not just a missing one.
    EXPECT_EQ (requestedPaths, (std::vector<std::string> { "/", "/data.json", "/missing.js" }));
}

TEST_F (WebViewTest, NavigationAwayFromThePageOriginIsRefused)
{
    pages["/second.html"] = { "text/html", "<!doctype html><script>window.report ('second', location.href);</script>" };
    auto view = openPage ("<!doctype html><script>window.report ('loaded', location.href);</script>");
    ASSERT_TRUE (waitForReport ("loaded").has_value());

    // Covers web, file, data and blank addresses as well as near misses of the page's origin:
    // another host under the same scheme, the same host under http, and two hosts that begin with
    // "ui".
    for (const auto* url : { "https://example.com/", "file:///etc/passwd", "data:text/html,<p>hi</p>", "about:blank",
                             "corvantide://elsewhere/", "http://ui/", "corvantide://uix/", "corvantide://ui.example/" })
    {
        // Cleared for each address, so the wait below is ended by this refusal and not by the one
        // before.
        refusedURLs.clear();
        view->navigate (url);
        EXPECT_TRUE (pumpUntil ([&] { return ! refusedURLs.empty(); }, pageTimeout)) << url;
        // A refusal has to leave the shown page in place, still answering scripts under its old
        // address.
        EXPECT_EQ (evaluate (*view, "location.href"), Value (WebView::getHomeURL())) << url;
    }

    view->navigate ("corvantide://ui/second.html");
    EXPECT_EQ (waitForReport ("second"), Value ("corvantide://ui/second.html")) << "the page's own origin loads";

    view->setHTML ("<!doctype html><script>window.report ('html', location.origin);</script>");
    EXPECT_EQ (waitForReport ("html"), Value ("corvantide://ui")) << "HTML text becomes a page of the same origin";
}

TEST_F (WebViewTest, PagesCannotLoadFromOrGoToOtherOrigins)
{
    // Nothing accepts connections on this socket. An attempt therefore stays queued and can still
    // be seen at the end of the test.
    juce::StreamingSocket server;
    // Port 0 lets the system choose a free one, so parallel runs do not collide; the address is
    // put together from the port actually bound.
    ASSERT_TRUE (server.createListener (0, "127.0.0.1"));
    const auto address = "http://127.0.0.1:" + std::to_string (server.getBoundPort()) + "/";

    pages["/secret"] = { "text/plain", "secret" };
    auto view = openPage ("<!doctype html><script>"
                          "const image = new Image(); image.src = '" + address + "image.png';"
                          "fetch ('" + address + "data').then (() => 'loaded', () => 'blocked')"
                          "    .then (outcome => window.report ('fetch', outcome));"
                          "fetch ('corvantide://uix/secret').then (r => r.ok ? 'loaded' : 'refused', () => 'blocked')"
                          "    .then (outcome => window.report ('look-alike', outcome));"
                          "</script>");

    EXPECT_EQ (waitForReport ("fetch"), Value ("blocked"));
    // Which way the look-alike fails is left open: an error status gives "refused", a failed
    // request gives "blocked", and both are fine.
    EXPECT_NE (waitForReport ("look-alike"), Value ("loaded"));
    EXPECT_EQ (std::count (requestedPaths.begin(), requestedPaths.end(), "/secret"), 0) << "a look-alike origin is not served";

    // Every way for the page to leave: none may reach the other address.
    view->evaluateJavascript ("const frame = document.createElement ('iframe'); frame.src = '" + address + "frame';"
                              "document.body.appendChild (frame);"
                              "const link = document.createElement ('a'); link.href = '" + address + "link';"
                              "document.body.appendChild (link); link.click();"
                              "window.report ('opened', window.open ('" + address + "window'));"
                              "location.href = '" + address + "location';");

    // window.open returns null when no window was made, and a reported null arrives as an empty
    // Value.
    EXPECT_EQ (waitForReport ("opened"), Value());
    pumpMessages (500);
    // A time-out of 0 asks for the state right now. A queued connection would make the listening
    // socket readable and give 1, so 0 covers the image and the fetch from the page's load as well
    // as the later frame, link, window and location.
    EXPECT_EQ (server.waitUntilReady (true, 0), 0) << "nothing connected to the other origin";
    EXPECT_EQ (evaluate (*view, "location.href"), Value (WebView::getHomeURL()));
}

//==============================================================================
class RecordingKeyListener : public WebView::KeyListener
{
public:
    std::vector<std::string> keys;

    void keyDown (std::string key) override     { keys.push_back ("down:" + key); }
    void keyUp (std::string key) override       { keys.push_back ("up:" + key); }
};

TEST_F (WebViewTest, PageKeyCallsReachTheKeyListeners)
{
    // The second listener is added and then removed before the page runs, which shows that
    // removing one leaves the other in place.
    RecordingKeyListener listener, removed;

    // The calls are awaited one after the other, so the answers and the recorded keys have a fixed
    // order.
    auto view = openPage (R"html(<!doctype html><script>
        (async function () {
            const out = [];
            const settle = p => p.then (v => "answered " + JSON.stringify (v), () => "rejected");
            out.push (await settle (window.juce_onKeyUp ("a")));
            out.push (await settle (window.juce_onKeyDown (" ")));
            out.push (await settle (window.juce_onKeyDown ("Enter")));
            out.push (await settle (window.juce_onKeyUp (5)));
            out.push (await settle (window.juce_onKeyDown()));
            out.push (await settle (window.juce_enableKeyEvents (true)));
            window.report ("done", out);
        })();
    </script>)html");

    view->addKeyListener (&listener);
    view->addKeyListener (&removed);
    view->removeKeyListener (&removed);

    const auto out = waitForReport ("done");
    ASSERT_TRUE (out.has_value());
    EXPECT_EQ (velmora::toJSON (*out),
               R"(["answered null","answered null","answered null","answered null","rejected","answered null"])");
    // Six calls give four keys. The space arrives unchanged, and the number 5 is accepted but
    // delivers an empty key. The call without an argument is rejected and reaches no listener, and
    // juce_enableKeyEvents is answered without producing a key.
    EXPECT_EQ (listener.keys, (std::vector<std::string> { "up:a", "down: ", "down:Enter", "up:" }));
    EXPECT_TRUE (removed.keys.empty());
}

//==============================================================================
TEST_F (WebViewTest, AHelperThatCannotRunLeavesNoLiveEngine)
{
    // Held in an optional so that the loop below can drop the replacement and set another, or none
    // for the case that uses the normal helper.
    std::optional<velmora::test::ScopedHelperProgram> program (std::in_place, juce::File ("/nonexistent/corvantide-webview"));
    WebView withoutHelper (makeOptions());
    // A program that does not exist fails inside the constructor, so this holds without pumping a
    // message. The cases further down start a process first and learn of its end through the
    // message loop.
    EXPECT_FALSE (withoutHelper.hasLiveEngine());
    EXPECT_NE (withoutHelper.getEngineFailure().find ("missing"), std::string::npos);
    EXPECT_FALSE (withoutHelper.bind ("f", [] (const Value&) { return Value(); }));
    EXPECT_FALSE (withoutHelper.evaluateJavascript ("1"));
    EXPECT_EQ (withoutHelper.getWindowHandle(), 0u);
    EXPECT_TRUE (logged.empty()) << "a view that never started leaves the log to its maker";

    // Programs that start but end before any page showed: the log says why, in the words of a
    // failed creation.
    const juce::TemporaryFile noLibrary;
    // The plain line feed matters: with a carriage return before it, the interpreter's path would
    // end in an extra character and the script could not start.
    noLibrary.getFile().replaceWithText ("#!/bin/sh\nexit 127\n", false, false, "\n");   // as the loader does without WebKitGTK
    noLibrary.getFile().setExecutePermission (true);

    // An empty program means the normal helper. The reason is compared three times, as the
    // listener's text, as the view's stored failure and as the second log line.
    struct Case { const char* what; juce::File program; bool withoutDisplay; std::string reason; };

    for (const auto& c : { Case { "ends at once", juce::File ("/bin/true"), false, "the web view helper ended (exit status 0)" },
                           Case { "a library is missing", noLibrary.getFile(), false,
                                  "the web view helper could not run: a library it needs is missing (exit status 127)" },
                           Case { "no X display", {}, true, "cannot open the X display" } })
    {
        lostReasons.clear();
        logged.clear();
        // Dropped before the check, so the case without a program of its own does not run with the
        // replacement of the case before it.
        program.reset();

        if (c.program != juce::File())
            program.emplace (c.program);

        // Saved and put back right after the view is opened: the helper starts without a display,
        // while the rest of the test process keeps its own.
        const auto display = juce::SystemStats::getEnvironmentVariable ("DISPLAY", {});

        if (c.withoutDisplay)
            ::unsetenv ("DISPLAY");

        auto view = openView (makeOptions());
        ::setenv ("DISPLAY", display.toRawUTF8(), 1);

        EXPECT_TRUE (pumpUntil ([&] { return ! view->hasLiveEngine(); }, pageTimeout)) << c.what;
        EXPECT_EQ (lostReasons, std::vector<std::string> { c.reason }) << c.what;
        EXPECT_EQ (view->getEngineFailure(), c.reason) << c.what;
        // Exactly these two lines, so no restart was tried: a helper that ends before its page
        // showed counts as a failed creation.
        EXPECT_EQ (logged, (std::vector<std::string> { "webview creation failed", c.reason })) << c.what;
    }
}

TEST_F (WebViewTest, ADeadHelperIsReplacedAndThePageComesBack)
{
    RecordingKeyListener listener;
    auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");
    view->addKeyListener (&listener);
    ASSERT_TRUE (waitForReport ("loaded").has_value());
    // The handle is 0 until the helper has told the host its window, so this waits for the
    // embedding side to be ready in addition to the page.
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));

    std::string pendingError;
    // Keeps the page busy for two seconds, so the script is still unanswered when the helper is
    // killed a moment later. The short pump gives it time to be sent.
    view->evaluateJavascript ("const end = Date.now() + 2000; while (Date.now() < end) {}",
                              [&] (const std::string& error, const Value&) { pendingError = error; });
    pumpMessages (50);
    // From here a "loaded" report can come from the new helper's page alone.
    reports.clear();
    const auto deadHelper = view->getHelperProcessId();
    ::kill (deadHelper, SIGKILL);

    ASSERT_TRUE (pumpUntil ([&] { return ! restartReasons.empty() || ! lostReasons.empty(); }, pageTimeout));
    EXPECT_EQ (restartReasons, std::vector<std::string> { "the web view helper was ended by signal 9" });
    EXPECT_TRUE (lostReasons.empty());
    EXPECT_EQ (pendingError, "the engine was restarted") << "unanswered scripts are told";
    ASSERT_TRUE (view->hasLiveEngine());
    EXPECT_NE (view->getHelperProcessId(), deadHelper);
    // Signal 0 delivers nothing and just tests whether the process exists. It still succeeds for a
    // process that has ended but was not waited for, so a failure shows that the host has
    // collected it too.
    EXPECT_NE (::kill (deadHelper, 0), 0) << "the dead helper was reaped";

    // The new helper shows the page again.
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));
    ASSERT_TRUE (waitForReport ("loaded").has_value());
    EXPECT_EQ (logged, (std::vector<std::string> { "webview engine restarted", "the web view helper was ended by signal 9" }));

    view->sendKeyDown ("a");
    // Checked without pumping, since sendKeyDown calls the listeners before it returns.
    EXPECT_EQ (listener.keys, std::vector<std::string> { "down:a" }) << "key listeners stay with the view";
}

TEST_F (WebViewTest, AHelperThatDiesAgainAndAgainIsGivenUpAndTheViewGoesOnWithoutEngine)
{
    RecordingKeyListener listener;
    auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");
    view->addKeyListener (&listener);
    std::vector<int> helperProcesses;
    std::string pendingError;

    // Four rounds are needed to use up three restarts. The check for a live engine ends the loop
    // early if the view gives up sooner, and the counts below then fail.
    for (int death = 1; death <= 4 && view->hasLiveEngine(); ++death)
    {
        // Waits for the loaded state as well as the window. A helper killed earlier could be taken
        // for a failed creation instead of using up a restart.
        ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0 && view->getLoadState() == WebView::LoadState::loaded; },
                                pageTimeout)) << death;
        helperProcesses.push_back (view->getHelperProcessId());

        view->evaluateJavascript ("const end = Date.now() + 2000; while (Date.now() < end) {}",
                                  [&] (const std::string& error, const Value&) { pendingError = error; });
        pumpMessages (50);
        ::kill (helperProcesses.back(), SIGKILL);

        // After the n-th death there should be n restarts. The fourth adds none, so with 3
        // restarts against a required 4 it is the loss that ends the wait.
        ASSERT_TRUE (pumpUntil ([&] { return restartReasons.size() >= static_cast<size_t> (death) || ! lostReasons.empty(); },
                                pageTimeout)) << death;
    }

    const std::string killed ("the web view helper was ended by signal 9");
    // The parentheses ask for three copies of the text; braces would be read as a list of two
    // elements.
    EXPECT_EQ (restartReasons, std::vector<std::string> (3, killed));
    EXPECT_EQ (lostReasons, std::vector<std::string> { killed }) << "given up after three restarts";
    EXPECT_FALSE (view->hasLiveEngine());
    EXPECT_EQ (logged, (std::vector<std::string> { "webview engine restarted", killed, "webview engine restarted", killed,
                                                   "webview engine restarted", killed, "webview engine lost", killed }));
    // The callback of each round writes the same variable, so this is the answer to the last
    // script. After the earlier deaths the text was that of a restart, while here no engine is
    // left.
    EXPECT_EQ (pendingError, "no live engine") << "unanswered scripts are told";
    EXPECT_EQ (view->getWindowHandle(), 0u);
    EXPECT_EQ (view->getHelperProcessId(), -1) << "the dead helper was reaped";
    EXPECT_FALSE (view->bind ("f", [] (const Value&) { return Value(); }));
    EXPECT_FALSE (view->evaluateJavascript ("1"));
    EXPECT_FALSE (view->navigate (WebView::getHomeURL()));

    std::sort (helperProcesses.begin(), helperProcesses.end());
    // Sorting puts equal ids next to each other, as unique drops neighbours alone. The distance
    // from the start to what it returns is then the number of different processes, 4 if none was
    // used twice.
    EXPECT_EQ (std::unique (helperProcesses.begin(), helperProcesses.end()) - helperProcesses.begin(), 4) << "a new helper each time";

    for (const auto process : helperProcesses)
        EXPECT_NE (::kill (process, 0), 0) << "every dead helper was reaped";

    view->sendKeyDown ("a");
    // The contrast to the restart case: after a restart the listeners are kept, after the final
    // loss a key sent to the view reaches nobody.
    EXPECT_TRUE (listener.keys.empty()) << "key listeners went with the engine";
}

//==============================================================================
// Helpers that break the rules: the host lives, and the helper's engine ends.
class MisbehavingHelperTest : public WebViewTest
{
protected:
    // Tells the fake helper how to behave, through a variable that child processes inherit. It has
    // to be set before the view is opened and stay set for restarts, so tests declare it ahead of
    // the view and it is destroyed after it.
    struct Mode
    {
        explicit Mode (const char* name)
        {
            ::setenv ("CORVANTIDE_FAKE_HELPER", name, 1);
        }

        ~Mode()
        {
            ::unsetenv ("CORVANTIDE_FAKE_HELPER");
        }
    };

    // Being a member of the fixture, it is in place before the test body opens a view and is put
    // back after the body's views are gone.
    velmora::test::ScopedHelperProgram fake { juce::File (CORVANTIDE_FAKE_WEBVIEW_HELPER) };

    // The fake is a program that starts, so the engine counts as live right after opening and the
    // misbehaviour shows later. The time-out is the time the helper may leave sent data unread.
    std::unique_ptr<WebView> openFake (int hangTimeout = 5000)
    {
        auto options = makeOptions();
        options.hangTimeoutMilliseconds = hangTimeout;
        auto view = openView (options);
        EXPECT_TRUE (view->hasLiveEngine());
        return view;
    }
};

TEST_F (MisbehavingHelperTest, WhatTheHostCannotTakeEndsTheHelper)
{
    struct Case { const char* mode; const char* reason; };

    for (const auto& c : { Case { "oversized", "the web view helper sent a malformed or oversized frame" },
                           Case { "flood", "the web view helper sent more than the host could take in" } })
    {
        lostReasons.clear();
        logged.clear();
        const Mode mode (c.mode);
        auto view = openFake();
        // Taken while the helper still lives; once the engine is gone the view has no process id
        // to give.
        const auto helperProcess = view->getHelperProcessId();

        // The message thread is busy elsewhere meanwhile, as a host's may be: nothing is handled.
        std::this_thread::sleep_for (std::chrono::milliseconds (1500));

        EXPECT_TRUE (pumpUntil ([&] { return ! view->hasLiveEngine(); }, pageTimeout)) << c.mode;
        EXPECT_EQ (lostReasons, std::vector<std::string> { c.reason }) << c.mode;
        // The log speaks of a failed creation and not of a restart, so a helper that breaks the
        // rules this early is not started again.
        EXPECT_EQ (logged, (std::vector<std::string> { "webview creation failed", c.reason })) << c.mode;
        EXPECT_NE (::kill (helperProcess, 0), 0) << c.mode << ": the helper was ended and reaped";
    }
}

TEST_F (MisbehavingHelperTest, TheReadyNoticeIsTakenOnce)
{
    const Mode mode ("ready-twice");
    auto view = openFake();
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));
    // Leaves time for the second notice to arrive, as the wait above already ends at the first.
    pumpMessages (300);

    EXPECT_EQ (view->getWindowHandle(), 1111u) << "the second notice would move the editor to another window";
    EXPECT_EQ (readyNotices, 1);
    EXPECT_TRUE (view->hasLiveEngine());
}

TEST_F (MisbehavingHelperTest, AHelperThatStopsReadingNeverHoldsUpTheHostAndIsRestarted)
{
    const Mode mode ("deaf");
    // 1 << 20 is 1048576, so this is a script of one MiB of spaces: valid, without effect, and
    // large enough to fill the way to the helper.
    const std::string script (1 << 20, ' ');

    // Either far more than the outbox holds, sent before the time-out can pass: every call
    // returns at once, and once the outbox is full the helper is declared hung. Or a little more
    // than the socket holds, left unwritten for the time-out.
    struct Case { const char* what; int hangTimeout; int scripts; const char* reason; };

    // The first case sends 100 MiB with a time-out of ten minutes, far beyond the 30 seconds the
    // test waits, so the size limit alone can end it. The second sends one MiB and stays below
    // that limit, so the 300 ms must run out. The differing reasons prove which rule acted.
    for (const auto& c : { Case { "the outbox fills", 600000, 100, "the web view helper stopped reading (too much left unread)" },
                           Case { "nothing is written for the time-out", 300, 1, "the web view helper stopped reading" } })
    {
        restartReasons.clear();
        auto view = openFake (c.hangTimeout);
        ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout)) << c.what;
        const auto hungHelper = view->getHelperProcessId();

        // The loop does not pump messages, so the calls have to return without help from the
        // message loop, including those made once the limit is passed.
        for (int i = 0; i < c.scripts; ++i)
            view->evaluateJavascript (script);

        ASSERT_TRUE (pumpUntil ([&] { return ! restartReasons.empty(); }, pageTimeout)) << c.what;
        // The list was cleared at the top of the round and must hold a single entry, so the calls
        // made after the limit do not add restarts of their own.
        EXPECT_EQ (restartReasons, std::vector<std::string> { c.reason }) << c.what;
        EXPECT_TRUE (view->hasLiveEngine()) << c.what;
        EXPECT_NE (view->getHelperProcessId(), hungHelper) << c.what;
        EXPECT_NE (::kill (hungHelper, 0), 0) << c.what << ": the hung helper was ended and reaped";
    }
}

TEST_F (MisbehavingHelperTest, AHelperThatHangsAgainAndAgainIsGivenUp)
{
    const Mode mode ("deaf");
    auto view = openFake (300);
    const std::string script (1 << 20, ' ');
    std::vector<int> helperProcesses;

    for (int hang = 1; hang <= 4 && view->hasLiveEngine(); ++hang)
    {
        ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));
        helperProcesses.push_back (view->getHelperProcessId());
        // One script per helper is enough: it is left unread, 300 ms pass, and the helper is
        // replaced. Each replacement inherits the same mode and hangs the same way.
        view->evaluateJavascript (script);
        ASSERT_TRUE (pumpUntil ([&] { return restartReasons.size() >= static_cast<size_t> (hang) || ! lostReasons.empty(); },
                                pageTimeout));
    }

    // Hangs use up the same number of restarts as deaths do: three replacements, then the fourth
    // hang ends the engine.
    EXPECT_EQ (restartReasons.size(), 3u);
    EXPECT_EQ (lostReasons, std::vector<std::string> { "the web view helper stopped reading" }) << "given up after three restarts";
    EXPECT_FALSE (view->hasLiveEngine());
    EXPECT_EQ (std::count (logged.begin(), logged.end(), "webview engine restarted"), 3);

    std::sort (helperProcesses.begin(), helperProcesses.end());
    EXPECT_EQ (std::unique (helperProcesses.begin(), helperProcesses.end()) - helperProcesses.begin(), 4) << "a new helper each time";

    for (const auto process : helperProcesses)
        EXPECT_NE (::kill (process, 0), 0) << "every hung helper was ended and reaped";
}

TEST_F (WebViewTest, WhatAPausedHelperCannotTakeWaitsForIt)
{
    auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");
    ASSERT_TRUE (waitForReport ("loaded").has_value());

    // Ten times what the socket holds: a send that waited for the helper would never return
    // here, and one that gave up would fail.
    const auto helperProcess = view->getHelperProcessId();
    ::kill (helperProcess, SIGSTOP);

    // The spaces sit inside a comment, so the ten scripts, one MiB each, change nothing in the
    // page. Each call must report success although the stopped helper reads nothing.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE (view->evaluateJavascript ("/*" + std::string (1 << 20, ' ') + "*/")) << i;

    // Running the message loop with the helper still stopped makes the host meet the full socket
    // more than once before reading resumes.
    pumpMessages (200);
    ::kill (helperProcess, SIGCONT);

    // An answer to a script sent after the ten shows that the stream stayed intact, and the
    // unchanged process id shows that the pause was not taken for a hang.
    EXPECT_EQ (evaluate (*view, "'all there'"), Value ("all there"));
    EXPECT_EQ (view->getHelperProcessId(), helperProcess);
    EXPECT_TRUE (restartReasons.empty());
}

TEST_F (WebViewTest, AHungHelperIsReplacedAndThePageComesBack)
{
    RecordingKeyListener listener;
    auto options = makeOptions();
    options.hangTimeoutMilliseconds = 500;
    // The page hands over the promise from add without awaiting it, so the report carries no
    // usable sum. What matters is that add is called on each load, which the native side counts.
    pages["/"] = { "text/html", "<!doctype html><script>window.report ('loaded', window.add (2, 3));</script>" };

    auto view = openView (options);
    int sums = 0;
    // The counter goes up once per load of the page, in whichever helper that happens.
    view->bind ("add", [&] (const Value& args) { ++sums; return Value (args[0].get<int>() + args[1].get<int>()); });
    view->addKeyListener (&listener);
    ASSERT_TRUE (waitForReport ("loaded").has_value());
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));

    const auto hungHelper = view->getHelperProcessId();
    ::kill (hungHelper, SIGSTOP);

    // More than the socket holds, so that the outbox waits for a helper that reads nothing.
    reports.clear();
    EXPECT_TRUE (view->evaluateJavascript ("/*" + std::string (1 << 20, ' ') + "*/"));

    ASSERT_TRUE (pumpUntil ([&] { return ! restartReasons.empty(); }, pageTimeout));
    EXPECT_EQ (restartReasons, std::vector<std::string> { "the web view helper stopped reading" });
    EXPECT_TRUE (view->hasLiveEngine());
    EXPECT_NE (view->getHelperProcessId(), hungHelper);
    EXPECT_NE (::kill (hungHelper, 0), 0) << "the hung helper was ended and reaped";

    // The new helper shows the page again, with the functions bound before.
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));
    ASSERT_TRUE (waitForReport ("loaded").has_value());
    // One call came from the first helper's page and one from the new helper's, so the function
    // was bound again without the test doing anything.
    EXPECT_EQ (sums, 2);
    EXPECT_EQ (logged, (std::vector<std::string> { "webview engine restarted", "the web view helper stopped reading" }));

    view->sendKeyDown ("a");
    EXPECT_EQ (listener.keys, std::vector<std::string> { "down:a" }) << "key listeners stay with the view";
}

//==============================================================================
// The processes below a process, by their parents in /proc.
std::vector<int> findDescendants (int processId)
{
    // Parent to children. /proc gives the link from child to parent, so the whole table is built
    // first and then followed downwards.
    std::map<int, std::vector<int>> children;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // The program name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are taken after the last one. From "812 (a (b) c) S 700 ..." this leaves "S 700
        // ...", whose first token is the state and whose second is the parent, 700.
        const auto afterName = stat.fromLastOccurrenceOf (")", false, false).trim();
        const auto parent = juce::StringArray::fromTokens (afterName, " ", "")[1].getIntValue();

        // Skips the folders in /proc that are not processes. One that ended during the scan gives
        // an empty text and so a parent of 0, which is left out as well.
        if (entry.getFile().getFileName().containsOnly ("0123456789") && parent > 0)
            children[parent].push_back (entry.getFile().getFileName().getIntValue());
    }

    std::vector<int> found, toVisit { processId };

    // Adds children when their parent is visited, so the result covers grandchildren and deeper
    // levels but not the starting process. For a process without children the lookup adds an empty
    // list, which is harmless here.
    while (! toVisit.empty())
    {
        const auto next = toVisit.back();
        toVisit.pop_back();

        for (const auto child : children[next])
        {
            found.push_back (child);
            toVisit.push_back (child);
        }
    }

    return found;
}

std::string readLink (const std::string& path)
{
    char target[256] = {};
    // readlink does not end the text with a zero and returns its length, or -1 on failure. The
    // string is therefore built from the length, a failure gives an empty one, and targets beyond
    // 255 characters are cut.
    const auto length = ::readlink (path.c_str(), target, sizeof (target) - 1);
    return length > 0 ? std::string (target, static_cast<size_t> (length)) : std::string();
}

/** Whether a web process below the helper runs in a process namespace of its own. */
std::optional<bool> isWebProcessSandboxed (int helperProcess)
{
    // The link's text names the namespace by number, so two processes share one exactly when the
    // texts are equal.
    const auto ourNamespace = readLink ("/proc/self/ns/pid");

    for (const auto process : findDescendants (helperProcess))
    {
        const auto folder = "/proc/" + std::to_string (process);

        // Linux keeps 15 characters of a process name, so WebKitWebProcess appears without its
        // last letter. The first match decides.
        if (juce::File (folder + "/comm").loadFileAsString().trim().startsWith ("WebKitWebProces"))
            return readLink (folder + "/ns/pid") != ourNamespace;
    }

    // No web process found. This equals neither expected value, so a test comparing with true or
    // false fails instead of passing by accident.
    return std::nullopt;
}

TEST_F (WebViewTest, TheWebSandboxIsOnWhereBubblewrapWorksAndTheViewWorksWhereItDoesNot)
{
    // Where the helper may neither make namespaces nor have the privilege to, bubblewrap cannot
    // start its web processes.
    const juce::TemporaryFile withoutNamespaces;
    // exec puts bwrap in place of the shell, so the process the host started is not left as an
    // idle shell in between. The helper may then run further down the tree, which the search for
    // web processes copes with since it follows all levels.
    withoutNamespaces.getFile().replaceWithText ("#!/bin/sh\nexec /usr/bin/bwrap --dev-bind / / --unshare-user --disable-userns --cap-drop ALL -- \""
                                                 + juce::String (CORVANTIDE_WEBVIEW_HELPER) + "\"\n", false, false, "\n");
    withoutNamespaces.getFile().setExecutePermission (true);

    struct Case { const char* what; juce::File program; bool sandboxed; };

    for (const auto& c : { Case { "bubblewrap works", juce::File (CORVANTIDE_WEBVIEW_HELPER), true },
                           Case { "bubblewrap cannot start", withoutNamespaces.getFile(), false } })
    {
        reports.clear();
        logged.clear();
        // Declared before the view so that it is still in force when the view, destroyed first,
        // goes.
        const velmora::test::ScopedHelperProgram program (c.program);
        auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");

        ASSERT_TRUE (waitForReport ("loaded").has_value()) << c.what << ": the page works";
        EXPECT_EQ (isWebProcessSandboxed (view->getHelperProcessId()), std::optional<bool> (c.sandboxed)) << c.what;

        // A working sandbox leaves the log empty. Otherwise a single line is expected, checked by
        // its beginning because the rest is bubblewrap's own wording.
        if (c.sandboxed)
            EXPECT_TRUE (logged.empty()) << c.what;
        else
            EXPECT_TRUE (logged.size() == 1 && logged.front().rfind ("webview sandbox off: bubblewrap cannot start here: ", 0) == 0)
                << c.what << ": " << (logged.empty() ? std::string ("nothing logged") : logged.front());
    }
}

TEST_F (WebViewTest, DestroyingTheViewEndsTheHelperPromptly)
{
    struct Case { const char* name; bool fromInsideACall; };

    for (const auto& c : { Case { "from the message loop", false }, Case { "from inside a native function", true } })
    {
        reports.clear();
        auto view = openPage ("<!doctype html><script>window.report ('loaded', true);</script>");
        ASSERT_TRUE (waitForReport ("loaded").has_value()) << c.name;

        // Read beforehand, as there is no view left to ask once it is destroyed.
        const auto helperProcess = view->getHelperProcessId();
        const auto start = std::chrono::steady_clock::now();

        if (c.fromInsideACall)
        {
            // Destroys the view while it is still delivering this very call, so the view must not
            // touch itself after a bound function returns. The function captures the test's own
            // pointer by reference, which outlives the view.
            view->bind ("close", [&] (const Value&) { view.reset(); return Value(); });
            view->evaluateJavascript ("window.close();");
            ASSERT_TRUE (pumpUntil ([&] { return view == nullptr; }, pageTimeout)) << c.name;
        }
        else
        {
            view.reset();
        }

        std::cout << "[ measure  ] destroying a view (" << c.name << ") took " << millisecondsSince (start) << " ms\n";
        // Nothing is pumped after the view is gone, so its destructor has to end the helper and
        // collect it before returning.
        EXPECT_NE (::kill (helperProcess, 0), 0) << c.name << ": the helper has ended and was reaped";
    }
}

//==============================================================================
class HostWindow : public juce::Component
{
public:
    HostWindow()
    {
        setBounds (60, 60, 480, 320);
        // Gives the component a native window of its own, which embedding needs. Without style
        // flags there is no title bar or frame around it.
        addToDesktop (0);
        setVisible (true);
    }

    ~HostWindow() override
    {
        embedded.reset();   // before the view's helper goes
    }

    // Black differs clearly from the page's colour, so a part that is not covered by the page
    // cannot pass for it.
    void paint (juce::Graphics& g) override     { g.fillAll (juce::Colours::black); }

    void embed (unsigned long windowId)
    {
        // The flags let the embedded window take the keyboard focus and keep it from resizing the
        // component, whose size stays the host's decision.
        embedded = std::make_unique<juce::XEmbedComponent> (windowId, true, false);
        addAndMakeVisible (*embedded);
        // Leaves a border of 20 on each side: in the window of 480 by 320 the page gets 440 by
        // 280.
        embedded->setBounds (getLocalBounds().reduced (20));   // the constructor took the plug's size
    }

    // Open to the tests, which measure its place on the screen and reset it to take the view out
    // of the window.
    std::unique_ptr<juce::XEmbedComponent> embedded;
};

TEST_F (WebViewTest, AnEmbeddedViewShowsThePage)
{
    // The same colour as #12a05c in the page's style; the two have to be changed together.
    const juce::Colour pageColour (0x12, 0xa0, 0x5c);
    const std::string page = "<!doctype html><style>html, body { margin: 0; height: 100%; background: #12a05c; }</style>"
                             "<script>window.report ('loaded', true);</script>";

    struct Case { const char* name; bool waitUntilLoaded; };

    // A fresh view, as the first editor gets it, and a spare whose page loaded before it was embedded.
    for (const auto& c : { Case { "fresh view", false }, Case { "ready spare", true } })
    {
        reports.clear();
        const auto start = std::chrono::steady_clock::now();

        auto options = makeOptions();
        // Unlike the page's green, so the background shown before the page is drawn cannot end the
        // wait for the pixel.
        options.backgroundColour = 0xff202040;
        pages["/"] = { "text/html", page };
        auto view = openView (options);

        if (c.waitUntilLoaded)
        {
            ASSERT_TRUE (waitForReport ("loaded").has_value());
            pumpMessages (300);
        }

        ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));

        const auto embedStart = std::chrono::steady_clock::now();
        // Declared after the view, so the window and the embedding component are gone before the
        // view is.
        HostWindow window;
        window.embed (view->getWindowHandle());

        // Screenshots of the page's middle, until one shows the page.
        const auto centre = window.embedded->getScreenBounds().getCentre();
        juce::Colour shown;
        // Keeps the last colour read for the failure message. A distance of up to 6 is allowed, so
        // a small shift in the displayed colour does not matter.
        const auto pageShown = pumpUntil ([&]
        {
            shown = readScreenPixel (centre);
            return velmora::test::colourDistance (shown, pageColour) <= 6;
        }, pageTimeout);

        EXPECT_TRUE (pageShown) << c.name << ": the screen shows " << shown.toDisplayString (false) << " where the page is";
        std::cout << "[ measure  ] " << c.name << ": page on screen " << millisecondsSince (embedStart) << " ms after embedding, "
                  << millisecondsSince (start) << " ms after the view was created\n";

        EXPECT_TRUE (pumpUntil ([&] { return view->isEmbedded(); }, pageTimeout));

        // Destroying the component releases the view's window. The view must notice, and its
        // helper must outlive the window that held it, since the same view can be embedded again.
        window.embedded.reset();
        EXPECT_TRUE (pumpUntil ([&] { return ! view->isEmbedded(); }, pageTimeout));
        EXPECT_TRUE (view->hasLiveEngine()) << "the view survives being taken out of its window";
    }
}

TEST_F (WebViewTest, ALinkToANewWindowOpensNothingWhenClicked)
{
    // The target really exists and would report, so its absence from the reports and requests
    // means it was not loaded, not that it was missing.
    pages["/other.html"] = { "text/html", "<!doctype html><script>window.report ('other', location.href);</script>" };
    pages["/"] = { "text/html", R"html(<!doctype html><style>html, body { margin: 0; height: 100%; }
        a { position: fixed; inset: 0; background: #12a05c; }</style>
        <a href="/other.html" target="_blank"></a>
        <script>
            document.querySelector ("a").addEventListener ("click", () => window.report ("clicked", true));
            window.report ("loaded", true);
        </script>)html" };

    auto view = openView (makeOptions());
    ASSERT_TRUE (waitForReport ("loaded").has_value());
    ASSERT_TRUE (pumpUntil ([&] { return view->getWindowHandle() != 0; }, pageTimeout));

    HostWindow window;
    window.embed (view->getWindowHandle());
    const auto centre = window.embedded->getScreenBounds().getCentre();
    // The click goes to a place on the screen and not to an element, so the link has to be visible
    // there first. It fills the whole page, which makes the centre a sure hit.
    ASSERT_TRUE (pumpUntil ([&] { return velmora::test::colourDistance (readScreenPixel (centre), juce::Colour (0x12, 0xa0, 0x5c)) <= 6; },
                            pageTimeout)) << "the link is on screen";

    velmora::test::clickAt (centre);
    ASSERT_TRUE (waitForReport ("clicked").has_value()) << "the click reached the link";
    ASSERT_TRUE (pumpUntil ([&] { return ! refusedURLs.empty(); }, pageTimeout));
    // The refusal is known by now; the extra time is for a window or a page load that might still
    // follow it.
    pumpMessages (500);

    EXPECT_EQ (refusedURLs, std::vector<std::string> { "corvantide://ui/other.html" });
    // With a time-out of 0 this looks at what has already arrived, the waiting having been done
    // above.
    EXPECT_FALSE (waitForReport ("other", 0).has_value()) << "the linked page was loaded nowhere";
    EXPECT_EQ (std::count (requestedPaths.begin(), requestedPaths.end(), "/other.html"), 0);
    // The view's own window sits inside the host window and so is not a top-level one; a window
    // opened for the link would be.
    EXPECT_EQ (velmora::test::countMappedTopLevelWindows (view->getHelperProcessId()), 0) << "no window was opened";
    EXPECT_EQ (evaluate (*view, "location.href"), Value (WebView::getHomeURL()));
}

TEST_F (WebViewTest, MeasuresCallRoundTrips)
{
    // The 200 calls run one after the other, so the times do not overlap. They are sorted with a
    // comparison because JavaScript sorts numbers as text by default; after that entry 100 is the
    // median and entry 199 the worst. The mean comes from the total time and includes the loop's
    // own work.
    auto view = openPage (R"html(<!doctype html><script>
        window.report ("loaded", true);
        window.measure = async function () {
            const times = [];
            const begin = performance.now();
            for (let i = 0; i < 200; ++i) {
                const start = performance.now();
                await window.ping (i);
                times.push (performance.now() - start);
            }
            times.sort ((a, b) => a - b);
            window.report ("page", { mean: (performance.now() - begin) / 200, median: times[100], worst: times[199] });
        };
    </script>)html");

    view->bind ("ping", [] (const Value& args) { return args; });
    ASSERT_TRUE (waitForReport ("loaded").has_value());

    view->evaluateJavascript ("window.measure();");
    const auto page = waitForReport ("page");
    ASSERT_TRUE (page.has_value());

    // Host to page and back: a script that calls a native function.
    std::vector<double> hostTimes;

    for (int i = 0; i < 50; ++i)
    {
        // Leaves the list empty, so the count reaches 1 with this round's report and the vector
        // does not grow over the 50 rounds.
        reports.clear();
        const auto start = std::chrono::steady_clock::now();
        view->evaluateJavascript ("window.report ('pong', " + std::to_string (i) + ");");

        // Pumped in small steps, so the wait adds little to what is measured.
        while (countReports ("pong") == 0 && millisecondsSince (start) < pageTimeout)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

        // The wait also ends at the time limit, so this stops the test before a time-out is
        // recorded as a measurement.
        ASSERT_EQ (countReports ("pong"), 1u);
        hostTimes.push_back (millisecondsSince (start));
    }

    // Needed for the two figures below: of 50 sorted times, entry 25 is the upper of the two
    // middle ones and the last is the worst. The times are printed without a limit, so a slow
    // machine does not fail the test.
    std::sort (hostTimes.begin(), hostTimes.end());
    std::cout << "[ measure  ] page call round trip: mean " << (*page)["mean"].get<double>()
              << " ms, median " << (*page)["median"].get<double>() << " ms, worst "
              << (*page)["worst"].get<double>() << " ms (200 calls)\n"
              << "[ measure  ] host script to native call: median " << hostTimes[25] << " ms, worst "
              << hostTimes.back() << " ms (50 scripts)\n";
}

} // namespace
