#include "instrument/CorvantideProcessor.h"

#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using velmora::Value;
using velmora::test::pumpUntil;

// WebKit's first start on a loaded machine can take seconds.
constexpr int pageTimeoutMs = 30000;

/** The product's own page in the real web view, calling the sampler's functions as the page
    application does: through the promise each binding installs, answered with a Response. */
class SamplerPageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ::setenv ("CORVANTIDE_WEBVIEW_HELPER", CORVANTIDE_WEBVIEW_HELPER, 1);
        processor.reset (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
        processor->setNonRealtime (false);   // an offline block may wait on this thread for loads
        processor->setRateAndBufferSizeDetails (48000.0, 256);
        processor->prepareToPlay (48000.0, 256);

        auto& connection = processor->getWebConnection();
        connection.bindRaw ("report", [this] (const Value& args)
        {
            reports[velmora::getArgument (args, 0, "")] = args.size() > 1 ? args[1] : Value();
            return Value();
        });

        view = connection.createWebView();
        registration = connection.addWebView (*view);
    }

    void TearDown() override
    {
        registration.reset();
        view.reset();
        processor.reset();
        ::unsetenv ("CORVANTIDE_WEBVIEW_HELPER");
    }

    /** Runs an async script body in the page, with call (name, ...args) answering a function's
        data; waits for it to report "done" (or "error"), rendering blocks meanwhile. */
    bool runInPage (const std::string& body)
    {
        reports.erase ("done");
        reports.erase ("error");

        const auto script = "(async () => {"
                            "  const call = async (name, ...args) => {"
                            "    const answer = await window[name] (...args);"
                            "    if (answer.status !== 'ok') throw new Error (name + ': ' + answer.error);"
                            "    return answer.data; };"
                            + body +
                            "  window.report ('done');"
                            "}) ().catch (e => window.report ('error', String (e)));";

        if (! waitForPage())
        {
            reports["error"] = view->hasLiveEngine() ? "the page did not get its bindings" : "the web view has no engine";
            return false;
        }

        view->evaluateJavascript (script);

        return pumpUntil ([&]
        {
            render();
            return reports.count ("done") > 0 || reports.count ("error") > 0;
        }, pageTimeoutMs) && reports.count ("done") > 0;
    }

    /** Waits until the product's page has loaded with its bindings: a script run in the blank
        document before it would be lost with it. A question asked while the page is still
        loading may go unanswered, so it is asked again every 200 ms. */
    bool waitForPage()
    {
        const auto ready = std::make_shared<bool> (false);
        auto lastAsked = juce::Time::getMillisecondCounter() - 1000;

        return pumpUntil ([&]
        {
            if (! *ready && juce::Time::getMillisecondCounter() - lastAsked >= 200)
            {
                lastAsked = juce::Time::getMillisecondCounter();
                view->evaluateJavascript ("document.readyState === 'complete' && location.href === "
                                              + Value (velmora::WebView::getHomeURL()).dump()
                                              + " && typeof window.ui.onUIOpened === 'function'"
                                              " && typeof window.loadMappingFromPath === 'function'"
                                              " && typeof window.report === 'function'",
                                          [ready] (const std::string&, const Value& result)
                {
                    *ready = *ready || result == true;
                });
            }

            return *ready;
        }, pageTimeoutMs);
    }

    void render()
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
    }

    std::string currentName()
    {
        return processor->getSampler().getMappingManager().getState (false).getName();
    }

    velmora::test::ScopedTestHome home;
    std::unique_ptr<CorvantideProcessor> processor;
    std::shared_ptr<velmora::ScriptTarget> view;
    velmora::WebUIConnection::Registration registration;
    std::map<std::string, Value> reports;
};

TEST_F (SamplerPageTest, ThePageLoadsAMappingUndoesAndRedoesAnEditAndReadsAPointsWaveform)
{
    const auto file = velmora::test::writeSineMapping (home.getFolder().getChildFile ("maps"), "grand", { 60, 72 }, "grand", 0.2);
    ASSERT_TRUE (file.existsAsFile());

    ASSERT_TRUE (runInPage ("await call ('loadMappingFromPath', " + Value (file.getFullPathName().toStdString()).dump() + ");"))
        << reports["error"].dump();
    ASSERT_TRUE (pumpUntil ([&] { render(); return currentName() == "grand"; }, 5000));

    ASSERT_TRUE (runInPage (R"(
        const loaded = await call ('sampler_getActiveMappingState');
        loaded.name = 'edited';
        const validated = await call ('validateAndSetMapping', 'edit', loaded);
        const undone = await call ('sampler_Undo');
        const afterUndo = (await call ('sampler_getActiveMappingState')).name;
        const canRedo = await call ('sampler_CanRedo');
        const redone = await call ('sampler_Redo');
        const afterRedo = (await call ('sampler_getActiveMappingState')).name;
        const waveform = await call ('getVisualizerData', 1, 0, 0, 64);
        const recent = await call ('sampler_getRecentMappings');
        window.report ('edit', { validated: validated.name, undone, afterUndo, canRedo, redone, afterRedo });
        window.report ('waveform', waveform);
        window.report ('recent', recent);
    )")) << reports["error"].dump();

    // Members arrive in any order from the page.
    const Value expected { { "validated", "edited" }, { "undone", false }, { "afterUndo", "grand" },
                           { "canRedo", true }, { "redone", false }, { "afterRedo", "edited" } };

    for (const auto& [key, value] : expected.items())
        EXPECT_EQ (reports["edit"][key], value) << key;

    const auto& waveform = reports["waveform"];
    EXPECT_EQ (waveform["bufferSize"], 9600);
    EXPECT_EQ (waveform["micro"], false);
    ASSERT_EQ (waveform["min"].size(), 64u);
    ASSERT_EQ (waveform["max"].size(), 64u);
    EXPECT_EQ (waveform["max"][10].size(), 2u);
    EXPECT_GT (waveform["max"][10][0].get<double>(), 0.3);
    EXPECT_LT (waveform["min"][10][0].get<double>(), -0.3);

    ASSERT_EQ (reports["recent"].size(), 1u);
    EXPECT_EQ (reports["recent"][0]["path"], file.getFullPathName().toStdString());

    // The engine ends on the redone edit.
    EXPECT_TRUE (pumpUntil ([&] { render(); return currentName() == "edited"; }, 5000));
}

} // namespace
