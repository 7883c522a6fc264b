/*
 * Drives a mapping manager through the steps a mapping takes from request to use, with one test
 * thread mostly standing in for both the message thread and the audio thread. A job enters through
 * loadMapping or reset, the loader prepares it (prepareRequests does at once what its timer would
 * do), processQueued makes it current for the engine, and processHandedBack updates the message
 * copy, tells listeners and releases replaced states. The order of these calls is what the tests
 * vary, so a changed order changes what is being checked. The last group of tests saves a loaded
 * mapping and reads the written audio and regions back.
 */
#include "sampler/MappingManager.h"

#include "sampler/SoundData.h"

#include "AudioFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace sampler2;

// Notes the name of a job and whether the call came on the message thread. Both vectors grow
// together, so equal indices belong to the same announcement.
struct Recorder : MappingManager::Listener
{
    void mappingChanged (const MappingLoadJob& job) override
    {
        names.push_back (job.name);
        onMessageThread.push_back (juce::MessageManager::getInstance()->isThisTheMessageThread());
    }

    std::vector<std::string> names;
    std::vector<bool> onMessageThread;
};

/** A point of a region in a file that may or may not exist. */
SoundPoint makePoint (int soundID, const juce::File& file, int length = 4800, bool reverse = false,
                      float startOffsetSeconds = 0.0f)
{
    SoundInfo info;
    info.file = file;
    // The region spans the whole given length, with the loop from a quarter to a half of it: 4800
    // gives a loop from 1200 to 2400. Integer division rounds down, so 4410 puts the loop start at
    // 1102.
    info.sourceEndSample = info.playbackEndSample = length;
    info.loopStartSample = length / 4;
    info.loopEndSample = length / 2;
    info.loopCrossfadeSamples = 100;
    info.reverse = reverse;
    info.startOffsetTimeSeconds = startOffsetSeconds;
    return SoundPoint (soundID, info);
}

// Wraps the points in one note group of one layer. Even an empty list of points gives a state with
// one layer, which is how it differs from the state that reset makes.
MappingState makeState (std::vector<SoundPoint> points, std::string name = "m")
{
    return MappingState ({ Layer ("layer", "#000000").withNoteGroups ({ LayerNoteGroup (std::move (points)) }) },
                         std::move (name));
}

MappingLoadJob makeJob (std::string name, MappingState state, bool synchronous)
{
    return MappingLoadJob (std::move (name), std::move (state), false, synchronous);
}

// Lists the IDs in visiting order, so a comparison checks the order of the points as well as their
// values.
std::vector<int> soundIDsOf (const MappingState& state)
{
    std::vector<int> ids;
    visitSoundPoints (state, [&] (const SoundPoint& p) { ids.push_back (p.soundID); });
    return ids;
}

// The members are destroyed in reverse order, so the recorder goes before the manager. The
// destructor body therefore removes the listener while both still exist. The settings are declared
// before the manager because it is built from them, and tests change them later to steer or
// observe it.
class MappingManagerTest : public ::testing::Test
{
protected:
    MappingManagerTest()
    {
        manager.addListener (&recorder);
    }

    ~MappingManagerTest() override
    {
        manager.removeListener (&recorder);
    }

    juce::File writeFile (const juce::String& name, int length, int channels = 1, double rate = 48000.0)
    {
        auto file = home.getFolder().getChildFile (name);
        // A failed write is reported but does not stop the test, because an EXPECT lets the
        // function go on and return the file.
        EXPECT_TRUE (sampler2::test::writeRamp (file, length, channels, rate));
        return file;
    }

    juce::File missing (int index) const
    {
        return home.getFolder().getChildFile ("missing" + juce::String (index) + ".wav");
    }

    velmora::test::ScopedTestHome home;
    PreloadSettings settings;
    MappingManager manager { settings };
    Recorder recorder;
};

//==============================================================================
TEST_F (MappingManagerTest, SoundIDsAreMadeUnique)
{
    // A duplicate gets one more than the highest ID met so far, not the highest in the whole
    // mapping. With 1, 1, 2 the second 1 becomes 2 although a 2 still follows, and that one then
    // becomes 3. nextSoundID ends one above the highest ID, and at 1 when there are no points.
    struct Case { std::vector<int> ids, expected; int nextSoundID; };

    const Case cases[] = {
        { { 5, 3, 5 }, { 5, 3, 6 }, 7 },
        { { 1, 1, 2 }, { 1, 2, 3 }, 4 },   // the reassigned 2 pushes the later 2 on
        { { 0, 0 },    { 0, 1 },    2 },
        { {},          {},          1 },
    };

    for (const auto& c : cases)
    {
        std::vector<SoundPoint> points;

        for (size_t i = 0; i < c.ids.size(); ++i)
            points.push_back (makePoint (c.ids[i], missing (static_cast<int> (i))));

        // Calling prepareState directly skips the queue, so the returned state can be checked
        // without a block or a tick.
        const auto state = manager.getLoader().prepareState (makeJob ("", makeState (points), false), false);
        EXPECT_EQ (soundIDsOf (state), c.expected);
        EXPECT_EQ (state.nextSoundID, c.nextSoundID);

        // The files do not exist, yet a prepared point still has a data object; a null pointer
        // would mean that the linking step was left out.
        visitSoundPoints (state, [] (const SoundPoint& p) { EXPECT_NE (p.soundData, nullptr); });
    }
}

TEST_F (MappingManagerTest, RepitchLimitFollowsSizeReverseAndStartOffset)
{
    // The rows change one condition at a time. Without a reversed point the limit stays 36 even
    // with 171 points, and 50 points keep 36 where 51 with a reversed one drop to 14. The further
    // drop to 8 separates a start offset of 3.5 from one of 3.0, so 3.0 itself still gives 14.
    struct Case { int points; bool oneReversed; float maxStartOffset; float limit; };

    const Case cases[] = {
        { 171, true,  3.0f, 14.0f },
        { 171, true,  3.5f, 8.0f },
        { 171, false, 3.5f, 36.0f },
        { 51,  true,  0.0f, 14.0f },
        { 50,  true,  3.5f, 36.0f },
        { 0,   false, 0.0f, 36.0f },
    };

    for (const auto& c : cases)
    {
        std::vector<SoundPoint> points;

        // The reversed point comes first and the large offset last, so looking at a single point
        // is not enough to find the right limit. With no points the loop does not run and the
        // index of the last one is never used.
        for (int i = 0; i < c.points; ++i)
            points.push_back (makePoint (i + 1, missing (i), 4800, c.oneReversed && i == 0,
                                         i == c.points - 1 ? c.maxStartOffset : 0.0f));

        // No row expects -1, so a limit left over from the previous row cannot make this one pass.
        settings.maxRepitch = -1.0f;
        manager.getLoader().prepareState (makeJob ("", makeState (points), false), true);
        EXPECT_EQ (settings.maxRepitch.load(), c.limit) << c.points << " points";
    }
}

TEST_F (MappingManagerTest, RepitchLimitIsSetBeforeAnyDataLoads)
{
    const auto file = writeFile ("tone.wav", 48000);
    std::vector<SoundPoint> points;

    // 51 points with one reversed are just enough for the limit of 14. The lengths fall from 40000
    // to 35000 in steps of 100, so the points describe different regions of the same file.
    for (int i = 0; i < 51; ++i)
        points.push_back (makePoint (i + 1, file, 40000 - i * 100, i == 0, 0.05f));

    // Starts from the widest limit. Data created before the new limit was stored would report 36
    // instead of 14 below.
    settings.maxRepitch = 36.0f;
    manager.loadMapping (makeJob ("big", makeState (points), true));

    ASSERT_EQ (settings.maxRepitch.load(), 14.0f);
    manager.processHandedBack();

    visitSoundPoints (manager.getState (false), [] (const SoundPoint& p)
    {
        // A failed ASSERT inside the lambda leaves just this call, which is enough to avoid
        // reading through a null pointer in the next two lines.
        ASSERT_NE (p.soundData, nullptr);
        EXPECT_TRUE (p.soundData->isLoaded());
        EXPECT_EQ (p.soundData->getMaxRepitch(), 14.0f);
    });
}

//==============================================================================
TEST_F (MappingManagerTest, TwoQueuedJobsBecomeCurrentInOneBlock)
{
    const auto file = writeFile ("a.wav", 4800);
    manager.loadMapping (makeJob ("first", makeState ({ makePoint (1, file) }, "A"), false));
    manager.loadMapping (makeJob ("second", makeState ({ makePoint (1, file), makePoint (2, file) }, "B"), false));
    // Prepares both waiting jobs in one go. The loader already counts the second as current here,
    // while the engine and the message copy still have their old states.
    manager.getLoader().prepareRequests();

    EXPECT_EQ (manager.getLoader().getCurrentJob().name, "second");
    EXPECT_TRUE (recorder.names.empty()) << "announced before the engine took it";

    std::vector<std::string> adopted;
    // The count and the callback cover both jobs, although the engine ends on the last. A caller
    // that reacts to jobs therefore sees the one in between as well.
    EXPECT_EQ (manager.processQueued ([&] (const MappingLoadJob& job) { adopted.push_back (job.name); }), 2);
    EXPECT_EQ (adopted, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ (manager.getAudioThreadState().getName(), "B");
    EXPECT_EQ (manager.getState (false).getName(), "init") << "the message copy follows at the next tick";

    // Asynchronous jobs are announced only after a block took them and the tick collected them, in
    // the order they were loaded.
    manager.processHandedBack();
    EXPECT_EQ (recorder.names, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ (recorder.onMessageThread, (std::vector<bool> { true, true }));
    EXPECT_EQ (manager.getState (false).getName(), "B");
    EXPECT_EQ (manager.getCurrentJob().name, "second");
}

TEST_F (MappingManagerTest, SynchronousLoadIsLoadedAndAnnouncedBeforeReturning)
{
    const auto file = writeFile ("a.wav", 9600, 2);
    // Two regions of different length share one stereo file, so the synchronous path has more than
    // one piece of data to finish before it returns.
    manager.loadMapping (makeJob ("sync", makeState ({ makePoint (1, file), makePoint (2, file, 2400) }, "S"), true));

    // Unlike a queued job, this one is announced inside loadMapping, before a block or a tick has
    // run.
    EXPECT_EQ (recorder.names, (std::vector<std::string> { "sync" }));
    EXPECT_EQ (manager.getState (false).getName(), "init") << "until the next tick";

    // Without any audio block the message copy still catches up.
    manager.processHandedBack();
    const auto state = manager.getState (false);
    EXPECT_EQ (state.getName(), "S");
    visitSoundPoints (state, [] (const SoundPoint& p) { EXPECT_TRUE (p.soundData->isLoaded()); });

    // The state still waits for the engine after the message copy took it, so the first block
    // finds exactly one.
    EXPECT_EQ (manager.processQueued(), 1);
    EXPECT_EQ (manager.getAudioThreadState().getName(), "S");
    manager.processHandedBack();
    EXPECT_EQ (recorder.names.size(), 1u) << "announced once";
}

// Whether the older request was prepared before the newer one or still waited for the loader's
// timer (a page load followed at once by a reset), the engine ends on the newer.
TEST_F (MappingManagerTest, NewerSynchronousLoadOrResetIsNotOvertakenByAnOlderQueuedOne)
{
    // queuedForAudio is the number of states the next block takes. An older job that was already
    // prepared has been sent, so the engine passes through it and takes 2. One still waiting is
    // dropped by the newer request, which leaves 1.
    struct Case { bool preparedFirst; bool reset; int queuedForAudio; };
    const Case cases[] = {
        { true,  false, 2 },
        { false, false, 1 },
        { true,  true,  2 },
        { false, true,  1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.preparedFirst ? "prepared" : "waiting") + (c.reset ? ", reset" : ", sync load"));
        // The rows share one manager. A reset, a block and a tick flush what the previous row
        // left, and clearing the names removes the announcement of that reset.
        manager.reset();
        manager.processQueued();
        manager.processHandedBack();
        recorder.names.clear();

        manager.loadMapping (makeJob ("queued", makeState ({}, "Q"), false));

        if (c.preparedFirst)
            manager.getLoader().prepareRequests();

        if (c.reset)
            manager.reset();
        else
            manager.loadMapping (makeJob ("sync", makeState ({}, "S"), true));

        // Gives an older request that was still waiting its chance to be prepared late. If it had
        // not been dropped, it would now land behind the newer one and win.
        manager.getLoader().prepareRequests();
        EXPECT_FALSE (manager.hasJobsInFlight());
        manager.processHandedBack();

        const std::string name = c.reset ? "" : "S";
        EXPECT_EQ (manager.processQueued(), c.queuedForAudio);
        EXPECT_EQ (manager.getAudioThreadState().getName(), name);
        manager.processHandedBack();

        EXPECT_EQ (manager.getState (false).getName(), name);
        // The overtaken job is not announced even in the rows where a block did take its state. In
        // TwoQueuedJobsBecomeCurrentInOneBlock, by contrast, both asynchronous jobs are.
        EXPECT_EQ (recorder.names, (std::vector<std::string> { c.reset ? "" : "sync" }));
    }
}

TEST_F (MappingManagerTest, ResetMakesAnEmptyStateCurrent)
{
    manager.loadMapping (makeJob ("sync", makeState ({ makePoint (1, missing (0)) }, "S"), true));
    manager.reset();
    manager.processQueued();
    manager.processHandedBack();

    // The loaded state had one layer, so zero layers on both sides shows that the reset arrived
    // rather than the old state being kept.
    EXPECT_EQ (manager.getAudioThreadState().getNumLayers(), 0);
    EXPECT_EQ (manager.getState (false).getNumLayers(), 0);
    EXPECT_EQ (manager.getState (false).getName(), "");
    // A reset is announced like a load, as a job with an empty name.
    EXPECT_EQ (recorder.names, (std::vector<std::string> { "sync", "" }));
}

TEST_F (MappingManagerTest, SoundPointLookUpUsesTheMessageCopy)
{
    manager.loadMapping (makeJob ("", makeState ({ makePoint (4, missing (0)), makePoint (9, missing (1)) }), true));
    // The job is loaded, but the look-up reads the message copy, which does not change before the
    // tick.
    EXPECT_FALSE (manager.getSoundPoint (9).has_value());

    manager.processHandedBack();
    const auto found = manager.getSoundPoint (9);
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->getSoundInfo().file, missing (1));
    EXPECT_NE (found->soundData, nullptr);
    EXPECT_FALSE (manager.getSoundPoint (5).has_value());
}

TEST_F (MappingManagerTest, UnlinkDropsEveryDataLink)
{
    // A prepared point has a data object even when its file does not exist, so the null pointers
    // checked next come from unlinkSounds.
    const auto linked = manager.getLoader().prepareState (makeJob ("", makeState ({ makePoint (1, missing (0)) }), false), false);
    visitSoundPoints (MappingManager::unlinkSounds (linked), [] (const SoundPoint& p) { EXPECT_EQ (p.soundData, nullptr); });
}

//==============================================================================
TEST_F (MappingManagerTest, AudioThreadNeverFreesOrAllocates)
{
    // The long names here and in the next job exceed what a string keeps inside itself. Copying
    // one in the block would allocate and show up in the counter.
    manager.loadMapping (makeJob ("a", makeState ({ makePoint (1, missing (0)) }, "a state with a long name"), true));
    manager.processHandedBack();
    manager.processQueued();
    manager.processHandedBack();

    // A weak pointer watches the layers without keeping them alive, so it expires exactly when the
    // last state that shares them is gone.
    const std::weak_ptr<const std::vector<Layer>> first = manager.getAudioThreadState().layers;

    // Now only the audio thread holds the first state: the message copy moved on.
    manager.loadMapping (makeJob ("a job whose name is longer than any short string", makeState ({}, "B"), true));
    manager.processHandedBack();

    {
        // Counts just the block: both the load before it and the tick after it may allocate and
        // free.
        velmora::test::ScopedAllocationCounter counter;
        EXPECT_EQ (manager.processQueued(), 1);
        EXPECT_EQ (counter.getCount(), 0);
        EXPECT_EQ (counter.getReleaseCount(), 0);
    }

    // The block has replaced the state but not destroyed it. It waits on the way back until the
    // tick releases it.
    EXPECT_FALSE (first.expired());
    manager.processHandedBack();
    EXPECT_TRUE (first.expired()) << "released on the message thread once handed back";
}

TEST_F (MappingManagerTest, PinnedStatesLiveUntilTheAudioThreadLetsGo)
{
    // The second argument turns pinning on: a replaced state is then kept until the reported
    // oldest generation has moved past it, not just until it is handed back.
    MappingManager pinning (settings, true);
    pinning.loadMapping (makeJob ("", makeState ({}, "A"), true));
    pinning.processQueued();
    pinning.processHandedBack();

    const std::weak_ptr<const std::vector<Layer>> first = pinning.getAudioThreadState().layers;
    // Taken while the first state is current, so it is the generation a voice started now would
    // hold on to.
    const auto firstGeneration = pinning.getAudioGeneration();

    pinning.loadMapping (makeJob ("", makeState ({}, "B"), true));
    pinning.processQueued();
    pinning.processHandedBack();
    EXPECT_FALSE (first.expired()) << "a voice may still play the first state";

    // Reporting the first generation as still in use must not release it, even though a newer
    // state is current.
    pinning.setOldestGenerationInUse (firstGeneration);
    pinning.processHandedBack();
    EXPECT_FALSE (first.expired());

    // Nothing older than the current state is in use any more, but the release itself still
    // happens in the tick that follows.
    pinning.setOldestGenerationInUse (pinning.getAudioGeneration());
    pinning.processHandedBack();
    EXPECT_TRUE (first.expired());
}

// Blocks run but the message thread does not tick (a long save holds it): the engine takes states
// only while it can hand the ones it replaces back, so nothing is freed on its thread.
TEST_F (MappingManagerTest, AdoptionWaitsWhileTheWayBackIsFull)
{
    // Four times the capacity is more than the way back can hold, so adoption has to stop before
    // the loop ends.
    const auto total = static_cast<int> (MappingManager::queueCapacity) * 4;
    int adopted = 0;

    for (int i = 0; i < total; ++i)
    {
        manager.loadMapping (makeJob (std::to_string (i), makeState ({}, std::to_string (i)), false));
        manager.getLoader().prepareRequests();
        adopted += manager.processQueued();
    }

    EXPECT_GE (adopted, static_cast<int> (MappingManager::queueCapacity));
    EXPECT_LT (adopted, total);
    // Newer states are still waiting here, so 0 means that the block declined them and not that
    // there was nothing to take.
    EXPECT_EQ (manager.processQueued(), 0) << "taken with no way back";

    // A tick makes room and the next block uses it, so alternating the two drains the backlog down
    // to the newest state.
    for (int block = 0; block < 10; ++block)
    {
        manager.processHandedBack();
        manager.processQueued();
    }

    manager.processHandedBack();
    EXPECT_EQ (manager.getAudioThreadState().getName(), std::to_string (total - 1));
    EXPECT_EQ (recorder.names.back(), std::to_string (total - 1));
    EXPECT_EQ (manager.getState (false).getName(), std::to_string (total - 1));
}

// Without blocks (no audio device, a suspended plug-in) every state sent would wait with its
// sound data; only a few do, and the newest still becomes current once blocks run.
TEST_F (MappingManagerTest, WithoutBlocksOnlyAFewStatesWaitForTheEngine)
{
    const int total = 40;

    for (int i = 0; i < total; ++i)
    {
        // Mixes both kinds of load, because synchronous and queued jobs must respect the same
        // limit. The point in each state names a different file, so the size of the pool shows how
        // many states are still held.
        const bool synchronous = i % 3 == 0;
        manager.loadMapping (makeJob (std::to_string (i), makeState ({ makePoint (1, missing (i)) }, std::to_string (i)), synchronous));
        manager.getLoader().prepareRequests();

        if (i % 5 == 0)
            manager.processHandedBack();
    }

    // Waits for the pool's loader first, since work in progress could still hold data and inflate
    // the count.
    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return manager.getPool().getLoader().isIdle(); }, 5000));
    // Drops the entries nobody holds, so what remains belongs to states that are still alive.
    manager.getPool().purgeUnused();
    EXPECT_LE (manager.getPool().size(), MappingManager::maxUntakenStates + 2) << "held by states no block took";

    for (int block = 0; block < 4; ++block)
    {
        manager.processQueued();
        manager.processHandedBack();
    }

    EXPECT_EQ (manager.getAudioThreadState().getName(), std::to_string (total - 1));
    EXPECT_EQ (manager.getState (false).getName(), std::to_string (total - 1));
    EXPECT_EQ (recorder.names.back(), std::to_string (total - 1));
}

//==============================================================================
TEST (MappingManagerHandOver, StatesCrossWhileBlocksRun)
{
    velmora::test::ScopedTestHome home;
    PreloadSettings settings;
    // Pinning is needed here: the audio thread walks the layers of its state while this thread
    // releases older ones.
    MappingManager manager (settings, true);

    std::atomic<bool> running { true };
    std::atomic<int> lastAdopted { -1 };

    std::thread audio ([&]
    {
        while (running)
        {
            // A state the engine had no time for may be replaced before it is taken: only the last
            // one is certain to arrive.
            manager.processQueued ([&] (const MappingLoadJob& job) { lastAdopted = std::stoi (job.name); });
            // Reads the state by reference and through all its points, so a state released too
            // early would be touched here.
            const auto& state = manager.getAudioThreadState();
            visitSoundPoints (state, [] (const SoundPoint& p) { (void) p.soundID; });
            // Reported after the visit, when the thread has finished with the state. From then on
            // the message side may release older generations.
            manager.setOldestGenerationInUse (manager.getAudioGeneration());
            std::this_thread::yield();
        }
    });

    const auto file = home.getFolder().getChildFile ("missing.wav");
    const int loads = 200;

    for (int i = 0; i < loads; ++i)
    {
        auto state = makeState ({ makePoint (i, file) }, std::to_string (i));
        manager.loadMapping (makeJob (std::to_string (i), std::move (state), i % 3 == 0));
        manager.getLoader().prepareRequests();
        manager.processHandedBack();
    }

    // Waits for job 199, the one that must arrive. The ticks inside the loop matter: with the way
    // back full the audio thread would take nothing more and the wait would not end.
    while (lastAdopted < loads - 1)
    {
        manager.processHandedBack();
        std::this_thread::yield();
    }

    running = false;
    // The thread uses local variables by reference, so it has to finish before they go. The tick
    // after it collects whatever the last blocks handed back.
    audio.join();
    manager.processHandedBack();

    EXPECT_EQ (manager.getState (false).getName(), std::to_string (loads - 1));
}

//==============================================================================
class MappingSaveTest : public MappingManagerTest
{
protected:
    // Returns an empty buffer if the file cannot be opened as WAV, leaving sampleRate and
    // bitsPerSample as they were. The raw stream pointer passes to the reader, and the true
    // argument has the stream deleted if opening fails.
    juce::AudioBuffer<float> readAll (const juce::File& file)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));

        if (reader == nullptr)
            return {};

        sampleRate = reader->sampleRate;
        bitsPerSample = static_cast<int> (reader->bitsPerSample);
        juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
        reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
        return buffer;
    }

    // The FileBackedMapping given to saveToFile in these tests holds an empty state, so the
    // regions to save must come from the manager. The tick brings its message copy up to date
    // first.
    void loadForSaving (std::vector<SoundPoint> points)
    {
        manager.loadMapping (makeJob ("", makeState (std::move (points), "saved"), true));
        manager.processHandedBack();
    }

    double sampleRate = 0.0;
    int bitsPerSample = 0;
};

TEST_F (MappingSaveTest, WithoutAudioWritesTheStoredJSON)
{
    const auto target = home.getFolder().getChildFile ("plain.sm2");
    const velmora::Value json { { "name", "x" }, { "layers", velmora::Value::array() } };
    // The state passed along is named "init" while the JSON says "x". The exact text comparison
    // below shows that the JSON is written and the state is not turned into JSON again.
    manager.saveToFile (FileBackedMapping (target, MappingState(), json), false, 2, {}, {});

    EXPECT_EQ (target.loadFileAsString().toStdString(), velmora::toJSON (json));
}

TEST_F (MappingSaveTest, WithAudioCopiesResamplesAndRepointsEveryRegion)
{
    const auto at48 = writeFile ("at48.wav", 4800, 2);
    const auto at44 = writeFile ("at44.wav", 4410, 1, 44100.0);

    // The playback range keeps 2000 of the 4800 samples, with the loop inside it, so both cutting
    // and moving the loop points can be seen in the result.
    auto copied = makePoint (1, at48, 4800);
    auto info = copied.getSoundInfo();
    info.playbackStartSample = 1000;
    info.playbackEndSample = 3000;
    info.loopStartSample = 1500;
    info.loopEndSample = 2500;
    copied = copied.withSoundInfo (info);

    loadForSaving ({ copied, makePoint (2, at44, 4410) });

    // The test does not create the folder "out", so saving has to.
    const auto target = home.getFolder().getChildFile ("out/saved.sm2");
    std::vector<std::string> messages;
    manager.saveToFile (FileBackedMapping (target, MappingState(), {}), true, 8,
                        [&] (float, std::string m) { messages.push_back (m); }, {});

    // One message per region while it is gathered, then one for writing the layer's file.
    EXPECT_EQ (messages, (std::vector<std::string> { "saving: layer", "saving: layer", "writing: layer" }));

    const auto audio = readAll (target.withFileExtension (".wav"));
    EXPECT_EQ (sampleRate, 48000.0);
    EXPECT_EQ (bitsPerSample, 24);
    ASSERT_EQ (audio.getNumChannels(), 2);
    // The first region gives its 2000 played samples. The second has 4410 samples at 44.1 kHz, or
    // 0.1 seconds, which become 4800 at 48 kHz. One stereo source makes the whole file stereo.
    ASSERT_EQ (audio.getNumSamples(), 2000 + 4800);

    for (int i = 0; i < 2000; i += 97)
    {
        // The 48 kHz region is copied without resampling, so output sample i must equal source
        // sample 1000 + i.
        EXPECT_FLOAT_EQ (audio.getSample (0, i), sampler2::test::rampValue (1000 + i, 0));
        EXPECT_FLOAT_EQ (audio.getSample (1, i), sampler2::test::rampValue (1000 + i, 1));
    }

    // The 44.1 kHz ramp rises by 1/8192 per source sample: by 44100/48000 of that per output sample.
    const auto slope = audio.getSample (0, 2000 + 2400) - audio.getSample (0, 2000 + 1200);
    // The two samples are 1200 apart, which is 1102.5 source samples, so the rise is about 0.1346.
    // Taking a difference cancels a constant delay of the resampler.
    EXPECT_NEAR (slope, 1200.0f * 44100.0f / 48000.0f / 8192.0f, 1.0e-4f);

    std::string error;
    const auto saved = FileBackedMapping::load (target, &error);
    ASSERT_TRUE (saved.has_value()) << error;

    std::vector<SoundInfo> regions;
    visitSoundPoints (saved->getState(), [&] (const SoundPoint& p) { regions.push_back (p.getSoundInfo()); });
    ASSERT_EQ (regions.size(), 2u);

    EXPECT_EQ (regions[0].file, target.withFileExtension (".wav"));
    // The region now starts at the beginning of the new file, so its positions drop by the 1000
    // samples cut off: the loop from 1500 to 2500 becomes 500 to 1500.
    EXPECT_EQ (regions[0].playbackStartSample, 0);
    EXPECT_EQ (regions[0].playbackEndSample, 2000);
    EXPECT_EQ (regions[0].loopStartSample, 500);
    EXPECT_EQ (regions[0].loopEndSample, 1500);

    EXPECT_EQ (regions[1].playbackStartSample, 2000);
    EXPECT_EQ (regions[1].playbackEndSample, 6800);
    // Scales first and then adds the 2000 samples in front. The loop start 1102 becomes 1199 and
    // lands at 3199; the end 2205 becomes 2400 and lands at 4400.
    const auto scaled = [] (int position) { return 2000 + static_cast<int> (std::lround (position * 48000.0 / 44100.0)); };
    EXPECT_EQ (regions[1].loopStartSample, scaled (4410 / 4)) << "loop points scale with the resampled sound";
    EXPECT_EQ (regions[1].loopEndSample, scaled (4410 / 2));
}

TEST_F (MappingSaveTest, SavingOverTheAudioItReadsKeepsThatAudio)
{
    // The audio of same.sm2 goes to same.wav, which is also the source being read. Emptying that
    // file before reading it would lose the sound.
    const auto target = home.getFolder().getChildFile ("same.sm2");
    const auto source = writeFile ("same.wav", 4800);
    loadForSaving ({ makePoint (1, source, 4800) });

    manager.saveToFile (FileBackedMapping (target, MappingState(), {}), true, 2, {}, {});

    const auto audio = readAll (source);
    ASSERT_EQ (audio.getNumSamples(), 4800);

    for (int i = 0; i < 4800; i += 101)
        EXPECT_FLOAT_EQ (audio.getSample (0, i), sampler2::test::rampValue (i, 0));
}

TEST_F (MappingSaveTest, CancellingWritesNoMapping)
{
    const auto target = home.getFolder().getChildFile ("cancelled.sm2");
    loadForSaving ({ makePoint (1, writeFile ("a.wav", 4800), 4800) });

    // The callback asks for cancellation from its first call. The check looks at the mapping file
    // alone, not at audio next to it.
    manager.saveToFile (FileBackedMapping (target, MappingState(), {}), true, 2, {}, [] { return true; });
    EXPECT_FALSE (target.exists());
}

} // namespace
