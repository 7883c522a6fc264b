/*
 * Tests how a processor registers its attachments and calls their audio hooks, and how presets and
 * host states replace the page data it holds. For the attachments, recording doubles write to one
 * shared log and shared counters, so orders can be compared directly. The page-data tests start
 * from one known entry, load data directly, through a deferred request or through a host chunk,
 * and then look at the stored map, the events reaching a fake page and the gain parameter. Events
 * and deferred page data need the message loop, so the tests pump it before expecting them.
 */
#include "webui/ConnectedProcessor.h"

#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace
{
using velmora::Value;
using velmora::test::FakeView;
using velmora::test::TestWebProcessor;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

//==============================================================================
// A connection that writes down what is bound through it.
class RecordingConnection : public velmora::UIConnection
{
public:
    explicit RecordingConnection (std::vector<std::string>& logToUse) : log (logToUse) {}

    // Only the name is kept; the function is dropped, which is why the attachments below can bind
    // empty ones.
    void bind (const std::string& name, NativeFunction) override       { log.push_back ("bind " + name); }
    void eventCallback (const std::string&, const std::vector<Value>&) override {}

private:
    // Belongs to the test, which reads it while the processor still owns this connection, so it
    // must outlive both.
    std::vector<std::string>& log;
};

// Binds one function in init and one in addBindings; its audio hook notes when it ran.
class RecordingAttachment : public velmora::UIAttachment
{
public:
    RecordingAttachment (velmora::UIConnection* c, std::string nameToUse, std::vector<std::string>& logToUse,
                         const int& blocksToWatch, int& callOrderToUse)
        : UIAttachment (c), name (std::move (nameToUse)), log (logToUse), blocks (blocksToWatch), callOrder (callOrderToUse)
    {
    }

    void init() override
    {
        // Logged before the bind, so the log shows which of the two callbacks made each binding.
        log.push_back (name + " init");
        connection->bind (name + ".fromInit", {});
    }

    void addBindings() override
    {
        log.push_back (name + " addBindings");
        connection->bind (name + ".own", {});
    }

    void processCallback() override
    {
        // The counter is shared by all attachments, so the value is a rank across them: 1, 2, 3 in
        // the first block, 4, 5, 6 in the second.
        lastCall = ++callOrder;
        // A copy of the processor's block count at this moment; a hook that ran before process()
        // would see one block too few.
        blocksSeen = blocks;
        ++calls;
    }

    int lastCall = 0, blocksSeen = 0, calls = 0;

private:
    std::string name;
    std::vector<std::string>& log;
    const int& blocks;
    int& callOrder;
};

// A processor with three recording attachments that separates what the base class registered from
// what it adds itself.
class AttachedProcessor : public velmora::ConnectedProcessor
{
public:
    explicit AttachedProcessor (std::vector<std::string>& log)
        : ConnectedProcessor (std::make_unique<RecordingConnection> (log), TestWebProcessor::parameterText, loader,
                              getDefaultProperties()),
          first (&getConnection(), "first", log, blocks, callOrder),
          second (&getConnection(), "second", log, blocks, callOrder),
          third (&getConnection(), "third", log, blocks, callOrder)
    {
        // The framework's own attachments are registered by the base, before these.
        frameworkLog = log;
        // Taken before the loop below adds anything, so the test can compare its own attachments
        // without knowing how many the base has.
        frameworkAttachments = getUIAttachments();

        for (auto* attachment : { &first, &second, &third })
            addUIAttachment (attachment);
    }

    void process (juce::AudioBuffer<float>&, juce::MidiBuffer&) override    { ++blocks; }

    // Declared ahead of the attachments, whose constructors bind references to both.
    int blocks = 0, callOrder = 0;
    RecordingAttachment first, second, third;
    std::vector<std::string> frameworkLog;
    std::vector<velmora::UIAttachment*> frameworkAttachments;

private:
    // Static because the base constructor receives it before any ordinary member of this class
    // exists.
    static inline velmora::ParameterLoader loader;
};

TEST (ConnectedProcessor, RegistersAttachmentsInOrderAndCallsTheirAudioHooksAfterEveryBlock)
{
    // Built before the processor and destroyed after it, so the home variables point to the
    // temporary folder for the processor's whole life.
    velmora::test::ScopedTestHome home;
    std::vector<std::string> log;
    AttachedProcessor processor (log);

    // An assertion, not an expectation: the erase below would run past the end of a shorter log.
    ASSERT_GE (log.size(), processor.frameworkLog.size());
    log.erase (log.begin(), log.begin() + static_cast<std::ptrdiff_t> (processor.frameworkLog.size()));

    // Each attachment finishes init and addBindings before the next one starts; calling init on
    // all three first would fail here.
    EXPECT_EQ (log, (std::vector<std::string> { "first init", "bind first.fromInit", "first addBindings", "bind first.own",
                                                "second init", "bind second.fromInit", "second addBindings", "bind second.own",
                                                "third init", "bind third.fromInit", "third addBindings", "bind third.own" }));
    auto expectedAttachments = processor.frameworkAttachments;
    expectedAttachments.insert (expectedAttachments.end(), { &processor.first, &processor.second, &processor.third });
    EXPECT_EQ (processor.getUIAttachments(), expectedAttachments);

    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;

    // No warm-up block precedes the count, so even the first block after prepareToPlay must not
    // allocate.
    for (int block = 1; block <= 3; ++block)
    {
        long allocations = 0;

        {
            velmora::test::ScopedAllocationCounter counter;
            processor.processBlock (buffer, midi);
            // Copied out while the counter lives, so that nothing the expectations below allocate
            // is included.
            allocations = counter.getCount();
        }

        EXPECT_EQ (allocations, 0) << "block " << block;

        for (const auto* attachment : { &processor.first, &processor.second, &processor.third })
        {
            EXPECT_EQ (attachment->calls, block);
            EXPECT_EQ (attachment->blocksSeen, block) << "the hook runs after the block's processing";
        }

        EXPECT_LT (processor.first.lastCall, processor.second.lastCall);
        EXPECT_LT (processor.second.lastCall, processor.third.lastCall);
    }
}

//==============================================================================
const velmora::UIDataMap keptData { { "kept", { "old", true } } };

// The default gain of 0.9 differs from the 0.5 a new processor has, so a test can tell whether the
// parameters were applied.
Preset makePreset (const char* dataJSON, bool isHostState, float gain = 0.9f)
{
    Preset preset (isHostState);
    preset.addParamState ({ "gain", gain, "", 0.0f, false });
    preset.data = velmora::parseJSON (dataJSON);
    return preset;
}

// The scripts a page should get for a map, in key order: an entry "a" holding "1" becomes
// window.ui.processorValueUpdated("a","1");. The flag that marks an entry for user presets is not
// sent.
std::vector<std::string> expectedEvents (const velmora::UIDataMap& map)
{
    std::vector<std::string> calls;

    for (const auto& [key, entry] : map)
        calls.push_back ("window.ui.processorValueUpdated(" + velmora::toJSON (Value (key)) + ","
                         + velmora::toJSON (Value (entry.value)) + ");");

    return calls;
}

// A processor holding one entry of page data, with a page that receives its events.
struct PageDataInstance
{
    // The order of these members matters: the factory comes from views, and the registration,
    // being last, is destroyed first, while the page and the processor still exist.
    velmora::test::FakeViews views;
    TestWebProcessor processor { views.makeFactory() };
    FakeView page;
    velmora::WebUIConnection::Registration registration = processor.getWebConnection().addWebView (page);

    PageDataInstance()
    {
        for (const auto& [key, entry] : keptData)
            processor.setUIDataEntry (key, entry);
    }

    float getGain() const    { return processor.getParameter ("gain")->getUserValue(); }

    /** The page-data events the page got, once the timer had time to deliver everything queued. */
    std::vector<std::string> takeEvents (size_t atLeast)
    {
        pumpUntil ([&] { return getPageDataEvents().size() >= atLeast; });
        // Waits on after enough events have come, so that surplus ones are caught by the
        // comparison instead of turning up later.
        pumpMessages (60);
        auto calls = getPageDataEvents();
        // Clears every recorded script, so the next call returns only newer events.
        page.scripts.clear();
        return calls;
    }

    std::vector<std::string> getPageDataEvents() const
    {
        auto calls = velmora::test::getEventCalls (page);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test; calls for other events are removed.
        calls.erase (std::remove_if (calls.begin(), calls.end(), [] (const std::string& call)
                                     { return call.rfind ("window.ui.processorValueUpdated(", 0) != 0; }),
                     calls.end());
        return calls;
    }
};

class UIDataFixture : public ::testing::Test
{
protected:
    // First member, so the home is in place before the processor is built and remains until it is
    // gone.
    velmora::test::ScopedTestHome home;
    PageDataInstance instance;
    TestWebProcessor& processor = instance.processor;
};

TEST_F (UIDataFixture, PresetsReplaceThePageDataInEveryAcceptedForm)
{
    struct Case
    {
        const char* what;
        const char* data;
        bool hostState;
        std::optional<velmora::UIDataMap> expected;   // nothing: the old data is kept
    };

    // The flag in each expected entry says whether user presets carry it. It becomes true only for
    // an object with a "value" member in a user preset; plain texts and host states give false. A
    // value that is not a text becomes an empty one: {"value":7} gives { "", true }, while a bare
    // 5 gives { "", false }.
    const std::vector<Case> cases {
        { "values of a user preset", R"({"uiData":{"b":{"value":"2"},"a":{"value":"1"}}})", false,
          velmora::UIDataMap { { "a", { "1", true } }, { "b", { "2", true } } } },
        { "values of a host state", R"({"uiData":{"b":{"value":"2"},"a":{"value":"1"}}})", true,
          velmora::UIDataMap { { "a", { "1", false } }, { "b", { "2", false } } } },
        { "plain texts", R"({"uiData":{"a":"text"}})", false, velmora::UIDataMap { { "a", { "text", false } } } },
        { "other kinds of member", R"({"uiData":{"n":5,"o":{"other":1},"v":{"value":7},"z":null}})", false,
          velmora::UIDataMap { { "n", { "", false } }, { "o", { "", false } }, { "v", { "", true } }, { "z", { "", false } } } },
        { "the older name", R"({"webviewData":{"a":{"value":"1"}}})", false, velmora::UIDataMap { { "a", { "1", true } } } },
        { "the current name first", R"({"uiData":{"a":"new"},"webviewData":{"a":"old"}})", false,
          velmora::UIDataMap { { "a", { "new", false } } } },
        { "an empty array", R"({"uiData":[]})", false, velmora::UIDataMap {} },
        { "no page data", R"({"other":1})", false, std::nullopt },
        { "data that is not an object", R"("text")", false, std::nullopt },
    };

    for (const auto& c : cases)
    {
        // A new instance for each case, so that none inherits the page data of the one before.
        PageDataInstance fresh;
        fresh.processor.loadPreset (makePreset (c.data, c.hostState));

        // Where no page data is given the old entry stays, and the page is still expected to
        // receive it again as an event.
        const auto expected = c.expected.value_or (keptData);
        EXPECT_EQ (fresh.processor.getUIData(), expected) << c.what;
        EXPECT_EQ (fresh.takeEvents (expected.size()), expectedEvents (expected)) << c.what << ": one event per entry, in key order";
        EXPECT_FLOAT_EQ (fresh.getGain(), 0.9f) << c.what;
    }
}

TEST_F (UIDataFixture, MalformedPageDataIsRefusedBeforeAnythingIsApplied)
{
    for (const auto* data : { R"({"uiData":"text"})", R"({"uiData":5})", R"({"uiData":[1]})", R"({"uiData":null})",
                              R"({"webviewData":true})" })
    {
        const auto preset = makePreset (data, false);

        EXPECT_THROW (processor.loadPreset (preset), std::invalid_argument) << data;
        // value_or turns a missing message into an empty text, so a preset wrongly accepted fails
        // the search instead of throwing.
        EXPECT_NE (processor.validatePreset (preset).value_or ("").find ("neither an object nor an empty array"), std::string::npos)
            << data;
        EXPECT_THROW (processor.requestPresetLoad (preset, true), std::invalid_argument) << data << ": refused when requested";

        // A host state is never thrown back at the host.
        const auto hostState = makePreset (data, true);
        // The chunk is assembled by hand, with the state as JSON text in one property of the tree,
        // because getStateInformation would write the processor's own well-formed data.
        juce::ValueTree tree ("stateTree");
        tree.setProperty ("state", juce::String (velmora::toJSON (hostState.getState())), nullptr);
        juce::MemoryBlock chunk;
        juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), chunk);
        EXPECT_NO_THROW (processor.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()))) << data;

        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        // Gives a preset left waiting by the refused request its chance to be applied, which the
        // gain check below would reveal.
        processor.processBlock (buffer, midi);

        EXPECT_FLOAT_EQ (instance.getGain(), 0.5f) << data << ": no parameter changed";
        EXPECT_EQ (processor.getUIData(), keptData) << data;
        // With no event to wait for, this only pumps for the fixed 60 ms and shows any stray one.
        EXPECT_TRUE (instance.takeEvents (0).empty()) << data;
    }
}

TEST_F (UIDataFixture, UserPresetsCarryOnlyTheMarkedEntriesAndHostStatesAll)
{
    processor.setUIDataEntry ("shared", { "for presets", true });
    processor.setUIDataEntry ("session", { "not for presets", false });

    // Entries come out sorted by key, not in the order they were set, and the mark itself is not
    // written: "session" is simply absent here and sits between the other two in the host state.
    EXPECT_EQ (velmora::toJSON (processor.createPreset ("user", false).data["uiData"]),
               R"({"kept":{"value":"old"},"shared":{"value":"for presets"}})");
    EXPECT_EQ (velmora::toJSON (processor.createPreset ("host", true).data["uiData"]),
               R"({"kept":{"value":"old"},"session":{"value":"not for presets"},"shared":{"value":"for presets"}})");

    // Through the host chunk: every entry comes back, none marked for presets any more.
    juce::MemoryBlock chunk;
    processor.getStateInformation (chunk);

    velmora::test::FakeViews otherViews;
    TestWebProcessor restored (otherViews.makeFactory());
    restored.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    EXPECT_EQ (restored.getUIData(), (velmora::UIDataMap { { "kept", { "old", false } },
                                                          { "session", { "not for presets", false } },
                                                          { "shared", { "for presets", false } } }));
    // With no entry marked after the restore, a user preset holds an empty object rather than
    // leaving the member out.
    EXPECT_EQ (velmora::toJSON (restored.createPreset ("user", false).data["uiData"]), "{}");
}

/** One block on a thread of its own, as a host's audio thread runs it. */
void renderOnAudioThread (TestWebProcessor& processor)
{
    // Joined at once, so the block is complete before the caller goes on, and the message loop
    // cannot run in the meantime because its thread is waiting here.
    std::thread ([&processor]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
    }).join();
}

TEST_F (UIDataFixture, ADeferredPresetAppliesItsPageDataOnTheMessageThreadAfterTheBlock)
{
    processor.prepareToPlay (48000.0, 64);
    // A block runs before the request, so the processor has already been rendering when the preset
    // arrives.
    renderOnAudioThread (processor);

    processor.requestPresetLoad (makePreset (R"({"uiData":{"a":{"value":"1"}}})", false), true);
    renderOnAudioThread (processor);

    // Checked without pumping in between: the block alone has set the gain, while the map still
    // holds the old entry.
    EXPECT_FLOAT_EQ (instance.getGain(), 0.9f) << "the parameters changed in the block";
    EXPECT_EQ (processor.getUIData(), keptData) << "the page data waits for the message thread";

    const velmora::UIDataMap expected { { "a", { "1", true } } };
    // Has to come before the map is compared, because it runs the message loop in which the page
    // data is applied.
    EXPECT_EQ (instance.takeEvents (1), expectedEvents (expected));
    EXPECT_EQ (processor.getUIData(), expected);
}

TEST_F (UIDataFixture, AHostStateAfterADeferredPresetKeepsItsOwnPageData)
{
    processor.prepareToPlay (48000.0, 64);
    renderOnAudioThread (processor);

    processor.requestPresetLoad (makePreset (R"({"uiData":{"a":{"value":"1"}}})", false), true);
    // Leaves the deferred preset half done: its gain of 0.9 is in place, its entry "a" still waits
    // for the message thread.
    renderOnAudioThread (processor);

    // A state restored on the message thread before it finished the deferred preset.
    processor.loadPreset (makePreset (R"({"uiData":{"b":{"value":"2"}}})", true, 0.1f));
    // Time for anything left of the deferred preset to arrive; applied late, it would put "a" in
    // place of "b".
    velmora::test::pumpMessages (100);

    const velmora::UIDataMap expected { { "b", { "2", false } } };
    EXPECT_EQ (processor.getUIData(), expected) << "the deferred preset was finished first";
    // The host state's own gain, not the 0.9 of the deferred preset.
    EXPECT_FLOAT_EQ (instance.getGain(), 0.1f);
}

} // namespace
