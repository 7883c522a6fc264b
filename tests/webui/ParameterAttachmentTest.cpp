/*
 * Calls the parameter functions as a page would, through a test connection, and checks the
 * answers, the parameters behind them and the events sent back. Tables cover arguments and
 * stepping, with a new processor for each row. The other tests follow changes outwards: to the
 * host through an AudioProcessorListener, and to the page through events that takeEvents collects
 * and removes. Several of those events are sent later from the message thread, so the tests empty
 * old ones first and then run the message loop.
 */
#include "webui/attachments/ParameterAttachment.h"

#include "support/TestEnvironment.h"
#include "webui/ConnectedTestProcessor.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace
{
using velmora::Value;
using velmora::test::ConnectedTestProcessor;
using velmora::test::pumpMessages;

// The expected error when a function is called with too few arguments.
const std::string outOfRange = "Index out of range";

class ParameterAttachmentTest : public ::testing::Test
{
protected:
    // A member, so it is in place before a test body creates its processors and outlives them.
    velmora::test::ScopedTestHome home;
};

//==============================================================================
// Every function with its arguments present, missing, of the wrong kind and naming no parameter.
TEST_F (ParameterAttachmentTest, FunctionsReadTheirArgumentsAndAnswerNullForUnknownUids)
{
    struct Case
    {
        const char* function;
        const char* args;
        const char* answer;   // JSON of the answer, or nullptr when the call fails with error
        // Left empty in the rows that expect an answer, where it is not read.
        std::string error;
        // May be empty; the loop tests it before calling.
        std::function<void (ConnectedTestProcessor&)> check;
    };

    const auto userValue = [] (const char* uid, float expected)
    {
        // Captures by copy, because the returned function runs long after this call's arguments
        // are gone.
        return [=] (ConnectedTestProcessor& p) { EXPECT_FLOAT_EQ (p.getParameter (uid)->getUserValue(), expected) << uid; };
    };

    const auto configIndex = [] (int expected)
    {
        // The mode parameter has three configs and the index wraps around them: 3 gives 0 and -1
        // gives 2. The extremes follow the same rule: -2147483648 gives 1, and 1e300 also gives 1,
        // as the largest int, 2147483647, does modulo 3.
        return [=] (ConnectedTestProcessor& p) { EXPECT_EQ (p.getParameter ("mode")->getConfigIndex(), expected); };
    };

    const auto jitter = [] (float expected)
    {
        // Jitter is held within 0 to 1, so 40 and 1e300 end as 1 and -0.5 as 0.
        return [=] (ConnectedTestProcessor& p) { EXPECT_FLOAT_EQ (p.getParameter ("steps")->jitter.load(), expected); };
    };

    const auto locked = [] (bool expected)
    {
        // A number such as 1 locks, but the text "true" does not: it is not read as a boolean.
        return [=] (ConnectedTestProcessor& p) { EXPECT_EQ (p.getParameter ("steps")->isLocked(), expected); };
    };

    // The steps parameter starts at 3 on a range of 0 to 10 in whole steps, so one step up is 4,
    // or 0.4 normalised; the long decimals are floats widened to double. A missing argument is an
    // error, while one of the wrong kind gets a fallback: a step of "up" moves up by one, and an
    // object given as a value counts as 0. An unknown uid, or one that is not text, answers null.
    const std::vector<Case> cases {
        { "juce_incrementPluginParameter", R"(["steps", 1])", "0.4000000059604645", {}, userValue ("steps", 4) },
        { "juce_incrementPluginParameter", R"(["steps", "up"])", "0.4000000059604645", {}, userValue ("steps", 4) },
        { "juce_incrementPluginParameter", R"(["steps"])", nullptr, outOfRange, userValue ("steps", 3) },
        { "juce_incrementPluginParameter", R"(["nothing", 1])", "null", {}, {} },

        { "juce_updatePluginParameter", R"(["steps", 0.7])", "0.699999988079071", {}, userValue ("steps", 7) },
        { "juce_updatePluginParameter", R"(["steps", 1.7])", "1.0", {}, userValue ("steps", 10) },
        { "juce_updatePluginParameter", R"(["steps", -3])", "0.0", {}, userValue ("steps", 0) },
        { "juce_updatePluginParameter", R"(["steps", {}])", "0.0", {}, userValue ("steps", 0) },
        { "juce_updatePluginParameter", R"(["steps"])", nullptr, outOfRange, userValue ("steps", 3) },
        { "juce_updatePluginParameter", R"([7, 0.5])", "null", {}, {} },

        { "juce_setPluginParameterLocked", R"(["steps", true])", "null", {}, locked (true) },
        { "juce_setPluginParameterLocked", R"(["steps", 1])", "null", {}, locked (true) },
        { "juce_setPluginParameterLocked", R"(["steps", "true"])", "null", {}, locked (false) },
        { "juce_setPluginParameterLocked", R"(["steps"])", nullptr, outOfRange, locked (false) },

        { "juce_startPluginParameterGesture", R"([])", nullptr, outOfRange, {} },
        { "juce_endPluginParameterGesture", R"(["nothing"])", "null", {}, {} },

        { "juce_getUserValue", R"(["wide"])", "500.0", {}, {} },
        { "juce_getUserValue", R"([])", nullptr, outOfRange, {} },
        { "juce_getUserValue", R"([null])", "null", {}, {} },

        { "juce_getDisplayValue", R"(["steps"])", R"({"value":"3","suffix":""})", {}, {} },
        { "juce_getDisplayValue", R"(["steps", 0.66])", R"({"value":"7","suffix":""})", {}, {} },
        { "juce_getDisplayValue", R"(["steps", "x"])", R"({"value":"0","suffix":""})", {}, {} },
        { "juce_getDisplayValue", R"(["nothing", 0.5])", "null", {}, {} },

        { "juce_textToValue01", R"(["steps", "8"])", "0.800000011920929", {}, userValue ("steps", 3) },
        { "juce_textToValue01", R"(["steps"])", nullptr, outOfRange, {} },
        { "juce_textToValue01", R"(["nothing", "8"])", "null", {}, {} },

        { "juce_setDisplayValue", R"(["steps", "8"])", "null", {}, userValue ("steps", 8) },
        { "juce_setDisplayValue", R"(["steps", 8])", "null", {}, userValue ("steps", 0) },
        { "juce_setDisplayValue", R"(["steps"])", nullptr, outOfRange, userValue ("steps", 3) },

        { "juce_setConfig", R"(["mode", 1])", "null", {}, configIndex (1) },
        { "juce_setConfig", R"(["mode", 3])", "null", {}, configIndex (0) },
        { "juce_setConfig", R"(["mode", -1])", "null", {}, configIndex (2) },
        { "juce_setConfig", R"(["mode", -2147483648])", "null", {}, configIndex (1) },
        { "juce_setConfig", R"(["mode", 1e300])", "null", {}, configIndex (1) },
        { "juce_setConfig", R"(["mode", "2"])", "null", {}, configIndex (0) },
        { "juce_setConfig", R"(["mode"])", nullptr, outOfRange, configIndex (0) },

        { "juce_setParameterJitter", R"(["steps", 0.25])", "null", {}, jitter (0.25f) },
        { "juce_setParameterJitter", R"(["steps", 40])", "null", {}, jitter (1.0f) },
        { "juce_setParameterJitter", R"(["steps", -0.5])", "null", {}, jitter (0.0f) },
        { "juce_setParameterJitter", R"(["steps", 1e300])", "null", {}, jitter (1.0f) },
        { "juce_setParameterJitter", R"(["steps", []])", "null", {}, jitter (0.0f) },
        { "juce_setParameterJitter", R"(["steps"])", nullptr, outOfRange, jitter (0.0f) },
    };

    for (const auto& c : cases)
    {
        const auto what = std::string (c.function) + " " + c.args;
        // A new processor for each row, so a row starts from the default values and the order of
        // the table does not matter.
        ConnectedTestProcessor processor;
        auto& page = processor.getPage();
        const auto args = velmora::parseJSON (c.args);

        // Compared as JSON text, which tells 1.0 from 1 and null from a missing value.
        if (c.answer != nullptr)
            EXPECT_EQ (velmora::toJSON (page.call (c.function, args)), c.answer) << what;
        else
            EXPECT_EQ (page.errorOf (c.function, args), c.error) << what;

        // Runs after failed calls too, which is how the table shows that a call with missing
        // arguments left the parameter unchanged.
        if (c.check)
        {
            // The check does not know its row, so the trace adds function and arguments to a
            // failure reported inside it.
            SCOPED_TRACE (what);
            c.check (processor);
        }
    }
}

TEST_F (ParameterAttachmentTest, TextIsAnErrorForAConfigWithoutParser)
{
    ConnectedTestProcessor processor;
    auto& page = processor.getPage();
    // The third config is the one without a parser, so it has to be chosen before text is refused.
    page.call ("juce_setConfig", velmora::parseJSON (R"(["mode", 2])"));
    // Taken after the change of config, so a difference at the end could come only from the two
    // refused calls.
    const auto before = processor.getParameter ("mode")->getValue();

    for (const auto* function : { "juce_textToValue01", "juce_setDisplayValue" })
        EXPECT_EQ (page.errorOf (function, velmora::parseJSON (R"(["mode", "0.25"])")), "Parameter mode cannot read a value from text")
            << function;

    EXPECT_EQ (processor.getParameter ("mode")->getValue(), before);
}

TEST_F (ParameterAttachmentTest, GesturesAndTextEditsReachTheHostAsGestures)
{
    struct HostRecord : public juce::AudioProcessorListener
    {
        // The three callbacks write to one log, which lets the test compare their order and not
        // just their number.
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override  { log.push_back ("change " + std::to_string (index)); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override  { log.push_back ("begin " + std::to_string (index)); }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override  { log.push_back ("end " + std::to_string (index)); }

        std::vector<std::string> log;
    };

    ConnectedTestProcessor processor;
    HostRecord host;
    processor.addListener (&host);
    auto& page = processor.getPage();
    const auto steps = std::to_string (processor.getParameter ("steps")->getParameterIndex());

    // An update from the page opens no gesture of its own, so the page brackets it with a start
    // and an end. Setting a display value is a complete edit in a single call and brings its own
    // pair. Both routes must therefore leave the same three entries.
    page.call ("juce_startPluginParameterGesture", velmora::parseJSON (R"(["steps"])"));
    page.call ("juce_updatePluginParameter", velmora::parseJSON (R"(["steps", 0.5])"));
    page.call ("juce_endPluginParameterGesture", velmora::parseJSON (R"(["steps"])"));
    page.call ("juce_setDisplayValue", velmora::parseJSON (R"(["steps", "9"])"));

    EXPECT_EQ (host.log, (std::vector<std::string> { "begin " + steps, "change " + steps, "end " + steps,
                                                     "begin " + steps, "change " + steps, "end " + steps }));
    // The listener is declared after the processor and so destroyed before it; it has to be taken
    // off the list first.
    processor.removeListener (&host);
}

//==============================================================================
TEST_F (ParameterAttachmentTest, StepsMoveAtLeastOnePercentAndWrapOnlyPastTheirEnd)
{
    struct Case
    {
        const char* uid;
        float start;
        const char* args;   // step and wrap
        float expected;
    };

    // With an interval, the step counts intervals: 3 + 3 = 6. Without one, the step gives just the
    // direction, and the move is 1 % of the range, 10 of 1000 for the wide parameter; so 1 and 25
    // both lead from 500 to 510. A move past the end stops there, 995 + 10 giving 1000, unless
    // wrap is true, which takes 10 to 0 and 0 to 10.
    const std::vector<Case> cases {
        { "steps", 3, "[1]", 4 },
        { "steps", 3, "[-1]", 2 },
        { "steps", 3, "[3]", 6 },            // step intervals beat 1 %
        { "wide", 500, "[1]", 510 },         // no interval: 1 % of the range
        { "wide", 500, "[25]", 510 },
        { "wide", 500, "[0]", 490 },         // a step of 0 is a step down
        { "wide", 995, "[1]", 1000 },
        { "steps", 10, "[1, true]", 0 },
        { "steps", 10, "[1, false]", 10 },
        { "steps", 10, "[1]", 10 },
        { "steps", 10, "[-1, true]", 9 },    // wrapping is for stepping past the end, not back from it
        { "steps", 0, "[-1, true]", 10 },
        { "steps", 0, "[-1, false]", 0 },
        { "steps", 0, "[1, true]", 1 },
    };

    for (const auto& c : cases)
    {
        const auto what = std::string (c.uid) + " from " + std::to_string (c.start) + " by " + c.args;
        ConnectedTestProcessor processor;
        auto* parameter = processor.getParameter (c.uid);
        // Set directly on the parameter, so the call under test is the first one the page makes.
        parameter->setUserValue (c.start);

        auto args = velmora::parseJSON (c.args);
        // The table leaves the uid out of the arguments; putting it in front turns [1, true] into
        // ["steps", 1, true].
        args.insert (args.begin(), c.uid);
        const auto answer = processor.getPage().call ("juce_incrementPluginParameter", args);

        EXPECT_FLOAT_EQ (parameter->getUserValue(), c.expected) << what;
        // The answer is normalised while the table holds user values: steps at 4 answers 0.4.
        EXPECT_FLOAT_EQ (answer.get<float>(), parameter->getValue()) << what << ": answers the new normalised value";
    }
}

//==============================================================================
TEST_F (ParameterAttachmentTest, ListsEveryParameterInLoadOrder)
{
    ConnectedTestProcessor processor;
    // Lock and jitter are moved off their defaults, so the entry checked below shows that the list
    // reads the current state.
    processor.getParameter ("mode")->setLocked (true);
    processor.getParameter ("mode")->jitter.store (0.5f);

    const auto list = processor.getPage().call ("juce_getPluginParameters");
    std::vector<std::string> uids;

    for (const auto& parameter : list)
        uids.push_back (parameter["uid"].get<std::string>());

    EXPECT_EQ (uids, (std::vector<std::string> { "bypass", "steps", "wide", "mode", "voices", "long" })) << "the internal one too";
    // The mode parameter is fourth in load order. Comparing the whole text also fixes the names
    // and order of the members.
    EXPECT_EQ (velmora::toJSON (list[3]),
               R"({"uid":"mode","name":"mode","value01":0.5,"defaultVal01":0.5,"locked":true,"configIndex":0,)"
               R"("modTargetID":"param-mode","jitter":0.5,"configs":[{"name":"fine","choices":[]},)"
               R"({"name":"coarse","choices":["low","mid","high"]},{"name":"raw","choices":[]}]})");

    const auto fullName = processor.getParameter ("long")->getName (1000);
    // Makes sure that the name really is longer than the limit; otherwise the cut checked next
    // would prove nothing.
    ASSERT_GT (fullName.length(), 100);
    // JUCE's substring counts characters, so a name with characters of several UTF-8 bytes may
    // take more than 100 bytes.
    EXPECT_EQ (list[5]["name"].get<std::string>(), fullName.substring (0, 100).toStdString()) << "cut by characters, not bytes";
}

//==============================================================================
TEST_F (ParameterAttachmentTest, ValueChangesReachThePageOncePerTickWithTheNewestValue)
{
    ConnectedTestProcessor processor;
    auto& page = processor.getPage();
    // Lets events left over from start-up go out, so they can be discarded and not counted below.
    pumpMessages (100);
    page.takeEvents ("window.ui.updateParameterState");

    // The message loop does not run between these calls, so the three changes wait together for
    // the next tick.
    for (const auto* value : { "0.1", "0.2", "0.5" })
        page.call ("juce_updatePluginParameter", velmora::parseJSON (std::string (R"(["steps", )") + value + "]"));

    pumpMessages (150);
    const auto events = page.takeEvents ("window.ui.updateParameterState");

    // One event for three changes: 0.1 and 0.2 were replaced before they could be sent, and 0.5 is
    // what the page learns.
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (velmora::toJSON (events[0].args), R"(["steps",0.5])");
}

TEST_F (ParameterAttachmentTest, ConfigChangesReachThePageFromAnyThreadWithoutAllocatingThere)
{
    ConnectedTestProcessor processor;
    auto& page = processor.getPage();
    auto* mode = processor.getParameter ("mode");

    page.call ("juce_setConfig", velmora::parseJSON (R"(["mode", 1])"));
    // Taken without running the message loop first, which proves that the event was sent during
    // the call itself.
    auto events = page.takeEvents ("window.ui.onParameterConfigChanged");
    ASSERT_EQ (events.size(), 1u) << "sent at once from the message thread";
    EXPECT_EQ (events[0].args[0]["configIndex"], 1);

    // An attachment of its own, so only its work is counted on the other thread.
    velmora::test::FakeConnection otherPage;
    // Declared after the connection it points to, so it is destroyed first.
    velmora::ParameterAttachment attachment (&otherPage, &processor);
    attachment.init();

    // Starts at -1, so the 0 expected later can come only from the counter on the other thread.
    long allocations = -1;
    std::thread ([&]
    {
        // Done before the counter exists, so that allocations made by the change itself are not
        // charged to the attachment.
        mode->setConfig (2);
        velmora::test::ScopedAllocationCounter counter;
        attachment.configChanged (mode);
        allocations = counter.getCount();
    }).join();

    EXPECT_EQ (allocations, 0);
    // The thread has been joined and the message loop has not run since, so an event found here
    // would have been sent from the wrong thread.
    EXPECT_TRUE (otherPage.takeEvents ("window.ui.onParameterConfigChanged").empty()) << "nothing is sent from that thread";

    // takeEvents removes what it returns, so the condition has to keep the result for the checks
    // that follow.
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! (events = otherPage.takeEvents ("window.ui.onParameterConfigChanged")).empty(); }));
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].args[0]["configIndex"], 2);
    EXPECT_EQ (events[0].thread, juce::MessageManager::getInstance()->getCurrentMessageThread());
}


// Locks are part of the saved session: the host must hear of a click, and an open page of a
// restore, which a host may run on its own thread.
TEST_F (ParameterAttachmentTest, LocksReachTheHostAsAStateChangeAndThePageFromAnyThread)
{
    struct StateListener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}

        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
        {
            // This flag in JUCE's ChangeDetails reports a change to saved state that no parameter
            // value shows, such as a lock.
            if (details.nonParameterStateChanged)
                ++stateChanges;
        }

        int stateChanges = 0;
    };

    ConnectedTestProcessor processor;
    auto& page = processor.getPage();
    auto* steps = processor.getParameter ("steps");
    StateListener host;
    processor.addListener (&host);
    // Removes earlier events, so they are not taken for the ones caused below.
    page.takeEvents ("window.ui.onParameterConfigChanged");

    page.call ("juce_setPluginParameterLocked", velmora::parseJSON (R"(["steps", true])"));
    EXPECT_TRUE (steps->isLocked());
    EXPECT_EQ (host.stateChanges, 1);

    // The same lock a second time must not reach the host, or it would see an unsaved change where
    // there is none.
    page.call ("juce_setPluginParameterLocked", velmora::parseJSON (R"(["steps", true])"));
    EXPECT_EQ (host.stateChanges, 1) << "no change, nothing to save";
    // Drops what the locking sent to the page, so the single event expected below belongs to the
    // unlocking.
    page.takeEvents ("window.ui.onParameterConfigChanged");

    // Stands in for a host that restores a session on its own thread. Joining at once means the
    // lock has changed before the message loop runs and delivers the event.
    std::thread ([&] { steps->setLocked (false); }).join();
    std::vector<velmora::test::FakeConnection::Event> events;
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return ! (events = page.takeEvents ("window.ui.onParameterConfigChanged")).empty(); }));
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].args[0]["uid"], "steps");
    EXPECT_EQ (events[0].args[0]["locked"], false);

    processor.removeListener (&host);
}

} // namespace
