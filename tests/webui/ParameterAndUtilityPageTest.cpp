#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using velmora::Value;
using velmora::test::OnePage;
using velmora::test::TestWebProcessor;

// The real helper and WebKitGTK: a page calls a function of the parameter, plug-in information,
// file and utility attachments through the processor's connection and checks what comes back.
TEST (ParameterAndUtilityPage, ARealPageCallsEachAttachment)
{
    velmora::test::ScopedTestHome home;
    OnePage page (R"html(<!doctype html><meta charset="utf-8"><script>
        window.ui = { evaluate: function () {} };
        (async function () {
            const data = async (promise) => (await promise).data;
            const answers = {};
            answers.uids = (await data (window.juce_getPluginParameters())).map ((p) => p.uid);
            answers.gain = await data (window.juce_incrementPluginParameter ("gain", 1));
            answers.slug = await data (window.juce_getProductSlug());
            answers.homeExists = await data (window.juce_doesFileExist (")html"
                  + home.getFolder().getFullPathName().toStdString() + R"html("));
            const code = await data (window.juce_compressString ("ünï ☃ \"text\""));
            answers.roundTrip = await data (window.juce_decompressString (code));
            answers.refusedTempo = await window.juce_setDefaultBPM (0);
            window.report (answers);
        })();
    </script>)html");

    TestWebProcessor processor ({}, &page);
    std::optional<Value> answers;
    processor.getWebConnection().bindRaw ("report", [&] (const Value& args)
    {
        answers = args.at (0);
        return Value();
    });

    // One page only: an editor's view would come with a spare page that calls the same
    // functions, and the two increments would race.
    auto& connection = processor.getWebConnection();
    const auto view = connection.createWebView();
    const auto registration = connection.addWebView (*view);
    ASSERT_NE (dynamic_cast<velmora::WebView*> (view.get()), nullptr);
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return answers.has_value(); }, 30000));

    // Members arrive in any order from the page.
    EXPECT_EQ ((*answers)["uids"], velmora::parseJSON (R"(["bypass","gain"])"));
    EXPECT_FLOAT_EQ ((*answers)["gain"].get<float>(), 0.51f);
    EXPECT_EQ ((*answers)["slug"], "corvantide-tavik");
    EXPECT_EQ ((*answers)["homeExists"], true);
    EXPECT_EQ ((*answers)["roundTrip"], "ünï ☃ \"text\"");
    EXPECT_EQ ((*answers)["refusedTempo"]["status"], "error");
    EXPECT_EQ ((*answers)["refusedTempo"]["error"], "The default tempo must be from 1 to 999 BPM");
}

} // namespace
