/*
 * Follows modulation changes from the matrix to the page. An edit changes the matrix at once, the
 * audio side's block() picks the change up, and the next tick() on the message thread sends the
 * page the new list. Most tests call these two steps by hand on a fake connection, which makes
 * each order of edit, block and tick repeatable. The last two tests use a real second thread and a
 * whole processor with its own timer.
 */
#include "webui/attachments/ModMatrixAttachment.h"

#include "support/FakeConnection.h"
#include "support/ScopedMallocCounter.h"
#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace
{
using velmora::ModMatrix;

using velmora::Value;
using velmora::test::FakeConnection;

// A connection that lets a test act at the moment an event is sent, as another thread could.
class HookedConnection : public FakeConnection
{
public:
    // The event is recorded first, then the hook is taken out before it runs. It therefore runs
    // once, and an event sent from inside it would not start it again.
    void eventCallback (const std::string& eventName, const std::vector<Value>& args) override
    {
        FakeConnection::eventCallback (eventName, args);

        if (auto hook = std::exchange (onNextEvent, {}))
            hook();
    }

    std::function<void()> onNextEvent;
};

//==============================================================================
// The attachment on a matrix with two sources and two targets. Nothing here pumps the message
// loop, so its timer never fires: the test plays both threads by hand.
class ModMatrixFixture : public ::testing::Test
{
protected:
    // "env" is registered with an empty name on purpose: the value answers are expected to show
    // its id instead.
    ModMatrixFixture()
    {
        matrix.registerSource ("lfo", "LFO", 3, true);
        matrix.registerSource ("env", "", 1, false);
        matrix.registerTarget ("param-gain", "gain");
        matrix.registerTarget ("param-pan", "pan");
        attachment.addBindings();
    }

    // Gives the answer as JSON, or the exception's text after "error: ", so one table column can
    // hold both outcomes.
    std::string answer (const std::string& name, Value args = Value::array())
    {
        try
        {
            return velmora::toJSON (connection.call (name, std::move (args)));
        }
        catch (const std::exception& e)
        {
            return std::string ("error: ") + e.what();
        }
    }

    // What the matrix holds now, whether or not the page has heard of it.
    std::string liveMatrix() const    { return velmora::toJSON (ModMatrixEntry::listToValue (matrix.getSerializedMatrix())); }

    /** The lists the page received in "window.ui.modMatrixUpdated", oldest first. */
    std::vector<std::string> sentLists() const
    {
        // An event without exactly one argument becomes a text that equals no list, so the
        // comparison in the test fails.
        std::vector<std::string> lists;

        for (const auto& event : connection.getEvents ("window.ui.modMatrixUpdated"))
            lists.push_back (event.args.size() == 1 ? velmora::toJSON (event.args[0]) : "wrong argument count");

        return lists;
    }

    // Stands for one audio block on the audio thread.
    void block()    { attachment.processCallback(); }
    // Stands for one firing of the timer on the message thread.
    void tick()     { attachment.deliverUpdates(); }

    void connect (const char* source, const char* target, float depth)
    {
        matrix.setConnection (source, target, { depth, 0.0f, 0.0f, false });
    }

    static std::string entries (std::initializer_list<ModMatrixEntry> list)    { return velmora::toJSON (ModMatrixEntry::listToValue (list)); }

    ModMatrix matrix;
    HookedConnection connection;
    // Declared last and so destroyed first, while the connection and the matrix it was given still
    // exist.
    velmora::ModMatrixAttachment attachment { &connection, matrix };
};

TEST_F (ModMatrixFixture, EditsReadTheirArgumentsByPosition)
{
    struct Case
    {
        const char* what;
        const char* function;
        Value args;
        std::string answer;
        std::string matrixAfter;
    };

    const auto none = entries ({});
    const auto existing = entries ({ { "env", "param-pan", 0.5f, 1.0f, 2.0f, false } });

    // Settings of the wrong kind fall back to 0, while the number 1 counts as true for the last
    // one. Ids that are unknown or no text answer null and change nothing. Too few arguments give
    // an error and also leave the matrix as it was.
    const std::vector<Case> cases {
        { "three arguments", "juce_updateModulation", { "lfo", "param-gain", 0.5 },
          "null", entries ({ { "lfo", "param-gain", 0.5f, 0.0f, 0.0f, false } }) },
        { "six arguments", "juce_updateModulation", { "lfo", "param-gain", 0.25, 10, 20.5, true },
          "null", entries ({ { "lfo", "param-gain", 0.25f, 10.0f, 20.5f, true } }) },
        { "settings of other kinds", "juce_updateModulation", { "lfo", "param-gain", "deep", nullptr, "long", 1 },
          "null", entries ({ { "lfo", "param-gain", 0.0f, 0.0f, 0.0f, true } }) },
        { "an unknown source", "juce_updateModulation", { "nope", "param-gain", 1 }, "null", none },
        { "an id that is no text", "juce_updateModulation", { 7, "param-gain", 1 }, "null", none },
        { "no depth", "juce_updateModulation", { "lfo", "param-gain" }, "error: Index out of range", none },
        { "removed", "juce_removeModulation", { "env", "param-pan" }, "null", none },
        { "removing a pair never connected", "juce_removeModulation", { "lfo", "param-pan" }, "null", existing },
        { "removing without a target", "juce_removeModulation", { "env" }, "error: Index out of range", existing },
    };

    for (const auto& c : cases)
    {
        // Each row starts from an empty matrix, and the removal rows then get one connection, so
        // no row depends on the one before.
        matrix.loadSerializedMatrix ({});

        if (std::string (c.function) == "juce_removeModulation")
            matrix.setConnection ("env", "param-pan", { 0.5f, 1.0f, 2.0f, false });

        EXPECT_EQ (answer (c.function, c.args), c.answer) << c.what;
        EXPECT_EQ (liveMatrix(), c.matrixAfter) << c.what;
    }
}

TEST_F (ModMatrixFixture, ThePageSeesConnectionsAfterABlockAndHearsOfChangesOncePerTick)
{
    const auto first = entries ({ { "lfo", "param-gain", 0.5f, 0.0f, 0.0f, false } });
    const auto two = entries ({ { "lfo", "param-gain", 0.75f, 0.0f, 0.0f, false }, { "env", "param-pan", 1.0f, 0.0f, 0.0f, false } });

    // Before the first block the page sees nothing, though the matrix holds a connection.
    connect ("lfo", "param-gain", 0.5f);
    // This tick has no block before it, so there is nothing to send yet.
    tick();
    EXPECT_EQ (answer ("juce_getModMatrix"), "[]");
    EXPECT_EQ (answer ("juce_getSourceValues"), "{}");
    EXPECT_EQ (answer ("juce_getTargetValues"), "{}");
    EXPECT_TRUE (sentLists().empty());

    block();
    tick();
    EXPECT_EQ (answer ("juce_getModMatrix"), first);
    EXPECT_EQ (sentLists(), std::vector<std::string> { first });

    // No change: blocks and ticks send nothing more.
    tick();
    block();
    tick();
    EXPECT_EQ (sentLists().size(), 1u);

    // Several changes between two ticks: one event with the newest list.
    connect ("lfo", "param-gain", 0.75f);
    // The edit above gave an existing pair a new depth and this one adds a pair, so the newest
    // list has two entries.
    connect ("env", "param-pan", 1.0f);
    block();
    block();
    tick();
    EXPECT_EQ (sentLists(), (std::vector<std::string> { first, two }));

    // A change after the tick's block waits for the next block, and is not lost.
    block();
    // The block above ran before this removal, so the tick below finds nothing new. The next block
    // picks the removal up and the tick after it sends the third list.
    matrix.removeConnection ("env", "param-pan");
    tick();
    EXPECT_EQ (sentLists().size(), 2u);
    block();
    tick();
    EXPECT_EQ (sentLists().back(), entries ({ { "lfo", "param-gain", 0.75f, 0.0f, 0.0f, false } }));
    EXPECT_EQ (sentLists().size(), 3u);

    // No audio: changes send nothing and the page keeps the last snapshot.
    connect ("env", "param-gain", 1.0f);
    // However many ticks pass, the new connection stays unseen without a block, and the page still
    // gets the single entry of depth 0.75.
    tick();
    tick();
    EXPECT_EQ (sentLists().size(), 3u);
    EXPECT_EQ (answer ("juce_getModMatrix"), entries ({ { "lfo", "param-gain", 0.75f, 0.0f, 0.0f, false } }));
}

TEST_F (ModMatrixFixture, AChangeMarkedWhileTheListIsBeingSentIsSentAtTheNextTick)
{
    connect ("lfo", "param-gain", 0.5f);
    block();

    // The audio thread marks the next change while the tick is still sending the first one.
    connection.onNextEvent = [this]
    {
        // Runs inside the tick, just after its event was recorded. A tick that cleared the change
        // mark after sending would wipe out this second change.
        connect ("env", "param-pan", 1.0f);
        block();
    };

    tick();
    // The change made by the hook must not be sent within the same tick, so there is one list here
    // and a second after the next tick.
    ASSERT_EQ (sentLists().size(), 1u);

    tick();
    EXPECT_EQ (sentLists().size(), 2u);
    EXPECT_EQ (sentLists().back(), liveMatrix());
}

TEST_F (ModMatrixFixture, TheAudioHookAllocatesNothing)
{
    // Anything set up on first use is done here, before counting begins. The matrix has no
    // connection yet, so no list is sent.
    block();
    tick();

    long newCalls = 0, mallocCalls = 0;

    for (int round = 0; round < 3; ++round)
    {
        // Edits come before the counters exist, so their own allocations are not counted. The
        // depths 0.1, 0.2 and 0.3 give every round a real change to pass on.
        connect ("lfo", "param-gain", 0.1f * static_cast<float> (round + 1));
        matrix.setSourceValue ("lfo", round, 0.5f);

        velmora::test::ScopedAllocationCounter newCounter;
        velmora::test::ScopedMallocCounter mallocCounter;

        // The first of the four blocks meets the change and the others find nothing new, so both
        // cases are measured.
        for (int i = 0; i < 4; ++i)
            block();

        // Releases count as well, since freeing memory is as unwelcome on the audio thread as
        // allocating it.
        newCalls += newCounter.getCount() + newCounter.getReleaseCount();
        mallocCalls += mallocCounter.getCount();
    }

    EXPECT_EQ (newCalls, 0);
    EXPECT_EQ (mallocCalls, 0);

    tick();
    // The three rounds had no tick between them, so their changes arrive as one list.
    EXPECT_EQ (sentLists().size(), 1u) << "the hook still passed the change on";
}

TEST_F (ModMatrixFixture, ValuesAnswerTheLastSnapshotWithActiveVoicesInAscendingOrder)
{
    matrix.setConnection ("lfo", "param-gain", { 1.0f, 0.0f, 0.0f, false });
    matrix.setGlobalSourceValue ("lfo", 0.25f);
    matrix.setSourceValue ("lfo", 12, 1.0f);
    // Voice 12 was set before voice 3, yet 3 must come first in the answer. Sorting the ids as
    // text would put "12" ahead of "3".
    matrix.setSourceValue ("lfo", 3, 0.5f);
    matrix.setGlobalSourceValue ("env", std::numeric_limits<float>::quiet_NaN());
    // With a depth of 1 the target takes the source's values unchanged: 0.25 globally, 0.5 for
    // voice 3 and 1.0 for voice 12.
    matrix.calculateTargetValues (64);

    block();
    tick();

    const auto sources = velmora::parseJSON (answer ("juce_getSourceValues"));
    const auto targets = velmora::parseJSON (answer ("juce_getTargetValues"));
    // Both entries must be there before they are looked up by id below.
    ASSERT_EQ (sources.size(), 2u);
    ASSERT_EQ (targets.size(), 2u);

    // The source swings around 0, but the connection is not bipolar: its depth is not halved.
    EXPECT_EQ (velmora::toJSON (sources["lfo"]), R"({"bipolar":true,"type":3,"name":"LFO","values":{"global":0.25,"3":0.5,"12":1.0}})");
    EXPECT_EQ (velmora::toJSON (sources["env"]), R"({"bipolar":false,"type":1,"name":"env","values":{"global":0.0}})")
        << "a value that is not finite is answered as 0";
    EXPECT_EQ (velmora::toJSON (targets["param-gain"]), R"({"name":"gain","values":{"global":0.25,"3":0.5,"12":1.0}})");
    // Nothing is connected to this target, so it has a global 0 and no voices.
    EXPECT_EQ (velmora::toJSON (targets["param-pan"]), R"({"name":"pan","values":{"global":0.0}})");

    // Without a block the page keeps what it had.
    matrix.setGlobalSourceValue ("lfo", 0.75f);
    // A tick alone does not renew the values: the page still reads 0.25 although the matrix was
    // given 0.75.
    tick();
    EXPECT_EQ (velmora::parseJSON (answer ("juce_getSourceValues"))["lfo"]["values"]["global"], 0.25);
    block();
    tick();
    EXPECT_EQ (velmora::parseJSON (answer ("juce_getSourceValues"))["lfo"]["values"]["global"], 0.75);
}

TEST_F (ModMatrixFixture, RecentVoicesReachThePageAtOnceOrAtTheNextTick)
{
    const auto sentVoices = [this]
    {
        std::vector<int> voices;

        for (const auto& event : connection.getEvents ("window.ui.onRecentVoiceUpdated"))
            voices.push_back (event.args.at (0).get<int>());

        return voices;
    };

    attachment.recentVoiceUpdated (5);
    EXPECT_EQ (sentVoices(), std::vector<int> { 5 }) << "on the message thread it is sent at once";

    // From another thread (the voices' code runs on the audio thread) only the newest of a burst,
    // at the next tick.
    std::thread ([this] { for (const auto voice : { 7, 8, 9 }) attachment.recentVoiceUpdated (voice); }).join();
    // The thread has been joined, so all three reports were made, but nothing is sent before a
    // tick.
    EXPECT_EQ (sentVoices(), std::vector<int> { 5 });
    tick();
    // The first tick has already taken voice 9, so this one must not send it again.
    tick();
    EXPECT_EQ (sentVoices(), (std::vector<int> { 5, 9 }));

    // A voice waiting from another thread is older than one reported now on the message thread.
    std::thread ([this] { attachment.recentVoiceUpdated (1); }).join();
    // Sends 2 at once and drops the waiting 1. Otherwise the tick would send 1 last and the page
    // would take the older voice for the newest.
    attachment.recentVoiceUpdated (2);
    tick();
    EXPECT_EQ (sentVoices(), (std::vector<int> { 5, 9, 2 }));
}

TEST_F (ModMatrixFixture, TheLastChangeReachesThePageWhileAudioRunsAlongside)
{
    std::atomic<bool> running { true };

    std::thread audio ([&]
    {
        while (running.load())
        {
            block();
            std::this_thread::yield();
        }
    });

    // Edits run over all four pairs, for example 6 connects "lfo" to "param-gain" and 7 "env" to
    // "param-pan". A tick at every seventh edit lets edits, blocks and ticks overlap in many ways.
    for (int i = 1; i <= 200; ++i)
    {
        connect (i % 2 == 0 ? "lfo" : "env", i % 3 == 0 ? "param-gain" : "param-pan", static_cast<float> (i));

        if (i % 7 == 0)
            tick();
    }

    running.store (false);
    // Joined before the last block, so that block() is not called from two threads at once.
    audio.join();

    // This block comes after the last edit, so after the tick the newest list sent must equal the
    // matrix, whatever the overlap before it was.
    block();
    tick();
    ASSERT_FALSE (sentLists().empty());
    EXPECT_EQ (sentLists().back(), liveMatrix());
}

//==============================================================================
TEST (ModMatrixAttachmentInAProcessor, ThePageSeesTheProcessorsTargetsAndConnectionsOnceAudioRuns)
{
    velmora::test::ScopedTestHome home;
    velmora::test::FakeViews views;
    velmora::test::TestWebProcessor processor (views.makeFactory());
    velmora::test::FakeView page;
    // Declared after the processor and the page, so the registration ends while both still exist.
    const auto registration = processor.getWebConnection().addWebView (page);

    processor.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    juce::MidiBuffer midi;

    processor.getModMatrix().registerSource ("lfo", "LFO", 0, false);
    // Through the processor's connection an answer arrives wrapped with a status, which is why the
    // targets below are read from "data".
    EXPECT_EQ (velmora::toJSON (page.call ("juce_updateModulation", { "lfo", "param-gain", 0.5 })), R"({"status":"ok","data":null})");
    processor.processBlock (buffer, midi);

    const auto updated = "window.ui.modMatrixUpdated(" + velmora::toJSON (ModMatrixEntry::listToValue ({ { "lfo", "param-gain", 0.5f, 0.0f, 0.0f, false } })) + ");";
    // The attachment's own timer sends the list here, and it needs the message loop that pumpUntil
    // runs.
    ASSERT_TRUE (velmora::test::pumpUntil ([&]
    {
        const auto calls = velmora::test::getEventCalls (page);
        return std::find (calls.begin(), calls.end(), updated) != calls.end();
    }));

    const auto targets = page.call ("juce_getTargetValues")["data"];
    // The source was never given a value, so the connection adds nothing and the target stays at
    // 0.
    EXPECT_EQ (velmora::toJSON (targets["param-gain"]), R"({"name":"gain","values":{"global":0.0}})");
    // The test registered no targets, so this one comes from the processor.
    EXPECT_TRUE (targets.contains ("param-bypass"));
}

} // namespace
