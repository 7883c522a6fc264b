/*
 * Checks the functions that a web processor's window attachment offers to its page: the declared
 * window size and requests for a file chooser. The fixture registers a fake page with a real
 * processor and compares whole JSON answers. Chooser requests go to listeners of the connection
 * and not to the page.
 */
#include "webui/attachments/WebUIAttachment.h"

#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"
#include "webui/WebUIPluginEditor.h"
#include "webui/XServer.h"
#include "webui/attachments/DevicesAttachment.h"
#include "webui/attachments/ModMatrixAttachment.h"

#include <gtest/gtest.h>

namespace
{
using velmora::Value;
using velmora::test::FakeView;
using velmora::test::TestWebProcessor;

// Hears file-chooser requests as an open editor would, without showing a chooser.
struct ChooserRequests : public velmora::WebUIConnection::Listener
{
    void fileOpenerRequested (const juce::String& patterns) override    { requested.add (patterns); }

    juce::StringArray requested;
};

class WindowAttachmentFixture : public ::testing::Test
{
protected:
    void SetUp() override    { velmora::test::tolerateXErrors(); }

    velmora::test::ScopedTestHome home;
    // The processor's view factory keeps a pointer to this object, so it must be declared before
    // the processor.
    velmora::test::FakeViews views;
    TestWebProcessor processor { views.makeFactory() };
    FakeView page;
    // Declared last, so it is destroyed first, while the page and the connection still exist.
    velmora::WebUIConnection::Registration registration = processor.getWebConnection().addWebView (page);

    std::string call (const std::string& name, Value args = Value::array())
    {
        return velmora::toJSON (page.call (name, std::move (args)));
    }
};

TEST_F (WindowAttachmentFixture, TheWebProcessorRegistersDevicesThenWindowAfterTheFrameworksOwn)
{
    const auto& attachments = processor.getUIAttachments();
    ASSERT_GE (attachments.size(), 3u);

    // Counted from the end, so more attachments in front do not matter. The check for three above
    // keeps last - 2 from wrapping round, as the index is unsigned.
    const auto last = attachments.size() - 1;
    EXPECT_NE (dynamic_cast<velmora::WebUIAttachment*> (attachments[last]), nullptr);
    EXPECT_NE (dynamic_cast<velmora::DevicesAttachment*> (attachments[last - 1]), nullptr);
    EXPECT_NE (dynamic_cast<velmora::ModMatrixAttachment*> (attachments[last - 2]), nullptr)
        << "the modulation matrix is the last of the connected processor's attachments";
}

TEST_F (WindowAttachmentFixture, TheDefaultWindowSizeIsTheDeclaredOneWhateverTheEditorsSize)
{
    EXPECT_EQ (call ("juce_getDefaultWindowSize"), R"({"status":"ok","data":{"width":400,"height":300}})");

    // The answer must stay 800 x 646: neither multiplied by the text scale of 1.5 nor replaced by
    // the 1000 x 700 set on the editor.
    processor.window = { { 800, 646 }, { 400, 300 }, { 1200, 900 }, 1, 1.5f };
    const std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    editor->setSize (1000, 700);

    EXPECT_EQ (call ("juce_getDefaultWindowSize"), R"({"status":"ok","data":{"width":800,"height":646}})");
}

TEST_F (WindowAttachmentFixture, FileChooserRequestsReachTheListenersOnly)
{
    const std::string nothing = R"({"status":"ok","data":null})";

    // No editor, including one that was open and has closed: nobody hears, nothing is sent.
    {
        const std::unique_ptr<juce::AudioProcessorEditor> closed (processor.createEditor());
    }

    EXPECT_EQ (call ("juce_requestFileChooser", { "*.scl" }), nothing);
    // Events are delivered later by a timer, so an empty list means something only after messages
    // have run.
    velmora::test::pumpMessages (100);
    EXPECT_TRUE (velmora::test::getEventCalls (page).empty());

    ChooserRequests requests;
    processor.getWebConnection().addListener (&requests);

    struct Case
    {
        Value args;
        std::string answer;
    };

    const std::vector<Case> cases {
        { { "*.scl" }, nothing },
        { { "*.wav;*.flac", "extra" }, nothing },
        { { 42 }, nothing },
        { Value::array(), R"({"status":"error","error":"Index out of range"})" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (call ("juce_requestFileChooser", c.args), c.answer) << velmora::toJSON (c.args);

    // Three entries for four calls: 42 arrives as an empty pattern, and the call without arguments
    // fails before the listeners are told.
    EXPECT_EQ (requests.requested, juce::StringArray ({ "*.scl", "*.wav;*.flac", "" }));
    // The connection was given a pointer to a local object, so it has to be removed before the
    // test ends.
    processor.getWebConnection().removeListener (&requests);
}

} // namespace
