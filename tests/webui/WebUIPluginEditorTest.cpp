/*
 * Exercises the plugin editor that shows a web page, first with fake views that record scripts and
 * bindings, then with a real web engine. The tests open editors through a processor, call the
 * functions the page would call, and compare the editor's size, fade state and view ownership with
 * what is expected. Settings persist between openings, so a size written by one editor is the
 * starting size of the next. Views also outlive editors: one dropped before it had a window leaves
 * its view as a spare, which the next editor picks up. Waiting is done by pumping messages,
 * because fades, spare views and file choosers finish asynchronously.
 */
#include "webui/WebUIPluginEditor.h"

#include "framework/Resources.h"
#include "support/TestEnvironment.h"
#include "webui/KeyRecordingWindow.h"
#include "webui/OnePage.h"
#include "webui/TestWebProcessor.h"
#include "webui/XServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <cstdlib>

namespace
{
using velmora::Value;
using velmora::WebUIPluginEditor;
using velmora::test::FakeView;
using velmora::test::TestWebProcessor;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

// In order: default size, minimum size, maximum size, resize mode and text scale. The size cases
// below depend on these numbers, for example 1200 x 900 as the upper clamp.
const TestWebProcessor::Window productWindow { { 800, 646 }, { 400, 300 }, { 1200, 900 }, 1, 1.0f };

// Works on a copy, so a shared window such as productWindow can be varied per case, and the calls
// can be nested with withMode.
TestWebProcessor::Window withScale (TestWebProcessor::Window window, float scale)
{
    window.textScale = scale;
    return window;
}

TestWebProcessor::Window withMode (TestWebProcessor::Window window, int mode)
{
    window.resizeMode = mode;
    return window;
}

//==============================================================================
class EditorFixture : public ::testing::Test
{
protected:
    void SetUp() override    { velmora::test::tolerateXErrors(); }

    // Declaration order matters: the processor uses a factory from views, so it is declared last
    // and destroyed first.
    velmora::test::ScopedTestHome home;
    velmora::test::FakeViews views;
    TestWebProcessor processor { views.makeFactory() };

    // Takes ownership of the raw pointer that createEditor returns. A wrong type is recorded as a
    // failure and yields null, because an ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<WebUIPluginEditor> openEditor()
    {
        auto* editor = dynamic_cast<WebUIPluginEditor*> (processor.createEditor());
        EXPECT_NE (editor, nullptr);
        return std::unique_ptr<WebUIPluginEditor> (editor);
    }

    static juce::PropertiesFile& getConfig()    { return Resources::getInstance()->getConfigFile(); }

    /** The fake view that an editor shows. */
    static FakeView& viewOf (WebUIPluginEditor& editor)
    {
        // Valid only for an editor that has a view made by FakeViews; the cast result is
        // dereferenced unchecked, so do not use this with a real view or after a failed start.
        return *dynamic_cast<FakeView*> (editor.getBrowser().getWebView());
    }
};

// Each case opens the editor twice. The second opening starts from the size the first one wrote,
// which must not be scaled again: at 125 % the framework default gives 400 x 1.25 = 500, and a
// second scaling would give 625.
TEST_F (EditorFixture, IsSizedFromTheStoredOrTheScaledDefaultSizeWithinItsResizeRules)
{
    struct Case
    {
        const char* what;
        TestWebProcessor::Window window;
        // Width and height as text, the form in which they are put into the settings; nullopt
        // means that neither key exists.
        std::optional<std::pair<const char*, const char*>> stored;
        int width, height;
        bool resizable;
        double aspectRatio;   // 0: none
    };

    // Scaled sizes are cut to whole pixels: 646 x 1.25 = 807.5 becomes 807. At 200 %, 1600 x 1292
    // is clamped on each axis to 1200 x 900, although the constrainer keeps the ratio 800 / 646.
    // Mode 1 has limits and a ratio, mode 0 limits only, and mode 2 neither, so there a stored
    // 2000 x 100 is taken as it is. Unusable text falls back to the scaled default, 400 x 300 x
    // 1.5 = 600 x 450.
    const std::vector<Case> cases {
        { "framework defaults, text at 125 %", withScale ({}, 1.25f), std::nullopt, 500, 375, false, 0.0 },
        { "product sizes", productWindow, std::nullopt, 800, 646, true, 800.0 / 646.0 },
        { "product sizes, text at 125 %", withScale (productWindow, 1.25f), std::nullopt, 1000, 807, true, 800.0 / 646.0 },
        { "scaled beyond the limits", withScale (productWindow, 2.0f), std::nullopt, 1200, 900, true, 800.0 / 646.0 },
        { "stored inside the limits, not scaled again", withScale (productWindow, 1.5f), std::pair { "700", "500" }, 700, 500, true, 800.0 / 646.0 },
        { "stored outside the limits, mode 1", productWindow, std::pair { "2000", "100" }, 1200, 300, true, 800.0 / 646.0 },
        { "stored outside the limits, mode 0", withMode (productWindow, 0), std::pair { "2000", "100" }, 1200, 300, true, 0.0 },
        { "stored outside the limits, mode 2", {}, std::pair { "2000", "100" }, 2000, 100, false, 0.0 },
        { "stored text that is no size", withScale ({}, 1.5f), std::pair { "wide", "-3" }, 600, 450, false, 0.0 },
    };

    for (const auto& c : cases)
    {
        processor.window = c.window;
        // Every opening writes its size, so without this the previous case would supply a stored
        // size to the cases that expect none.
        getConfig().removeValue ("defaultWidth");
        getConfig().removeValue ("defaultHeight");

        if (c.stored.has_value())
        {
            getConfig().setValue ("defaultWidth", c.stored->first);
            getConfig().setValue ("defaultHeight", c.stored->second);
        }

        for (const auto* opening : { "first opening", "next opening" })
        {
            const auto editor = openEditor();
            EXPECT_EQ (editor->getWidth(), c.width) << c.what << ", " << opening;
            EXPECT_EQ (editor->getHeight(), c.height) << c.what << ", " << opening;
            EXPECT_EQ (editor->isResizable(), c.resizable) << c.what;
            EXPECT_NEAR (editor->getConstrainer()->getFixedAspectRatio(), c.aspectRatio, 1.0e-6) << c.what;

            // Written at once, so the next opening (and the next run) starts at this size.
            EXPECT_EQ (getConfig().getIntValue ("defaultWidth"), c.width) << c.what;
            EXPECT_EQ (getConfig().getIntValue ("defaultHeight"), c.height) << c.what;
        }
    }
}

// The page works in unscaled units and the editor in scaled pixels. Setting truncates, so reading
// has to undo that loss: at 1.25 a height of 211 becomes 263.75, cut to 263, and 263 / 1.25 =
// 210.4 must still be reported as 211. Rounding to nearest would give 210, and the window would
// shrink each time a page set what it had read.
TEST_F (EditorFixture, ThePageReadsAndSetsTheWindowSizeInTheSameUnits)
{
    // Mode 2 applies no limits, so small sizes such as 203 x 211 reach the editor unclamped and
    // the arithmetic can be compared exactly.
    processor.window = withMode ({}, 2);

    for (const auto scale : { 1.0f, 1.25f, 1.5f, 1.75f, 2.0f })
    {
        processor.window.textScale = scale;
        const auto editor = openEditor();
        auto& view = viewOf (*editor);

        for (const auto& [width, height] : { std::pair { 600, 400 }, std::pair { 801, 647 }, std::pair { 203, 211 } })
        {
            EXPECT_EQ (velmora::toJSON (view.call ("juce_setWindowSize", Value::array ({ width, height }))),
                       R"({"status":"ok","data":null})");
            EXPECT_EQ (editor->getWidth(), static_cast<int> (static_cast<float> (width) * scale)) << scale;
            EXPECT_EQ (editor->getHeight(), static_cast<int> (static_cast<float> (height) * scale)) << scale;

            const auto size = view.call ("juce_getWindowSize")["data"];
            EXPECT_EQ (size, (Value { { "width", width }, { "height", height } })) << scale;

            // What the page read, set again, changes nothing.
            const auto before = editor->getBounds();
            view.call ("juce_setWindowSize", Value::array ({ size["width"], size["height"] }));
            EXPECT_EQ (editor->getBounds(), before) << scale;
        }
    }

    processor.window.textScale = 1.5f;
    const auto editor = openEditor();
    auto& view = viewOf (*editor);

    // A missing argument is answered with an error object, whereas an argument of the wrong type
    // is replaced by a default, as the next call shows.
    EXPECT_EQ (velmora::toJSON (view.call ("juce_setWindowSize", Value::array ({ 600 }))),
               R"({"status":"error","error":"Index out of range"})");
    // The fallbacks are in page units too, so they are scaled by 1.5: 500 becomes 750 and 400
    // becomes 600.
    view.call ("juce_setWindowSize", Value::array ({ "wide", Value() }));
    EXPECT_EQ (editor->getBounds().getWidth(), 750) << "500 for a width that is not a number";
    EXPECT_EQ (editor->getBounds().getHeight(), 600) << "400 for a height that is not a number";

    // A resizable window keeps to its limits whatever the page asks for.
    processor.window = withScale (productWindow, 1.25f);
    const auto resizable = openEditor();
    // Scaled by 1.25 this asks for 1390 x 1122, beyond both limits. With the ratio 800 / 646 kept,
    // a height of 900 allows a width of about 1114, hence a range is checked here and not one
    // exact size.
    viewOf (*resizable).call ("juce_setWindowSize", Value::array ({ 1112, 898 }));
    EXPECT_LE (resizable->getWidth(), 1200);
    EXPECT_LE (resizable->getHeight(), 900);
    EXPECT_GT (resizable->getWidth(), 1000) << "as large as the limits allow";
}

//==============================================================================
TEST_F (EditorFixture, APageIsFadedInWhenItStartsAndShownAtOnceWhenItHadLoaded)
{
    const auto editor = openEditor();
    editor->setTopLeftPosition (60, 420);
    editor->addToDesktop (0);
    editor->setVisible (true);

    auto& browser = editor->getBrowser();
    auto& view = viewOf (*editor);
    EXPECT_EQ (view.scripts, std::vector<std::string> { "window.ui.onUIOpened();" });
    EXPECT_LT (browser.getAlpha(), 0.02f);
    EXPECT_FALSE (browser.isShown());

    EXPECT_THROW (view.call ("juce_setUILoaded", Value::array()), std::exception) << "the argument is required";

    // A page that has just started: faded in over 120 ms; calls meanwhile change nothing.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE (view.call ("juce_setUILoaded", Value::array ({ true })).is_null());
    EXPECT_TRUE (browser.isFading());
    view.call ("juce_setUILoaded", Value::array ({ false }));
    EXPECT_FALSE (browser.isShown()) << "not shown at once while a fade runs";

    ASSERT_TRUE (pumpUntil ([&] { return browser.isShown(); }));
    const auto fadeMilliseconds = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    // The bound sits 10 ms below the nominal 120 ms to allow for timer granularity. There is no
    // upper bound, since a busy machine may take longer.
    EXPECT_GE (fadeMilliseconds, 110.0);
    EXPECT_FLOAT_EQ (browser.getAlpha(), 1.0f);

    view.call ("juce_setUILoaded", Value::array ({ true }));
    EXPECT_FALSE (browser.isFading()) << "a shown page stays shown";

    // A page that had loaded answers the opening with false, or anything that is not true.
    for (const auto& argument : { Value (false), Value (1) })
    {
        const auto next = openEditor();
        auto& nextView = viewOf (*next);
        nextView.call ("juce_setUILoaded", Value::array ({ argument }));
        EXPECT_TRUE (next->getBrowser().isShown()) << velmora::toJSON (argument);
    }
}

// Follows one view through its life: made for the first editor, kept by the connection as the
// spare, reused by the second editor, and destroyed with it because that one had been on the
// desktop.
TEST_F (EditorFixture, AnEditorDroppedBeforeItWasInAWindowGivesItsViewBack)
{
    auto& connection = processor.getWebConnection();

    // Built and dropped, as some hosts do before the editor they show.
    openEditor().reset();
    ASSERT_EQ (views.made.size(), 1u);
    auto& view = *views.made.front();
    EXPECT_EQ (connection.getSpareView(), &view);

    // The bound functions act on the editor that registered them, so they have to be removed
    // before the view is kept for another editor.
    for (const auto* name : { "juce_getWindowSize", "juce_setWindowSize", "juce_setUILoaded" })
        EXPECT_EQ (view.bindings.count (name), 0u) << name << " would reach into the dropped editor";

    // The editor that is shown gets that page, and shows it at once when it had loaded.
    auto shown = openEditor();
    EXPECT_EQ (&viewOf (*shown), &view);
    shown->addToDesktop (0);
    view.call ("juce_setUILoaded", Value::array ({ false }));
    EXPECT_TRUE (shown->getBrowser().isShown());

    // An editor that has been in a window releases its view when it goes.
    const std::weak_ptr<FakeView> shownView = views.made.front();
    ASSERT_TRUE (pumpUntil ([&] { return views.made.size() == 2; }, 3000)) << "a new spare follows the shown editor";
    // The list holds strong references; left in place, they would keep the view alive after the
    // editor is gone and the expiry check would fail.
    views.made.clear();
    shown->removeFromDesktop();
    shown.reset();
    EXPECT_TRUE (shownView.expired());
}

TEST_F (EditorFixture, WithoutAWebViewTheEditorSaysWhatFailed)
{
    // The factory throws in place of returning a view. createEditor has to catch that and still
    // hand out an editor, which carries the exception's text as its failure.
    TestWebProcessor failing ([] (velmora::WebView::Options) -> std::shared_ptr<velmora::ScriptTarget>
    {
        throw std::runtime_error ("no web engine here");
    });

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    EXPECT_NO_THROW (editor.reset (failing.createEditor()));
    ASSERT_NE (editor, nullptr);

    auto& browser = dynamic_cast<WebUIPluginEditor&> (*editor).getBrowser();
    EXPECT_EQ (browser.getFailure(), "no web engine here");
    EXPECT_EQ (browser.getWebView(), nullptr);

    // The message is drawn over the background.
    const auto snapshot = editor->createComponentSnapshot (editor->getLocalBounds());
    const juce::Colour background (WebUIPluginEditor::backgroundColour);
    int drawnPixels = 0;

    // Counts pixels at least 0.3 darker than the background, taken as text. This relies on a light
    // background: with a brightness of 0.3 or less nothing could be counted.
    for (int y = 0; y < snapshot.getHeight(); ++y)
        for (int x = 0; x < snapshot.getWidth(); ++x)
            drawnPixels += snapshot.getPixelAt (x, y).getBrightness() < background.getBrightness() - 0.3f ? 1 : 0;

    EXPECT_GT (drawnPixels, 50);
}

//==============================================================================
// The native file chooser runs zenity; this one answers what the test put in its answer file.
class FakeZenity
{
public:
    FakeZenity()
    {
        folder.createDirectory();
        const auto script = folder.getChildFile ("zenity");
        // The script finds its answer file beside itself and exits with 1 when there is none, as
        // zenity does on cancel. It is written without a byte order mark and with plain newlines,
        // since either a mark before "#!" or a carriage return after "/bin/sh" would stop it from
        // starting.
        script.replaceWithText ("#!/bin/sh\nanswer=\"$(dirname \"$0\")/answer\"\n[ -f \"$answer\" ] || exit 1\ncat \"$answer\"\n",
                                false, false, "\n");
        script.setExecutePermission (true);

        previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
        ::setenv ("PATH", (folder.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);
    }

    ~FakeZenity()
    {
        ::setenv ("PATH", previousPath.toRawUTF8(), 1);
        // Done after PATH is restored, so PATH does not name a folder that is gone.
        folder.deleteRecursively();
    }

    void answer (const juce::String& text)    { folder.getChildFile ("answer").replaceWithText (text); }
    void cancel()                             { folder.getChildFile ("answer").deleteFile(); }

private:
    // The random part keeps test runs that execute at the same time from sharing an answer file.
    juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("corvantide-zenity-" + juce::Uuid().toString()) };
    juce::String previousPath;
};

TEST_F (EditorFixture, ChosenFilesReachThePageAsOneArrayOfPaths)
{
    FakeZenity zenity;
    // The files are not created; only their paths matter. The space in the name checks that the
    // answer is not split at blanks.
    const auto first = home.getFolder().getChildFile ("a take.wav");
    const auto second = home.getFolder().getChildFile ("b.flac");

    const auto editor = openEditor();
    auto& view = viewOf (*editor);
    view.scripts.clear();

    // A colon separates the two paths in the chooser's output, so they must arrive as two array
    // elements.
    zenity.answer (first.getFullPathName() + ":" + second.getFullPathName());
    processor.getWebConnection().requestFileOpener ("*.wav;*.flac");
    ASSERT_TRUE (pumpUntil ([&] { return ! velmora::test::getEventCalls (view).empty(); }, 10000));
    EXPECT_EQ (velmora::test::getEventCalls (view),
               std::vector<std::string> { "window.ui.juceFileOpened(" + velmora::toJSON (Value::array ({ first.getFullPathName().toStdString(),
                                                                                                          second.getFullPathName().toStdString() }))
                                          + ");" });

    view.scripts.clear();
    zenity.cancel();
    processor.getWebConnection().requestFileOpener ("*.wav");
    // There is no event to wait for when nothing should happen, so this pumps for a fixed second.
    pumpMessages (1000);
    EXPECT_TRUE (velmora::test::getEventCalls (view).empty()) << "a cancelled chooser sends nothing";
}

} // namespace

//==============================================================================
// The real helper and WebKitGTK.
using velmora::test::OnePage;

// A host's top-level window holding an editor.
struct EditorWindow
{
    explicit EditorWindow (juce::AudioProcessorEditor* created)
        : editor (dynamic_cast<WebUIPluginEditor*> (created)),
          window (*editor, editor->getBounds().withPosition (60, 420))
    {
    }

    // Must stay declared before window, which is built from *editor and has to be destroyed while
    // the editor still exists.
    std::unique_ptr<WebUIPluginEditor> editor;
    velmora::test::KeyRecordingWindow window;
};

// A processor serving a page that starts with "juce_setUILoaded"(true), answers the opening with
// false, counts its loads and can press a key.
class RealPageFixture : public EditorFixture
{
protected:
    RealPageFixture()
    {
        real.window.defaultSize = { 300, 200 };
        // Bound before an editor is opened, so the call a page makes at the end of its script
        // finds the function and is counted, also when the page loads as a spare.
        real.getWebConnection().bindRaw ("pageLoaded", [this] (const Value&) { ++loadedPages; return Value(); });
    }

    /** Opens an editor in a window and waits until its page shows; faded tells whether it faded in. */
    std::unique_ptr<EditorWindow> openAndShow (bool& faded)
    {
        auto window = std::make_unique<EditorWindow> (real.createEditor());
        auto& browser = window->editor->getBrowser();
        faded = false;

        // The flag is gathered on every poll because the fade is already over when the wait ends.
        // A timeout records a failure but still returns the window.
        EXPECT_TRUE (pumpUntil ([&]
        {
            faded = faded || browser.isFading();
            return browser.isShown() && browser.getNativeWindow() != nullptr;
        }, 30000));

        return window;
    }

    // The check for juce_setUILoaded matters for a spare: that function is bound only while an
    // editor uses the view, so a page loading without one skips the call and still reports
    // pageLoaded. When an editor later opens it, onUIOpened answers false and no fade follows.
    OnePage page { R"html(<!doctype html><style>html, body { margin: 0; height: 100%; background: #eae5db; }</style><script>
        window.ui = { evaluate: function () {} };
        window.ui.onUIOpened = function () { window.juce_setUILoaded (false); };
        window.ui.pressEnter = function () {
            window.juce_onKeyUp ("Enter");
            setTimeout (function () { window.juce_onKeyDown ("Enter"); window.juce_onKeyUp ("Enter"); }, 10);
        };
        if (window.juce_setUILoaded)
            window.juce_setUILoaded (true);
        window.pageLoaded();
    </script>)html" };

    // Declared after page, whose address it keeps using while serving, so that page outlives it.
    TestWebProcessor real { {}, &page };
    int loadedPages = 0;
};

TEST_F (RealPageFixture, ARealPageIsFadedInFirstAndAReusedSpareShownAtOnce)
{
    bool faded = false;
    auto first = openAndShow (faded);
    EXPECT_TRUE (faded) << "the first editor's page starts while it is open, and fades in";

    // A key the page does not handle itself reaches the host's window.
    auto& firstView = dynamic_cast<velmora::WebView&> (*first->editor->getBrowser().getWebView());
    firstView.evaluateJavascript ("window.ui.pressEnter();");
    ASSERT_TRUE (pumpUntil ([&] { return ! first->window.keys.isEmpty(); }, 30000));
    EXPECT_EQ (first->window.keys.getFirst().getKeyCode(), juce::KeyPress::returnKey);

    // Closed; the spare made for the next editor loads its page meanwhile.
    first.reset();
    // The first load belongs to the closed editor, the second to the spare. Without this wait the
    // next editor could receive a page that is still starting, which would fade in.
    ASSERT_TRUE (pumpUntil ([&] { return loadedPages >= 2; }, 30000));

    auto second = openAndShow (faded);
    EXPECT_FALSE (faded) << "a page that had loaded is shown at once";

    second.reset();
}

TEST_F (RealPageFixture, AHostThatDropsAnEditorFirstShowsTheNextOneFromTheLoadedPage)
{
    // The host's first editor of a new instance: built, never put in a window, dropped.
    delete real.createEditor();
    ASSERT_TRUE (pumpUntil ([&] { return loadedPages >= 1; }, 30000));

    const auto start = std::chrono::steady_clock::now();
    bool faded = false;
    const auto shown = openAndShow (faded);

    EXPECT_FALSE (faded) << "the page the dropped editor started is shown at once";
    // Has to follow the opening directly: a shown editor is followed by a new spare, whose own
    // load would raise the count to 2.
    EXPECT_EQ (loadedPages, 1) << "no second page was started for the shown editor";
    // Only reported, not checked, as the time depends on the machine; it includes building the
    // editor.
    std::cout << "[ measure  ] editor after a dropped one: page shown "
              << std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count()
              << " ms after the editor was made\n";
}
