/*
 * Tests the connection between native code and its web views: bound functions, queued events, the
 * remembered page, and the spare view kept for the next editor. Most tests use fake views from a
 * factory that records what it makes and can be told to fail; the last one runs a real page.
 * Events and spare views arrive through timers, so tests pump messages until a condition holds
 * before they look at the results. A view receives calls and events only while its registration is
 * active.
 */
#include "webui/WebUIConnection.h"

#include "framework/Resources.h"
#include "support/TestEnvironment.h"
#include "webui/FakeView.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

namespace
{
using velmora::ScriptTarget;
using velmora::test::FakeView;
using velmora::Value;
using velmora::WebUIConnection;
using velmora::WebView;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

//==============================================================================
class ServedPages : public velmora::AssetServer
{
public:
    // Looks the path up exactly as given and returns a copy of the page, so later changes to the
    // map do not touch an answer already given.
    std::optional<WebView::Options::Resource> getResource (std::string_view path) override
    {
        const auto page = pages.find (std::string (path));

        if (page == pages.end())
            return std::nullopt;

        return WebView::Options::Resource { { page->second.begin(), page->second.end() }, "text/html" };
    }

    std::map<std::string, std::string> pages;
};

//==============================================================================
class WebUIConnectionTest : public ::testing::Test
{
protected:
    velmora::test::ScopedTestHome home;   // first: the error log goes into it
    ServedPages assets;
    // Holds a share of each view made, so a view can still be inspected after the connection or an
    // editor has let go of it. A test that checks for release must first reset its entry here.
    std::vector<std::shared_ptr<FakeView>> created;
    std::vector<WebView::Options> createdOptions;
    int creationsLeftBeforeFailure = -1;  // -1: never fail

    WebUIConnection::ViewFactory makeFactory()
    {
        return [this] (WebView::Options options) -> std::shared_ptr<ScriptTarget>
        {
            // Throws before anything is recorded, so created counts only the views that were
            // really made. With 1 left, the first call succeeds and the second throws.
            if (creationsLeftBeforeFailure == 0)
                throw std::runtime_error ("engine crashed");

            if (creationsLeftBeforeFailure > 0)
                --creationsLeftBeforeFailure;

            createdOptions.push_back (std::move (options));
            created.push_back (std::make_shared<FakeView>());
            return created.back();
        };
    }

    // Declared after the lists its factory fills, so it is destroyed before them.
    WebUIConnection connection { &assets, makeFactory() };

    /** Waits for the timer to deliver this many scripts to the view. */
    static bool waitForScripts (const FakeView& view, size_t count)
    {
        // Returns as soon as there are enough scripts; more may have come, so tests that need an
        // exact number compare it themselves.
        return pumpUntil ([&] { return view.scripts.size() >= count; });
    }

    juce::StringArray readErrorLog() const
    {
        juce::StringArray lines;
        lines.addLines (getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }
};

//==============================================================================
TEST_F (WebUIConnectionTest, EventsBecomeQuotedCallsOfWindowUiEvaluate)
{
    struct Case
    {
        const char* what;
        std::vector<Value> args;
        std::string expected;
    };

    // The text is quoted twice: the arguments become JSON, then the whole call becomes a JSON
    // string. A quote is thus \" in the call and \\\" in the script. The last case also shows that
    // object keys keep their order, b before a.
    const std::vector<Case> cases {
        { "no arguments", {}, R"(window.ui.evaluate("window.ui.onDevicesChanged();");)" },
        { "a quote", { Value ("say \"hi\"") }, R"(window.ui.evaluate("window.ui.onDevicesChanged(\"say \\\"hi\\\"\");");)" },
        { "a newline", { Value ("a\nb") }, R"(window.ui.evaluate("window.ui.onDevicesChanged(\"a\\nb\");");)" },
        { "non-ASCII", { Value ("Flügel €") }, R"(window.ui.evaluate("window.ui.onDevicesChanged(\"Flügel €\");");)" },
        { "several kinds, no spaces", { Value (1), Value (true), Value(), Value::parse (R"({"b":1,"a":[2.5]})") },
          R"(window.ui.evaluate("window.ui.onDevicesChanged(1,true,null,{\"b\":1,\"a\":[2.5]});");)" },
    };

    FakeView view;
    const auto registration = connection.addWebView (view);

    for (const auto& c : cases)
    {
        // Cleared so that waiting for one script means the one from this case.
        view.scripts.clear();
        connection.eventCallback ("window.ui.onDevicesChanged", c.args);
        ASSERT_TRUE (waitForScripts (view, 1)) << c.what;
        EXPECT_EQ (view.scripts, std::vector<std::string> { c.expected }) << c.what;
    }
}

TEST_F (WebUIConnectionTest, EventsReachEveryRegisteredViewInOrderAndNoneThatWasRemoved)
{
    // The third view is not live: it may be registered, but no script is run in it.
    FakeView first, second, dead (false);
    auto firstRegistration = connection.addWebView (first);
    const auto secondRegistration = connection.addWebView (second);
    const auto deadRegistration = connection.addWebView (dead);
    EXPECT_TRUE (connection.hasWebViews());

    connection.eventCallback ("window.ui.a", {});
    connection.eventCallback ("window.ui.b", {});
    ASSERT_TRUE (waitForScripts (second, 2));
    EXPECT_EQ (first.scripts, second.scripts);
    EXPECT_NE (second.scripts[0].find ("window.ui.a();"), std::string::npos) << "the order sent";

    firstRegistration.reset();
    connection.eventCallback ("window.ui.c", {});
    ASSERT_TRUE (waitForScripts (second, 3));
    EXPECT_EQ (first.scripts.size(), 2u) << "a removed view gets nothing more";
    EXPECT_TRUE (dead.scripts.empty());

    // A view whose handle is destroyed, even after the connection, is never touched again.
    {
        auto other = std::make_unique<FakeView>();
        auto handle = std::make_unique<WebUIConnection::Registration> (connection.addWebView (*other));
        // The handle goes before its view, since the connection must not keep a view that no
        // longer exists.
        handle.reset();
        other.reset();
    }

    // Were the destroyed view still listed, delivering this event would reach into freed memory.
    connection.eventCallback ("window.ui.d", {});
    ASSERT_TRUE (waitForScripts (second, 4));
}

TEST_F (WebUIConnectionTest, ARegistrationMayOutliveTheConnection)
{
    FakeView view;
    auto ownConnection = std::make_unique<WebUIConnection> (&assets, makeFactory());
    auto registration = ownConnection->addWebView (view);
    // No messages are pumped after this, so the event is still queued when the connection is
    // destroyed.
    ownConnection->eventCallback ("window.ui.dropped", {});
    ownConnection.reset();

    // The handle stays active until its own reset, which must then cope with a connection that no
    // longer exists.
    EXPECT_TRUE (registration.isActive());
    registration.reset();
    EXPECT_FALSE (registration.isActive());
    EXPECT_TRUE (view.scripts.empty()) << "queued events are dropped with the connection";
}

TEST_F (WebUIConnectionTest, EveryViewGetsEveryBindingWhenEverItWasRegistered)
{
    FakeView early;
    const auto earlyRegistration = connection.addWebView (early);

    // The early view must get these as they are bound, the late one from what the connection
    // remembers when it is added. Binding f twice checks that both routes agree on the later
    // function.
    connection.bind ("f", [] (const Value&) { return Value ("first f"); });
    connection.bind ("g", [] (const Value&) { return Value ("g"); });
    connection.bind ("f", [] (const Value&) { return Value ("second f"); });

    FakeView late;
    const auto lateRegistration = connection.addWebView (late);

    for (auto* view : { &early, &late })
    {
        EXPECT_EQ (view->call ("f")["data"], "second f") << "the later binding of a name wins";
        EXPECT_EQ (view->call ("g")["data"], "g");
    }
}

TEST_F (WebUIConnectionTest, RegisteredViewsGetTheRememberedPageAndAddress)
{
    FakeView early;
    const auto earlyRegistration = connection.addWebView (early);
    EXPECT_EQ (connection.getURL(), "");

    connection.setHTML ("<p>x</p>");
    connection.navigate ("corvantide://page/other");
    connection.reload();

    FakeView late;
    const auto lateRegistration = connection.addWebView (late);

    EXPECT_EQ (connection.getURL(), "corvantide://page/other");
    EXPECT_EQ (early.pages, std::vector<std::string> { "<p>x</p>" });
    // Twice, because reload sends a registered view to the remembered address again. The late view
    // below is sent there once, however often the page was reloaded before.
    EXPECT_EQ (early.navigations, std::vector<std::string> (2, "corvantide://page/other"));
    EXPECT_EQ (late.pages, early.pages);
    EXPECT_EQ (late.navigations, std::vector<std::string> { "corvantide://page/other" });
}

//==============================================================================
TEST_F (WebUIConnectionTest, WrappedFunctionsAnswerAResponse)
{
    struct Case
    {
        const char* name;
        WebUIConnection::NativeFunction fn;
        std::string expected;
    };

    // What a function returns goes under data, and the message of an exception under error. The
    // last case reads index 3 of a one-element array: the default of 0 does not apply to a missing
    // argument, which is an error.
    const std::vector<Case> cases {
        { "value", [] (const Value& args) { return Value (velmora::getArgument<int> (args, 0, 0) * 2); },
          R"({"status":"ok","data":42})" },
        { "nothing", [] (const Value&) { return Value(); }, R"({"status":"ok","data":null})" },
        { "throws", [] (const Value&) -> Value { throw std::invalid_argument ("no such preset"); },
          R"({"status":"error","error":"no such preset"})" },
        { "missingArgument", [] (const Value& args) { return Value (velmora::getArgument<int> (args, 3, 0)); },
          R"({"status":"error","error":"Index out of range"})" },
    };

    FakeView view;
    const auto registration = connection.addWebView (view);

    for (const auto& c : cases)
        connection.bind (c.name, c.fn);

    for (const auto& c : cases)
        EXPECT_EQ (velmora::toJSON (view.call (c.name, Value::array ({ 21 }))), c.expected) << c.name;
}

TEST_F (WebUIConnectionTest, CallMessagesAreAnsweredOnlyWhenTheyNameABindingAndANumber)
{
    std::vector<std::string> ran;

    FakeView view;
    const auto registration = connection.addWebView (view);
    connection.bind ("record", [&] (const Value& args) { ran.push_back (velmora::getArgument (args, 0, "")); return Value(); });
    // A raw function's result is passed on as it is, without the status and data around it.
    connection.bindRaw ("raw", [] (const Value&) { return Value (7); });
    connection.bindRaw ("rawThrows", [] (const Value&) -> Value { throw std::runtime_error ("raw failure"); });

    struct Case
    {
        const char* message;
        std::optional<std::string> answer;
    };

    // An id of 0 counts like a missing one, and an unknown name gets no answer either. A raw
    // function that throws rejects the page's promise, without a message. Each answer also deletes
    // its entry in the page, so an id is answered once.
    const std::vector<Case> cases {
        { R"({"id":0,"fn":"record","params":["id 0"]})", std::nullopt },
        { R"({"fn":"record","params":["no id"]})", std::nullopt },
        { R"({"id":3,"fn":"unknown","params":[]})", std::nullopt },
        { R"({"id":4,"fn":"record","params":["valid"]})",
          R"(window._fnBindings[4].resolve({"status":"ok","data":null}); delete window._fnBindings[4];)" },
        { R"({"id":5,"fn":"raw","params":[]})", "window._fnBindings[5].resolve(7); delete window._fnBindings[5];" },
        { R"({"id":6,"fn":"rawThrows","params":[]})", "window._fnBindings[6].reject(); delete window._fnBindings[6];" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (view.post (Value::parse (c.message)), c.answer) << c.message;

    // Messages without a usable id are dropped before the function runs; it is not just their
    // answer that is left out.
    EXPECT_EQ (ran, std::vector<std::string> { "valid" });
}

//==============================================================================
TEST_F (WebUIConnectionTest, ViewsAreMadeWithThePageOptions)
{
    assets.pages["/"] = "<!doctype html>";
    const auto view = connection.createWebView();

    ASSERT_EQ (createdOptions.size(), 1u);
    const auto& options = createdOptions.front();
    EXPECT_FALSE (options.enableDebugMode);
    EXPECT_FALSE (options.transparentBackground);
    EXPECT_TRUE (options.customUserAgent.empty());
    // Checked before it is called below; its answers come from the asset server, with nothing for
    // an unknown path.
    ASSERT_TRUE (options.fetchResource != nullptr);
    EXPECT_EQ (options.fetchResource ("/").value().mimeType, "text/html");
    EXPECT_FALSE (options.fetchResource ("/missing.js").has_value());
    EXPECT_FALSE (connection.hasWebViews()) << "a created view is not registered yet";
}

TEST_F (WebUIConnectionTest, EachEditorTakesTheSpareAndANewSpareStartsSoonAfter)
{
    connection.bind ("shared", [] (const Value&) { return Value ("shared"); });
    // These are bound on the editor's own view only, unlike those given to bind, which reach each
    // view.
    const WebUIConnection::Bindings editorFunctions { { "juce_getWindowSize", [] (const Value&) { return Value ("size"); } } };

    auto first = connection.getWebViewForEditor (editorFunctions);
    ASSERT_EQ (created.size(), 1u);
    EXPECT_EQ (first.view, created[0]) << "the first editor gets a fresh view";
    EXPECT_TRUE (first.registration.isActive());
    EXPECT_EQ (created[0]->call ("juce_getWindowSize")["data"], "size");

    // Not beside the editor's own page while it starts, but soon.
    pumpMessages (200);
    EXPECT_EQ (created.size(), 1u);
    // The spare is started by a timer, later than the 200 ms above, so the editor's page does not
    // compete with it while loading.
    ASSERT_TRUE (pumpUntil ([&] { return created.size() == 2; }, 3000));
    EXPECT_EQ (connection.getSpareView(), created[1].get());
    EXPECT_EQ (created[1]->bindings.count ("juce_getWindowSize"), 0u) << "editor functions stay on their view";

    auto second = connection.getWebViewForEditor (editorFunctions);
    EXPECT_EQ (second.view, created[1]) << "a later editor gets the spare that has been loading";
    // Taking the spare leaves none, so another is started in the same way. From here created[0]
    // and created[1] belong to the editors and created[2] is the spare.
    ASSERT_TRUE (pumpUntil ([&] { return created.size() == 3; }, 3000));

    // Bound while editors are open: callable at once from their pages and the spare's.
    connection.bind ("late", [] (const Value&) { return Value ("late"); });

    for (const auto& view : created)
    {
        EXPECT_EQ (view->call ("shared")["data"], "shared");
        EXPECT_EQ (view->call ("late")["data"], "late");
    }

    connection.eventCallback ("window.ui.hello", {});
    ASSERT_TRUE (waitForScripts (*created[2], 1)) << "the hidden spare gets events too";
    EXPECT_EQ (created[0]->scripts, created[2]->scripts);
    EXPECT_EQ (created[1]->scripts, created[2]->scripts);

    // The registration ends before the editor's share of the view is released. The view itself
    // lives on in created, so its scripts can still be counted.
    first.registration.reset();
    first.view.reset();
    connection.eventCallback ("window.ui.again", {});
    ASSERT_TRUE (waitForScripts (*created[2], 2));
    EXPECT_EQ (created[0]->scripts.size(), 1u) << "a closed editor's view gets nothing more";
}

TEST_F (WebUIConnectionTest, AnEditorDroppedUnshownGivesItsViewBackAsTheSpare)
{
    const WebUIConnection::Bindings editorFunctions { { "juce_getWindowSize", [] (const Value&) { return Value ("size"); } } };

    // As a host does that builds an editor only to drop it before the one it shows.
    auto dropped = connection.getWebViewForEditor (editorFunctions);
    const auto droppedView = created[0];
    // The names tell which functions to take off the view again. They belong to the editor being
    // dropped, and a call from the page would otherwise still reach it.
    connection.returnUnusedView (std::move (dropped), { "juce_getWindowSize" });

    EXPECT_EQ (connection.getSpareView(), droppedView.get());
    EXPECT_EQ (droppedView->bindings.count ("juce_getWindowSize"), 0u) << "nothing reaches into the dropped editor";
    EXPECT_TRUE (connection.hasWebViews());

    // Gives a spare that was already due time to appear, so a count of one shows that its start
    // was given up.
    pumpMessages (1500);
    EXPECT_EQ (created.size(), 1u) << "no spare is started when one came back";

    // Taking the returned view leaves no spare, so the connection makes created[1], which the next
    // editor takes, and then created[2].
    auto shown = connection.getWebViewForEditor (editorFunctions);
    EXPECT_EQ (shown.view, droppedView) << "the shown editor gets the page that has been loading all along";
    ASSERT_TRUE (pumpUntil ([&] { return created.size() == 2; }, 3000));

    // A view coming back while a newer spare waits replaces it; a dead one is only released.
    auto another = connection.getWebViewForEditor (editorFunctions);
    ASSERT_TRUE (pumpUntil ([&] { return created.size() == 3; }, 3000));
    // Held weakly, so this test does not itself keep the view alive when checking that the
    // connection let it go.
    const std::weak_ptr<ScriptTarget> newerSpare = created[2];
    const auto anotherView = another.view;
    connection.returnUnusedView (std::move (another), { "juce_getWindowSize" });
    EXPECT_EQ (connection.getSpareView(), anotherView.get());

    // Drops the fixture's share. If the view is then gone, the connection no longer holds the
    // spare that was replaced.
    created[2].reset();
    EXPECT_TRUE (newerSpare.expired()) << "one spare at a time";

    auto dead = connection.getWebViewForEditor (editorFunctions);
    // Stands for a view whose engine has stopped. Kept as the spare, it would hand the next editor
    // a page that cannot run.
    dynamic_cast<FakeView&> (*dead.view).live = false;
    connection.returnUnusedView (std::move (dead), {});
    EXPECT_EQ (connection.getSpareView(), nullptr);
}

TEST_F (WebUIConnectionTest, FailedCreationIsLoggedAndReported)
{
    struct Case
    {
        const char* what;
        WebUIConnection::ViewFactory factory;
        std::string error;
    };

    // A factory may fail by throwing or by returning a view that is not live. Both must reach the
    // caller as an exception and leave nothing registered.
    const std::vector<Case> cases {
        { "no live engine", [] (WebView::Options) { return std::make_shared<FakeView> (false); }, "Failed to load WebView" },
        { "throws", [] (WebView::Options) -> std::shared_ptr<ScriptTarget> { throw std::runtime_error ("no GPU"); }, "no GPU" },
    };

    for (const auto& c : cases)
    {
        WebUIConnection failing (&assets, c.factory);
        // The log is shared by the cases, so each one counts from the lines already there. A
        // failure adds two: a fixed heading and the reason.
        const auto before = readErrorLog().size();

        try
        {
            failing.getWebViewForEditor();
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (std::string (e.what()), c.error) << c.what;
        }

        const auto log = readErrorLog();
        ASSERT_EQ (log.size(), before + 2) << c.what;
        EXPECT_EQ (log[log.size() - 2], "webview creation failed") << c.what;
        EXPECT_EQ (log[log.size() - 1], juce::String (c.error)) << c.what;
        EXPECT_FALSE (failing.hasWebViews()) << c.what;
    }
}

TEST_F (WebUIConnectionTest, ASpareThatCannotBeMadeDoesNotFailTheEditor)
{
    // Enough for the editor's own view; the spare that follows is the creation that throws.
    creationsLeftBeforeFailure = 1;

    auto editor = connection.getWebViewForEditor();
    ASSERT_NE (editor.view, nullptr);
    EXPECT_TRUE (editor.registration.isActive());
    // The spare is made later from the timer, where no caller could catch the exception, so the
    // log is the only place it shows.
    EXPECT_TRUE (pumpUntil ([&] { return readErrorLog().contains ("engine crashed"); }, 3000));

    // The next editor tries again, and fails only when it has no view at all.
    EXPECT_THROW (connection.getWebViewForEditor(), std::runtime_error);

    // Failures end here, and the same connection must work again: an earlier failure leaves no
    // lasting mark.
    creationsLeftBeforeFailure = -1;
    auto next = connection.getWebViewForEditor();
    EXPECT_NE (next.view, editor.view);
}

TEST_F (WebUIConnectionTest, EventsOfEachThreadArriveInTheOrderSent)
{
    constexpr int threadCount = 4, eventsPerThread = 500;

    FakeView view;
    const auto registration = connection.addWebView (view);

    std::vector<std::thread> producers;

    // Each event carries its thread's number and a counter, so the order within one thread can be
    // checked however the threads mix.
    for (int t = 0; t < threadCount; ++t)
        producers.emplace_back ([this, t]
        {
            for (int i = 0; i < eventsPerThread; ++i)
                connection.eventCallback ("window.ui.e", { Value (t), Value (i) });
        });

    // This thread waits here without running messages, so all 2000 events have to be queued
    // without any being delivered. A sender that waited for delivery would block for good.
    for (auto& p : producers)
        p.join();

    ASSERT_TRUE (waitForScripts (view, threadCount * eventsPerThread));
    std::vector<int> next (threadCount, 0);

    // Takes each script apart in two steps. The first 19 characters are "window.ui.evaluate(" and
    // the last two ");", which leaves a JSON string. Inside it, 12 characters of "window.ui.e("
    // and again two at the end are cut, so thread 2's event 7 gives [2,7].
    for (const auto& script : view.scripts)
    {
        // window.ui.evaluate("window.ui.e(t,i);");
        const auto quoted = script.substr (19, script.size() - 21);
        const auto call = velmora::parseJSON (quoted).get<std::string>();
        const auto args = velmora::parseJSON ("[" + call.substr (12, call.size() - 14) + "]");
        const auto t = args[0].get<int>();
        // next holds the counter expected from each thread. A lost, doubled or swapped event
        // breaks the row; the order between threads is left open.
        EXPECT_EQ (args[1].get<int>(), next[static_cast<size_t> (t)]++) << "thread " << t;
    }
}

//==============================================================================
// The real helper and WebKitGTK: a page calls a bound function through the connection and gets
// its Response, and an event sent from another thread reaches it.
TEST_F (WebUIConnectionTest, ARealPageCallsThroughTheConnectionAndReceivesEvents)
{
    // Declared before the connection because the bound report function writes into it, so it has
    // to live longer.
    std::vector<std::pair<std::string, Value>> reports;

    // The page supplies window.ui.evaluate itself, since events arrive as calls to it with the
    // code as text. The two reports are awaited one after the other, so "failure" comes after
    // "sum".
    assets.pages["/"] = R"html(<!doctype html><meta charset="utf-8"><script>
        window.ui = { evaluate: (text) => eval (text) };
        window.ui.ping = (value) => window.report ("ping", value);
        (async function () {
            window.report ("sum", await window.add (2, 3));
            window.report ("failure", await window.fails());
        })();
    </script>)html";

    // No factory is passed, so the connection makes its own views; the cast below checks that it
    // is a real WebView.
    WebUIConnection real (&assets);
    real.bindRaw ("report", [&] (const Value& args)
    {
        reports.emplace_back (velmora::getArgument (args, 0, ""), args.size() > 1 ? args[1] : Value());
        return Value();
    });
    real.bind ("add", [] (const Value& args) { return Value (args[0].get<int>() + args[1].get<int>()); });
    real.bind ("fails", [] (const Value&) -> Value { throw std::runtime_error ("refused"); });

    const auto editor = real.getWebViewForEditor();
    ASSERT_NE (dynamic_cast<WebView*> (editor.view.get()), nullptr);

    // Gives the first report with this tag, or nothing while the page has not sent it, which makes
    // it usable as a condition to wait for.
    const auto reported = [&] (const std::string& tag) -> std::optional<Value>
    {
        for (const auto& report : reports)
            if (report.first == tag)
                return report.second;

        return std::nullopt;
    };

    // Waiting for the second report covers the first too. The long limit leaves time for the web
    // engine to start.
    ASSERT_TRUE (pumpUntil ([&] { return reported ("failure").has_value(); }, 30000));
    EXPECT_EQ (velmora::toJSON (*reported ("sum")), R"({"status":"ok","data":5})");
    EXPECT_EQ (velmora::toJSON (*reported ("failure")), R"({"status":"error","error":"refused"})");

    // Sent and joined before messages run again, so the event must wait in the queue and be
    // delivered from this thread. Its quote, line break and non-ASCII letters have to survive both
    // quotings.
    std::thread ([&] { real.eventCallback ("window.ui.ping", { Value ("quote \" and\nnewline ünï") }); }).join();
    ASSERT_TRUE (pumpUntil ([&] { return reported ("ping").has_value(); }, 30000));
    EXPECT_EQ (*reported ("ping"), "quote \" and\nnewline ünï");
}

} // namespace
