#include "support/TestEnvironment.h"
#include "webui/OnePage.h"
#include "webui/TestWebProcessor.h"
#include "webui/XServer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using velmora::Value;
using velmora::test::OnePage;

// The real helper and WebKitGTK: a page calls a function of the devices, modulation-matrix and
// window attachments and hands their answers back.
TEST (DevicesMatrixWindowPage, ARealPageGetsTheAttachmentsAnswers)
{
    velmora::test::tolerateXErrors();
    velmora::test::ScopedTestHome home;
    // The bindings reach a view once it is registered, which may be after its script started.
    OnePage page (R"html(<!doctype html><script>
        window.ui = { evaluate: function () {} };
        (function whenBound () {
            if (! (window.report && window.juce_getMillisecondTime && window.juce_getModMatrix && window.juce_getDefaultWindowSize))
                return setTimeout (whenBound, 20);

            Promise.all ([ window.juce_getMillisecondTime(), window.juce_getModMatrix(), window.juce_getDefaultWindowSize() ])
                .then (answers => window.report (answers));
        })();
    </script>)html");

    velmora::test::TestWebProcessor processor ({}, &page);
    processor.window.defaultSize = { 640, 480 };

    std::optional<Value> answers;
    processor.getWebConnection().bindRaw ("report", [&] (const Value& args) { answers = args.at (0); return Value(); });

    // A connection the matrix attachment has seen after a block.
    auto& matrix = processor.getModMatrix();
    matrix.registerSource ("lfo", "LFO", 0, false);
    matrix.setConnection ("lfo", "param-gain", { 0.5f, 0.0f, 0.0f, false });
    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    velmora::test::pumpMessages (100);

    const auto view = processor.getWebConnection().createWebView();
    const auto registration = processor.getWebConnection().addWebView (*view);

    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return answers.has_value(); }, 30000));
    ASSERT_TRUE (answers->is_array() && answers->size() == 3) << velmora::toJSON (*answers);

    // Members may arrive in any order: compare values, not text.
    const auto& time = (*answers)[0];
    EXPECT_EQ (time["status"], "ok");
    EXPECT_TRUE (time["data"].is_number_integer()) << velmora::toJSON (time);

    const auto& connections = (*answers)[1];
    EXPECT_EQ (connections["status"], "ok");
    ASSERT_EQ (connections["data"].size(), 1u) << velmora::toJSON (connections);
    EXPECT_EQ (connections["data"][0]["sourceID"], "lfo");
    EXPECT_EQ (connections["data"][0]["targetID"], "param-gain");
    EXPECT_EQ (connections["data"][0]["depth"], 0.5);

    const auto& size = (*answers)[2];
    EXPECT_EQ (size["status"], "ok");
    EXPECT_EQ (size["data"]["width"], 640);
    EXPECT_EQ (size["data"]["height"], 480);

}

} // namespace
