/*
 * Checks how sample data is shared, loaded and released by a pool and its loader. A test asks the
 * pool for the data of a sound point, pushes it to the loader, and a listener on the pool records
 * where and how often loads finished. The loader works either inside push() on the calling thread
 * or on its own thread, and the tests cover both. Ownership is the common thread: shared pointers
 * held by a test keep data alive, while the pool and the queue must let go of data that nobody
 * else uses.
 */
#include "sampler/SoundDataPool.h"

#include "AudioFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace
{
using namespace sampler2;

// Called on whichever thread did the load, so the lists are guarded by the lock. The count is
// atomic and raised last: a test that polls it without the lock and sees 1 knows the first entries
// are already in place.
struct LoadRecorder : SoundDataPool::Listener
{
    void soundDataLoaded (SoundData&) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        // JUCE returns null for threads it did not start itself, such as the one running the test;
        // those are recorded with an empty name.
        auto* thread = juce::Thread::getCurrentThread();
        threadNames.add (thread != nullptr ? thread->getThreadName() : juce::String());
        threadIDs.push_back (std::this_thread::get_id());
        ++count;
    }

    std::mutex lock;
    juce::StringArray threadNames;
    std::vector<std::thread::id> threadIDs;
    std::atomic<int> count { 0 };
};

class SoundDataPoolTest : public ::testing::Test
{
protected:
    SoundDataPoolTest()
    {
        file = home.getFolder().getChildFile ("a.wav");
        otherFile = home.getFolder().getChildFile ("b.wav");
        // EXPECT rather than ASSERT, since the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE (sampler2::test::writeRamp (file, 20000));
        EXPECT_TRUE (sampler2::test::writeRamp (otherFile, 20000));
        settings.preloadSize = 1000;
    }

    SoundPoint makePoint (int soundID = 1) const
    {
        SoundInfo info;
        info.file = file;
        info.sourceEndSample = 20000;
        info.playbackStartSample = 100;
        info.playbackEndSample = 20000;
        info.startOffsetTimeSeconds = 0.01f;
        return SoundPoint (soundID, info.withValidRanges());
    }

    // Declared first, so it is built before the constructor body asks it for a folder.
    velmora::test::ScopedTestHome home;
    juce::File file, otherFile;
    PreloadSettings settings;
};

//==============================================================================
TEST_F (SoundDataPoolTest, EqualRegionsShareOneData)
{
    SoundDataPool pool (settings);
    const auto base = makePoint();
    const auto shared = pool.getSoundData (base, false, false);

    struct Case { const char* what; std::function<void (SoundPoint&, SoundInfo&)> change; bool shares; };

    // The rows show what makes up the sharing key: sound ID, file, playback start, playback
    // offset, start offset, direction and loop mode. Playback end, loop start and the point's note
    // are left out, so points that differ in those alone receive the same object.
    const std::vector<Case> cases {
        { "same region",           [] (SoundPoint&, SoundInfo&) {},                                      true },
        { "other playback end",    [] (SoundPoint&, SoundInfo& i) { i.playbackEndSample = 15000; },     true },
        { "other loop",            [] (SoundPoint&, SoundInfo& i) { i.loopStartSample = 5000; },        true },
        { "other point note",      [] (SoundPoint& p, SoundInfo&) { p.pointMidiNote = 70; },            true },
        { "other sound ID",        [] (SoundPoint& p, SoundInfo&) { p.soundID = 2; },                   false },
        { "other file",            [this] (SoundPoint&, SoundInfo& i) { i.file = otherFile; },          false },
        { "other playback start",  [] (SoundPoint&, SoundInfo& i) { i.playbackStartSample = 200; },     false },
        { "other playback offset", [] (SoundPoint&, SoundInfo& i) { i.playbackOffset = 300; },          false },
        { "other start offset",    [] (SoundPoint&, SoundInfo& i) { i.startOffsetTimeSeconds = 0.02f; }, false },
        { "reversed",              [] (SoundPoint&, SoundInfo& i) { i.reverse = true; },                false },
        { "other loop mode",       [] (SoundPoint&, SoundInfo& i) { i.loopMode = 1; },                  false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto point = base;
        auto info = base.getSoundInfo();
        c.change (point, info);
        const auto data = pool.getSoundData (point.withSoundInfo (info), false, false);
        EXPECT_EQ (data == shared, c.shares);
    }

    // The second argument asks for fresh data even though the key is already held. The next lookup
    // must still find the first object, or later points would stop sharing with earlier ones.
    const auto forced = pool.getSoundData (base, true, false);
    EXPECT_NE (forced, shared);
    EXPECT_EQ (pool.getSoundData (base, false, false), shared) << "a forced entry replaces nothing";
    EXPECT_EQ (pool.findSoundID (shared.get()), 1);
    EXPECT_FALSE (pool.findSoundID (nullptr).has_value());
}

TEST_F (SoundDataPoolTest, UnusedDataIsPurgedByTheTimer)
{
    SoundDataPool pool (settings);
    auto kept = pool.getSoundData (makePoint (1), false, false);
    auto dropped = pool.getSoundData (makePoint (2), false, false);
    // A weak pointer observes the data without keeping it alive, so its expiry proves that the
    // pool gave up its own reference too.
    const std::weak_ptr<SoundData> watch = dropped;
    ASSERT_EQ (pool.size(), 2u);

    dropped.reset();
    // Releasing the last outside reference does not shrink the pool at once; the purge comes from
    // a timer, so the test has to wait for it. The other entry stays because this test still holds
    // it.
    EXPECT_TRUE (velmora::test::pumpUntil ([&] { return pool.size() == 1; }));
    EXPECT_TRUE (watch.expired());
    EXPECT_EQ (pool.findSoundID (kept.get()), 1);
}

TEST_F (SoundDataPoolTest, SynchronousLoadsRunOnTheCallersThread)
{
    SoundDataPool pool (settings);
    LoadRecorder recorder;
    pool.addListener (&recorder);
    // Must come before the push: the checks below read the result straight away, without waiting.
    pool.getLoader().setAsynchronous (false);

    const auto data = pool.getSoundData (makePoint(), false, true);
    pool.getLoader().push (data);

    EXPECT_TRUE (data->isLoaded());
    ASSERT_EQ (recorder.count.load(), 1);
    EXPECT_EQ (recorder.threadIDs.front(), std::this_thread::get_id());

    // Loaded data is not loaded again; a reload of everything is.
    pool.getLoader().push (data);
    EXPECT_EQ (recorder.count.load(), 1);
    // One entry is held, so reloading adds exactly one call and takes the count from 1 to 2.
    pool.reloadAll();
    EXPECT_EQ (recorder.count.load(), 2);
    EXPECT_TRUE (data->isLoaded());
    pool.removeListener (&recorder);
}

TEST_F (SoundDataPoolTest, AsynchronousLoadsRunOnTheLoadThread)
{
    SoundDataPool pool (settings);
    LoadRecorder recorder;
    pool.addListener (&recorder);

    const auto data = pool.getSoundData (makePoint(), false, true);
    pool.getLoader().push (data);

    ASSERT_TRUE (velmora::test::pumpUntil ([&] { return recorder.count.load() == 1; }));
    EXPECT_TRUE (data->isLoaded());

    // The recorder is declared after the pool and is therefore destroyed first; it has to be
    // unregistered while it still exists.
    pool.removeListener (&recorder);

    const std::lock_guard<std::mutex> guard (recorder.lock);
    EXPECT_NE (recorder.threadIDs.front(), std::this_thread::get_id());
    EXPECT_EQ (recorder.threadNames[0], juce::String (SoundDataLoader::threadName));
}

TEST_F (SoundDataPoolTest, DroppedDataIsSkippedByTheLoader)
{
    SoundDataPool pool (settings);
    LoadRecorder recorder;
    pool.addListener (&recorder);
    const auto shared = pool.getSoundData (makePoint(), false, true); // keeps the key's entry
    pool.getLoader().stopLoading(); // only this test takes from the queue now

    {
        // A forced copy of a held key is not stored: once dropped, nothing refers to it.
        auto extra = pool.getSoundData (makePoint(), true, true);
        pool.getLoader().push (extra);
    }

    pool.getLoader().setAsynchronous (false);
    // Runs the queue on this thread, so the checks need no waiting. The expired entry must be
    // taken off the queue without a load, leaving both the count and the queue at zero.
    pool.getLoader().processQueue();
    EXPECT_EQ (recorder.count.load(), 0);
    EXPECT_EQ (pool.getLoader().getNumQueued(), 0u);
    pool.removeListener (&recorder);
}

TEST_F (SoundDataPoolTest, DestructionWithQueuedLoadsReturnsAndLeavesDataUsable)
{
    // Both are declared outside the block so that they outlive the pool. That lets the data be
    // used after it, and lets the recorder stay registered until the pool is gone.
    std::vector<std::shared_ptr<SoundData>> held;
    LoadRecorder recorder;

    {
        SoundDataPool pool (settings);
        pool.addListener (&recorder);

        // Distinct IDs give forty separate entries; one repeated ID would share a single object
        // and queue hardly any work.
        for (int id = 1; id <= 40; ++id)
        {
            held.push_back (pool.getSoundData (makePoint (id), false, true));
            pool.getLoader().push (held.back());
        }
        // The pool goes away while the loader is busy; its thread must stop, not be killed.
    }

    // How many loads finished before the pool went away depends on timing, so any number up to 40
    // is accepted. The value is kept to show that the direct load() calls below notify nobody.
    const auto countAfter = recorder.count.load();
    EXPECT_LE (countAfter, 40);

    for (auto& data : held)
    {
        data->load();
        EXPECT_TRUE (data->isLoaded());
    }

    EXPECT_EQ (recorder.count.load(), countAfter) << "no calls into a destroyed pool";
}

} // namespace
