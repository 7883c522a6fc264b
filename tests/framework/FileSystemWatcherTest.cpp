/*
 * Runs FileSystemWatcher on real folders of a temporary home on Linux and checks what reaches a
 * listener. Changes are noticed by the watcher's own thread and delivered on the message thread,
 * so nothing arrives until a test pumps messages; the recorder then stores each delivery as a
 * batch for comparison. Thread and descriptor counts read from /proc show when watching starts and
 * ends. Further tests fill the kernel's queue, remove watchers during their own calls, replace
 * watched folders and take away permissions. The fixture counts threads first, and a test must
 * start watching before it makes the changes it expects to see.
 */
#include "framework/FileSystemWatcher.h"
#include "framework/Resources.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <csignal>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using velmora::test::pumpMessages;
using velmora::test::pumpUntil;
using Event = FileSystemWatcher::FileSystemEvent;

namespace
{
constexpr int patience = 10000; // ms; only reached when something is broken

using Change = std::pair<juce::File, Event>;

// One delivery: the folder named by folderChanged and the file changes that followed it, in order
// of arrival.
struct Batch
{
    juce::File folder;
    std::vector<Change> changes;
};

// Records every delivery as a batch: one folderChanged and the fileChanged calls after it.
class Recorder : public FileSystemWatcher::Listener
{
public:
    // Opens a new batch before the hook runs, so the call is on record even if the hook destroys
    // the watcher that is making it. The recorder is not owned by the watcher and outlives it.
    void folderChanged (const juce::File& folder) override
    {
        EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());
        batches.push_back ({ folder, {} });

        if (onFolderChanged != nullptr)
            onFolderChanged();
    }

    void fileChanged (const juce::File& file, Event event) override
    {
        EXPECT_TRUE (juce::MessageManager::existsAndIsCurrentThread());

        // Calling back() on an empty vector would be undefined, so a call in the wrong order is
        // recorded as a failure instead.
        if (batches.empty())
            ADD_FAILURE() << "fileChanged before any folderChanged";
        else
            batches.back().changes.push_back ({ file, event });

        if (onFileChanged != nullptr)
            onFileChanged();
    }

    // Joins the batches in delivery order, for checks that do not care where one batch ended and
    // the next began.
    std::vector<Change> allChanges() const
    {
        std::vector<Change> all;

        for (const auto& batch : batches)
            all.insert (all.end(), batch.changes.begin(), batch.changes.end());

        return all;
    }

    // Both the file and the event must match; the same file with another event does not count.
    bool has (const juce::File& file, Event event) const
    {
        const auto all = allChanges();
        return std::find (all.begin(), all.end(), Change { file, event }) != all.end();
    }

    // True when the expected changes were all delivered, in this order (others may come between).
    bool hasInOrder (const std::vector<Change>& expected) const
    {
        // Position of the next expected change. One pass is enough: with a and b expected, the
        // deliveries a, x, b move it to 1, stay, then move it to 2. An empty list is satisfied at
        // once.
        size_t next = 0;

        for (const auto& change : allChanges())
            if (next < expected.size() && change == expected[next])
                ++next;

        return next == expected.size();
    }

    std::vector<Batch> batches;
    // Optional hooks, run as the last step of the matching call, through which a test can act in
    // the middle of a delivery.
    std::function<void()> onFolderChanged, onFileChanged;
};

// Lists one change per line, with the event as its number, for failure messages.
std::string describe (const std::vector<Change>& changes)
{
    std::string text;

    for (const auto& [file, event] : changes)
        text += file.getFullPathName().toStdString() + " " + std::to_string (event) + "\n";

    return text;
}

// Each folder in /proc/self/task is named after the id of a thread of this process, and its comm
// file holds the thread's name. The kernel keeps at most 15 characters of a name, which is exactly
// the length compared here.
std::vector<pid_t> findWatcherThreads()
{
    std::vector<pid_t> threads;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/task"), false, "*",
                                                            juce::File::findDirectories))
    {
        // A thread may end between the listing and this read; the name then stays empty and the
        // entry is passed over.
        std::ifstream comm (entry.getFile().getChildFile ("comm").getFullPathName().toStdString());
        std::string name;
        std::getline (comm, name);

        if (name == "FileSystemWatch")
            threads.push_back (static_cast<pid_t> (entry.getFile().getFileName().getIntValue()));
    }

    return threads;
}

int countWatcherThreads()
{
    return static_cast<int> (findWatcherThreads().size());
}

// Gives 0 when the file cannot be opened or does not start with a number, so callers must check
// for a positive result.
int readSystemLimit (const char* path)
{
    std::ifstream file (path);
    int value = 0;
    file >> value;
    return value;
}

//==============================================================================
// Holds one thread inside a signal handler until released, so the kernel's queue fills up
// behind a watcher thread that cannot read.
class ThreadParker
{
public:
    // Sends SIGUSR1 to one particular thread and waits until its handler has answered. If a pipe
    // cannot be made or the signal cannot be sent, isParked stays false, which the test has to
    // check through parked().
    explicit ThreadParker (pid_t thread)
    {
        if (::pipe (toHandler) != 0 || ::pipe (fromHandler) != 0)
            return;

        struct sigaction action {};
        action.sa_handler = park;
        sigemptyset (&action.sa_mask);
        ::sigaction (SIGUSR1, &action, &previous);

        // The read blocks until the handler writes its first byte, so on success the thread is
        // known to be inside the handler when the constructor returns. tgkill is needed because a
        // signal sent to the whole process could be handled by any of its threads.
        char parked = 0;
        isParked = ::syscall (SYS_tgkill, ::getpid(), thread, SIGUSR1) == 0
                    && ::read (fromHandler[0], &parked, 1) == 1;
    }

    // The thread has to leave the handler before the pipes are closed, because it is still waiting
    // on one of them.
    ~ThreadParker()
    {
        release();
        ::sigaction (SIGUSR1, &previous, nullptr);

        for (auto fd : { toHandler[0], toHandler[1], fromHandler[0], fromHandler[1] })
            if (fd >= 0)
                ::close (fd);
    }

    bool parked() const noexcept    { return isParked; }

    // Works once: the flag is cleared as it is read, so the destructor does nothing after an
    // explicit call. Waiting for the handler's second byte makes sure it has finished with the
    // pipes.
    void release()
    {
        if (! std::exchange (isParked, false))
            return;

        char go = 0, left = 0;

        if (::write (toHandler[1], &go, 1) != 1 || ::read (fromHandler[0], &left, 1) != 1)
            ADD_FAILURE() << "the parked thread did not come back";
    }

private:
    // Runs on the parked thread, inside the signal handler, and therefore keeps to read and write,
    // which are allowed there. It reports its arrival, blocks until release() sends a byte, then
    // reports again; each step is taken only if the one before it worked.
    static void park (int)
    {
        char c = 0;
        const auto parked = ::write (fromHandler[1], &c, 1) == 1;
        const auto released = parked && ::read (toHandler[0], &c, 1) == 1;
        const auto reported = released && ::write (fromHandler[1], &c, 1) == 1;
        juce::ignoreUnused (reported);
    }

    // Static because a signal handler receives no object to find them through. Two parkers at the
    // same time would share, and overwrite, these descriptors.
    static inline int toHandler[2] { -1, -1 }, fromHandler[2] { -1, -1 };
    struct sigaction previous {};
    bool isParked = false;
};

// A function of its own because ASSERT_TRUE returns from the enclosing function, which must return
// void. A failure ends this helper but not the test that called it.
void appendTo (const juce::File& file, const juce::String& text)
{
    ASSERT_TRUE (file.appendText (text));
}

//==============================================================================
class FileSystemWatcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Taken before any folder is added, so threadsRunning() can count relative to whatever was
        // already there.
        baselineThreads = countWatcherThreads();
        // Also creates root itself, and gives the tree a subfolder that exists before watching
        // begins.
        ASSERT_TRUE (root.getChildFile ("existing").createDirectory());
        ASSERT_TRUE (outside.createDirectory());
    }

    void startWatching()
    {
        // The listener goes in first, so no change can be delivered while nobody is listening.
        watcher.addListener (&recorder);
        watcher.addFolder (root);
    }

    juce::File at (const juce::String& relativePath) const    { return root.getChildFile (relativePath); }

    // Waits until a fresh file in the watched folder is reported: everything done before it
    // has been delivered by then.
    void settle()
    {
        // The number makes each name new. Creating a file that already exists would change nothing
        // and the wait would run out.
        const auto sentinel = at ("sentinel-" + juce::String (++sentinels));
        ASSERT_TRUE (sentinel.create());
        ASSERT_TRUE (pumpUntil ([&] { return recorder.has (sentinel, FileSystemWatcher::fileCreated); }, patience));
    }

    // Threads start and end some time after the call that causes it, so the count is polled while
    // messages are pumped. The expected number excludes the baseline.
    bool threadsRunning (int expected) const
    {
        return pumpUntil ([&] { return countWatcherThreads() == baselineThreads + expected; }, patience);
    }

    // Order matters here: the two folders are derived from home, and destruction runs backwards,
    // so the watcher goes before the recorder it calls and before the home folder it watches.
    velmora::test::ScopedTestHome home;
    const juce::File root = home.getFolder().getChildFile ("watched");
    const juce::File outside = home.getFolder().getChildFile ("outside");
    int baselineThreads = 0, sentinels = 0;

    Recorder recorder;
    FileSystemWatcher watcher;
};
} // namespace

//==============================================================================
TEST_F (FileSystemWatcherTest, ReportsChangesAnywhereInTheTree)
{
    startWatching();

    const auto created = FileSystemWatcher::fileCreated, deleted = FileSystemWatcher::fileDeleted,
               updated = FileSystemWatcher::fileUpdated, oldName = FileSystemWatcher::fileRenamedOldName,
               newName = FileSystemWatcher::fileRenamedNewName;

    struct Step
    {
        const char* what;
        std::function<void()> action;
        std::vector<std::pair<const char*, Event>> expected;
        // Changes that must not be reported; a step that lists some costs an additional settle().
        std::vector<std::pair<const char*, Event>> absent {};
        bool inAnyOrder = false; // what a folder held when it appeared comes in directory order
    };

    // The steps share one tree and build on each other, so they cannot be reordered. "late" is
    // made, filled, then renamed to "late2", after which a new file must be reported under the new
    // path. A move within the tree gives an old and a new name, while a move across its border
    // counts as a creation or a deletion.
    const std::vector<Step> steps {
        { "create a file", [&] { at ("a.txt").create(); }, { { "a.txt", created } } },
        { "write to it", [&] { appendTo (at ("a.txt"), "x"); }, { { "a.txt", updated } } },
        { "create in a folder that existed before", [&] { at ("existing/b.txt").create(); },
          { { "existing/b.txt", created } } },
        { "make a folder after the watch started", [&] { at ("late").createDirectory(); }, { { "late", created } } },
        { "create in that folder", [&] { at ("late/c.txt").create(); }, { { "late/c.txt", created } } },
        { "make nested folders and a file at once",
          [&] { at ("nest/deep/deeper").createDirectory(); at ("nest/deep/deeper/d.txt").create(); },
          { { "nest", created }, { "nest/deep", created }, { "nest/deep/deeper", created },
            { "nest/deep/deeper/d.txt", created } } },
        { "rename a file into another folder", [&] { at ("a.txt").moveFileTo (at ("late/a2.txt")); },
          { { "a.txt", oldName }, { "late/a2.txt", newName } } },
        { "rename a folder", [&] { at ("late").moveFileTo (at ("late2")); },
          { { "late", oldName }, { "late2", newName } } },
        { "create in the renamed folder", [&] { at ("late2/e.txt").create(); }, { { "late2/e.txt", created } },
          { { "late/e.txt", created } } },
        { "move a file in", [&] { outside.getChildFile ("in.txt").create(); outside.getChildFile ("in.txt").moveFileTo (at ("in.txt")); },
          { { "in.txt", created } } },
        { "move a folder with contents in",
          [&] {
              // Filled while still outside the tree, so the two files cause no events of their own
              // inside it; they are reported because the folder that arrives is searched.
              const auto pack = outside.getChildFile ("pack");
              pack.createDirectory();
              pack.getChildFile ("1.wav").create();
              pack.getChildFile ("2.wav").create();
              pack.moveFileTo (at ("pack"));
          },
          { { "pack", created }, { "pack/1.wav", created }, { "pack/2.wav", created } }, {}, true },
        { "create in the moved-in folder", [&] { at ("pack/3.wav").create(); }, { { "pack/3.wav", created } } },
        { "move a file out", [&] { at ("in.txt").moveFileTo (outside.getChildFile ("in-out.txt")); },
          { { "in.txt", deleted } } },
        { "move a folder out", [&] { at ("pack").moveFileTo (outside.getChildFile ("pack-out")); },
          { { "pack", deleted } } },
        { "change the moved-out folder", [&] { outside.getChildFile ("pack-out/4.wav").create(); }, {},
          { { "pack/4.wav", created } } },
        { "delete a file", [&] { at ("late2/e.txt").deleteFile(); }, { { "late2/e.txt", deleted } } },
        { "delete a folder tree", [&] { at ("nest").deleteRecursively(); },
          { { "nest/deep/deeper/d.txt", deleted }, { "nest/deep/deeper", deleted }, { "nest/deep", deleted },
            { "nest", deleted } } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        // Drops what earlier steps delivered, so that an old report cannot satisfy this step.
        recorder.batches.clear();
        step.action();

        std::vector<Change> expected;

        for (const auto& [path, event] : step.expected)
            expected.push_back ({ at (path), event });

        // Evaluated again while messages are pumped, because the changes of one step may be spread
        // over several batches.
        const auto delivered = [&]
        {
            if (! step.inAnyOrder)
                return recorder.hasInOrder (expected);

            return std::all_of (expected.begin(), expected.end(),
                                [&] (const Change& c) { return recorder.has (c.first, c.second); });
        };

        EXPECT_TRUE (pumpUntil (delivered, patience)) << describe (recorder.allChanges());

        if (! step.absent.empty())
        {
            // An absence means something only once a later change has come through. For the
            // moved-out folder nothing is expected, so the wait above ends at once and this is the
            // real one.
            settle();

            for (const auto& [path, event] : step.absent)
                EXPECT_FALSE (recorder.has (at (path), event)) << path;
        }

        for (const auto& batch : recorder.batches)
        {
            // Changes in subfolders are still delivered in the name of the folder that was added,
            // and isAChildOf also excludes root itself as a changed file.
            EXPECT_EQ (batch.folder, root);

            for (const auto& change : batch.changes)
                EXPECT_TRUE (change.first.isAChildOf (root)) << change.first.getFullPathName();
        }
    }
}

TEST_F (FileSystemWatcherTest, DeliversEachChangeOncePerBatch)
{
    startWatching();
    const auto file = at ("preset.json");

    // The message loop is not pumped while writing, so the writes pile up in one pending list.
    for (int i = 0; i < 200; ++i)
        appendTo (file, "x");

    ASSERT_TRUE (pumpUntil ([&] { return recorder.has (file, FileSystemWatcher::fileUpdated); }, patience));

    for (const auto& batch : recorder.batches)
    {
        // A fresh set per batch: the same change may come again in a later batch, but emplace
        // reports a repeat within one.
        std::set<std::pair<juce::String, int>> seen;

        for (const auto& [changed, event] : batch.changes)
            EXPECT_TRUE (seen.emplace (changed.getFullPathName(), event).second)
                << changed.getFullPathName() << " " << event;
    }
}

TEST_F (FileSystemWatcherTest, KeepsTheFolderListAndOneThreadWhileAnyFolderCanReport)
{
    // Not created yet, so it is added as a folder that cannot report for now; the plain file is
    // another entry of that sort.
    const auto missing = home.getFolder().getChildFile ("missing");
    const auto plainFile = home.getFolder().getChildFile ("plain.txt");
    ASSERT_TRUE (plainFile.create());

    watcher.addListener (&recorder);
    // Adding the same listener again, or a null one, must have no effect; the batch count further
    // down would be 2 if the listener were called twice.
    watcher.addListener (&recorder);
    watcher.addListener (nullptr);
    watcher.addFolder (root);
    watcher.addFolder (root);
    watcher.addFolder (missing);
    watcher.addFolder (plainFile);
    watcher.addFolder (outside);

    // Folders keep the order in which they were added, root appears once, and entries that cannot
    // report at the moment are listed all the same.
    EXPECT_EQ (watcher.getWatchedFolders(), (juce::Array<juce::File> { root, missing, plainFile, outside }));
    EXPECT_TRUE (threadsRunning (1)) << "one for all the folders that can report";

    // A folder that was missing when added is reported once it is there, and watched from then on.
    ASSERT_TRUE (missing.getChildFile ("sub").createDirectory());
    // Waits for the report before going on, because a file made earlier could appear before the
    // folder is being watched and would then prove nothing about it.
    ASSERT_TRUE (pumpUntil ([&] { return std::any_of (recorder.batches.begin(), recorder.batches.end(),
                                                      [&] (const Batch& b) { return b.folder == missing; }); }, patience));
    ASSERT_TRUE (missing.getChildFile ("sub/new.txt").create());
    EXPECT_TRUE (pumpUntil ([&] { return recorder.has (missing.getChildFile ("sub/new.txt"), FileSystemWatcher::fileCreated); }, patience));
    recorder.batches.clear();

    // The listener was added once: one folderChanged per delivery.
    recorder.batches.clear();
    ASSERT_TRUE (at ("one.txt").create());
    ASSERT_TRUE (pumpUntil ([&] { return recorder.has (at ("one.txt"), FileSystemWatcher::fileCreated); }, patience));
    // Goes on pumping after the expected change, so that a second delivery would have time to show
    // up in the counts below.
    pumpMessages (50);
    EXPECT_EQ (recorder.batches.size(), 1u);
    EXPECT_EQ (recorder.allChanges().size(), 1u);

    // The parent of the watched folders is not itself on the list, so removing it must not remove
    // the folders inside it.
    watcher.removeFolder (home.getFolder()); // not watched: nothing happens
    watcher.removeFolder (root);
    EXPECT_EQ (watcher.getWatchedFolders(), (juce::Array<juce::File> { missing, plainFile, outside }));
    EXPECT_TRUE (threadsRunning (1)) << "still watching the other folder";

    watcher.removeAllFolders();
    EXPECT_TRUE (watcher.getWatchedFolders().isEmpty());
    // With no folder left the thread ends, although the watcher itself lives on.
    EXPECT_TRUE (threadsRunning (0));
}

TEST_F (FileSystemWatcherTest, ABurstTooBigToQueueStillReportsAndKeepsWatching)
{
    startWatching();
    const auto burst = at ("burst");
    ASSERT_TRUE (burst.createDirectory());

    // 5000 files in 50 new folders, written without pumping the message loop: enough to overflow
    // the kernel's queue (16384 events by default) when the watcher thread falls behind.
    for (int folderIndex = 0; folderIndex < 50; ++folderIndex)
    {
        const auto sub = burst.getChildFile ("sub" + juce::String (folderIndex));
        ASSERT_TRUE (sub.createDirectory());

        for (int i = 0; i < 100; ++i)
            appendTo (sub.getChildFile ("sample" + juce::String (i) + ".wav"), "RIFF");
    }

    // Asks for no particular file, because an overflow may drop any of the individual events; some
    // delivery has to come in either case.
    EXPECT_TRUE (pumpUntil ([&] { return ! recorder.batches.empty(); }, patience));

    // Every folder of the burst is watched, whether its creation was seen or recovered by a rescan.
    settle();
    // Lies in the last folder of the burst, whose creation is the most likely to be missed if the
    // queue has overflowed.
    const auto late = burst.getChildFile ("sub49/late.wav");
    ASSERT_TRUE (late.create());
    EXPECT_TRUE (pumpUntil ([&] { return recorder.has (late, FileSystemWatcher::fileCreated); }, patience));
}

TEST_F (FileSystemWatcherTest, AnOverflowedQueueReportsTheFolderAndWatchesWhatAppearedMeanwhile)
{
    startWatching();
    ASSERT_TRUE (threadsRunning (1));

    // The limit is read from the running system because it can be configured; the flood below is
    // sized from it.
    const auto queueLimit = readSystemLimit ("/proc/sys/fs/inotify/max_queued_events");
    ASSERT_GT (queueLimit, 0);

    // The first entry is the watcher's thread if the process had none of that name before, as just
    // one is expected to run now.
    ThreadParker parker (findWatcherThreads().front());
    ASSERT_TRUE (parker.parked());

    // Alternating events, so the kernel cannot merge them, until the queue is past its limit;
    // the new folder's creation is among the dropped events.
    const auto flood = at ("flood.tmp");

    // Each pass causes at least two events, a creation and a deletion. With a limit of 16384 there
    // are 8193 passes and so at least 16386 events, which is more than the queue holds.
    for (int i = 0; i <= queueLimit / 2; ++i)
    {
        ASSERT_TRUE (flood.create());
        ASSERT_TRUE (flood.deleteFile());
    }

    const auto unseen = at ("unseen");
    // Has to happen while the thread is still parked and the queue full, otherwise the creation
    // would be seen in the normal way.
    ASSERT_TRUE (unseen.createDirectory());
    parker.release();

    EXPECT_TRUE (pumpUntil ([&] { return ! recorder.batches.empty(); }, patience));
    EXPECT_FALSE (recorder.has (unseen, FileSystemWatcher::fileCreated)) << "its creation was dropped";

    // A report from inside the folder shows that it is watched even though the event announcing it
    // was lost.
    const auto probe = unseen.getChildFile ("probe.txt");
    ASSERT_TRUE (probe.create());
    EXPECT_TRUE (pumpUntil ([&] { return recorder.has (probe, FileSystemWatcher::fileCreated); }, patience));
}

TEST_F (FileSystemWatcherTest, AListenerMayRemoveItsFolderOrTheWatcherDuringACall)
{
    // Covers both things a listener may take away, its folder or the whole watcher, in each of the
    // two calls it can do so from.
    enum class Removal { folderInFolderChanged, folderInFileChanged, watcherInFolderChanged, watcherInFileChanged };

    for (const auto removal : { Removal::folderInFolderChanged, Removal::folderInFileChanged,
                                Removal::watcherInFolderChanged, Removal::watcherInFileChanged })
    {
        SCOPED_TRACE (static_cast<int> (removal));
        // Each pass has its own recorder and watcher; the fixture's watcher is given no folder in
        // this test and so stays out of the counts.
        Recorder remover;
        auto ownWatcher = std::make_unique<FileSystemWatcher>();
        ownWatcher->addListener (&remover);
        ownWatcher->addFolder (root);

        // Runs as a hook inside the watcher's own call. In the watcher cases it destroys the
        // object that is still busy delivering, which therefore must not touch its members after
        // the listener returns.
        const auto remove = [&]
        {
            if (removal == Removal::watcherInFolderChanged || removal == Removal::watcherInFileChanged)
                ownWatcher.reset();
            else
                ownWatcher->removeFolder (root);
        };

        if (removal == Removal::folderInFolderChanged || removal == Removal::watcherInFolderChanged)
            remover.onFolderChanged = remove;
        else
            remover.onFileChanged = remove;

        // Not pumped in between, so the three arrive in as few batches as possible.
        for (const auto* name : { "x.txt", "y.txt", "z.txt" })
            ASSERT_TRUE (at (name).create());

        ASSERT_TRUE (pumpUntil ([&] { return ! remover.batches.empty(); }, patience));
        // Gives calls that were already queued at the time of the removal a chance to arrive,
        // which would break the counts below.
        pumpMessages (100);

        EXPECT_EQ (remover.batches.size(), 1u) << "nothing after the removal";
        const auto inFolderChanged = removal == Removal::folderInFolderChanged || removal == Removal::watcherInFolderChanged;
        // Removal in folderChanged comes before any file change, so none is recorded. Removal in
        // fileChanged happens during the first one, so one of the three files is recorded and the
        // others are dropped.
        EXPECT_EQ (remover.allChanges().size(), inFolderChanged ? 0u : 1u);

        if (ownWatcher != nullptr)
        {
            EXPECT_TRUE (ownWatcher->getWatchedFolders().isEmpty());
        }

        // Must hold in the folder cases too, where the watcher still exists but has nothing left
        // to watch.
        EXPECT_TRUE (threadsRunning (0));

        // Makes the names free again; in the next pass, creating files that already exist would
        // cause no events.
        for (const auto* name : { "x.txt", "y.txt", "z.txt" })
            at (name).deleteFile();
    }
}

TEST_F (FileSystemWatcherTest, DestroyingStopsEveryThreadAndDropsPendingCalls)
{
    auto ownWatcher = std::make_unique<FileSystemWatcher>();
    ownWatcher->addListener (&recorder);

    // The second folder lies inside the first, yet all three are expected to share a single
    // thread.
    for (const auto& folder : { root, root.getChildFile ("existing"), outside })
        ownWatcher->addFolder (folder);

    ASSERT_TRUE (threadsRunning (1));

    // Changes in flight, undelivered because the loop is not pumped, die with the watcher. The
    // pause only lets the watcher thread pick them up first.
    ASSERT_TRUE (at ("existing/pending.txt").create());
    juce::Thread::sleep (50);
    ownWatcher.reset();

    EXPECT_TRUE (threadsRunning (0));
    // Any call still queued for the destroyed watcher would run during this pumping, and the
    // recorder would show it.
    pumpMessages (200);
    EXPECT_TRUE (recorder.batches.empty());
}

TEST_F (FileSystemWatcherTest, DeletingTheOnlyWatchedFolderReportsItAndEndsTheThread)
{
    startWatching();
    ASSERT_TRUE (threadsRunning (1));

    ASSERT_TRUE (root.deleteRecursively());

    // The deletion of what was inside the folder is reported before watching ends.
    EXPECT_TRUE (pumpUntil ([&] { return recorder.has (at ("existing"), FileSystemWatcher::fileDeleted); }, patience));
    EXPECT_TRUE (threadsRunning (0));
    // The folder stays on the list after it is gone, which is what allows it to be picked up again
    // if it returns.
    EXPECT_EQ (watcher.getWatchedFolders(), juce::Array<juce::File> { root });
}

TEST_F (FileSystemWatcherTest, AWatchedFolderThatGoesIsWatchedAgainOnceItIsBack)
{
    const auto movedAway = home.getFolder().getChildFile ("moved away");
    const auto linkTarget = home.getFolder().getChildFile ("link target");
    ASSERT_TRUE (linkTarget.createDirectory());

    struct Case
    {
        const char* what;
        // The two halves of a case run with checks in between: first the loss must be reported and
        // the thread must end, then the return must be reported.
        std::function<void()> takeAway, bringBack;
    };

    // The link comes last because root then remains a link, which is removed separately at the end
    // of the test.
    const std::vector<Case> cases {
        { "deleted and made again", [&] { ASSERT_TRUE (root.deleteRecursively()); },
          [&] { ASSERT_TRUE (root.createDirectory()); } },
        { "moved away and made again", [&] { ASSERT_TRUE (root.moveFileTo (movedAway)); },
          [&] { ASSERT_TRUE (root.createDirectory()); } },
        { "deleted and replaced by a link to another folder", [&] { ASSERT_TRUE (root.deleteRecursively()); },
          [&] { ASSERT_EQ (::symlink (linkTarget.getFullPathName().toRawUTF8(), root.getFullPathName().toRawUTF8()), 0); } },
    };

    startWatching();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // From the second case on this also checks that watching was resumed after the previous
        // one.
        ASSERT_TRUE (threadsRunning (1));
        recorder.batches.clear();

        c.takeAway();
        ASSERT_TRUE (pumpUntil ([&] { return ! recorder.batches.empty(); }, patience)) << "its going was not reported";
        EXPECT_TRUE (threadsRunning (0)) << "nothing is left to watch";

        // The folder moved away is no longer the watched one.
        if (movedAway.isDirectory())
        {
            // The moved folder still exists under its new name. If its old watch were kept, this
            // file would be reported as if it were in root, which is checked below once a later
            // file has arrived.
            ASSERT_TRUE (movedAway.getChildFile ("away.txt").create());
        }

        // Remembers how many batches the loss produced, so that the next one can be attributed to
        // the return and its folder checked.
        const auto before = recorder.batches.size();
        c.bringBack();
        ASSERT_TRUE (pumpUntil ([&] { return recorder.batches.size() > before; }, patience)) << "its return was not reported";
        EXPECT_EQ (recorder.batches[before].folder, root);

        const auto file = at ("back.txt");
        ASSERT_TRUE (file.create());
        EXPECT_TRUE (pumpUntil ([&] { return recorder.has (file, FileSystemWatcher::fileCreated); }, patience));
        EXPECT_FALSE (recorder.has (at ("away.txt"), FileSystemWatcher::fileCreated));

        ASSERT_TRUE (file.deleteFile());
        // Also keeps the isDirectory() check above false for the case that follows.
        movedAway.deleteRecursively();
    }

    // Removes the link left by the last case, not the folder it points to.
    ASSERT_EQ (::unlink (root.getFullPathName().toRawUTF8()), 0);
}

//==============================================================================
namespace
{
// Each entry in /proc/self/fd is a link that tells what the descriptor refers to, and for an
// inotify queue it reads "anon_inode:inotify".
int countInotifyInstances()
{
    int count = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFiles))
    {
        char target[64] = {};
        // readlink adds no terminator, so the returned length decides how much of the buffer is
        // compared. It is -1 if the descriptor has been closed since the listing, and such an
        // entry counts as 0.
        const auto length = ::readlink (entry.getFile().getFullPathName().toRawUTF8(), target, sizeof (target) - 1);
        count += length > 0 && std::string (target, static_cast<size_t> (length)) == "anon_inode:inotify" ? 1 : 0;
    }

    return count;
}

// Gives an empty string when no log has been written, so the contains() checks then fail and print
// nothing misleading.
juce::String readErrorLog()
{
    return getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString();
}
} // namespace

TEST_F (FileSystemWatcherTest, OneKernelQueueServesEveryFolderOfAWatcher)
{
    // More folders than the system lets a user have queues (128 by default).
    constexpr int folderCount = 200;
    // Other parts of the process may hold queues of their own, so the check below looks at the
    // difference.
    const auto before = countInotifyInstances();
    watcher.addListener (&recorder);

    std::vector<juce::File> folders;

    for (int i = 0; i < folderCount; ++i)
    {
        folders.push_back (home.getFolder().getChildFile ("many/" + juce::String (i)));
        // Made before the folder is added, so the files created in "sub" later show that existing
        // subfolders are covered for each folder tested.
        ASSERT_TRUE (folders.back().getChildFile ("sub").createDirectory());
        watcher.addFolder (folders.back());
    }

    EXPECT_EQ (countInotifyInstances(), before + 1);
    EXPECT_TRUE (threadsRunning (1));

    // Samples the first, the middle and the last folder: 0, 100 and 199.
    for (const auto index : { 0, folderCount / 2, folderCount - 1 })
    {
        const auto file = folders[static_cast<size_t> (index)].getChildFile ("sub/new.txt");
        ASSERT_TRUE (file.create());
        EXPECT_TRUE (pumpUntil ([&] { return recorder.has (file, FileSystemWatcher::fileCreated); }, patience)) << index;
        // With all folders on one queue, each event must still be traced back to the folder it
        // belongs to.
        EXPECT_EQ (recorder.batches.back().folder, folders[static_cast<size_t> (index)]);
    }
}

TEST_F (FileSystemWatcherTest, AFolderInsideAnotherWatchedFolderReportsToBoth)
{
    const auto inner = at ("existing");
    watcher.addListener (&recorder);
    watcher.addFolder (root);
    watcher.addFolder (inner);

    const auto file = inner.getChildFile ("both.txt");
    ASSERT_TRUE (file.create());
    // One file has to produce two batches, one for each watched folder that contains it.
    ASSERT_TRUE (pumpUntil ([&] { return recorder.batches.size() >= 2; }, patience));

    std::set<juce::String> folders;

    for (const auto& batch : recorder.batches)
    {
        folders.insert (batch.folder.getFullPathName());
        // Both deliveries carry the same single change with the same full path; they differ just
        // in the folder they name.
        EXPECT_EQ (batch.changes, (std::vector<Change> { { file, FileSystemWatcher::fileCreated } }));
    }

    EXPECT_EQ (folders, (std::set<juce::String> { root.getFullPathName(), inner.getFullPathName() }));

    // The outer folder keeps the watch it shares with the inner one.
    watcher.removeFolder (inner);
    recorder.batches.clear();
    const auto later = inner.getChildFile ("later.txt");
    ASSERT_TRUE (later.create());
    ASSERT_TRUE (pumpUntil ([&] { return recorder.has (later, FileSystemWatcher::fileCreated); }, patience));
    // Leaves time for a batch in the name of the removed inner folder, which the loop below would
    // catch.
    pumpMessages (100);

    for (const auto& batch : recorder.batches)
        EXPECT_EQ (batch.folder, root);
}

// Takes away the permission to read any folder regardless of its mode (which root has) from the
// calling thread, and for good from the threads it starts meanwhile, so that a locked folder
// cannot be watched.
class ScopedWithoutFolderPrivileges
{
public:
    // Saves the thread's capabilities and then sets a reduced copy. If either call fails, changed
    // stays false and the destructor leaves everything as it is.
    ScopedWithoutFolderPrivileges()
    {
        if (::syscall (SYS_capget, &header, saved) != 0)
            return;

        __user_cap_data_struct reduced[2] = { saved[0], saved[1] };

        // The sets are stored as 32-bit words, so the division selects the word and the remainder
        // the bit. Only the effective bits are cleared; the permitted ones stay, and without them
        // the destructor could not restore the old state.
        for (const auto capability : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH })
            reduced[capability / 32].effective &= ~(1u << (capability % 32));

        changed = ::syscall (SYS_capset, &header, reduced) == 0;
    }

    ~ScopedWithoutFolderPrivileges()
    {
        if (changed)
            ::syscall (SYS_capset, &header, saved);
    }

private:
    // The 0 stands for the calling thread, so the object has to be destroyed on the thread that
    // created it.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct saved[2] {};
    bool changed = false;
};

TEST_F (FileSystemWatcherTest, AFolderThatCannotBeWatchedIsNamedInTheErrorLog)
{
    const auto locked = at ("existing/locked");
    const auto lockedLater = outside.getChildFile ("locked later");

    for (const auto& folder : { locked, lockedLater })
    {
        // The inner folder must be made first, since mode 0 takes away the permissions needed to
        // create anything inside.
        ASSERT_TRUE (folder.getChildFile ("inside").createDirectory());
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0), 0);
    }

    // The folders of the tree are watched from this thread, later ones from the watcher's,
    // which starts here.
    {
        // Lives just long enough for the watcher's thread to start. That thread keeps the reduced
        // rights, while the test thread gets its own back at the end of the block.
        const ScopedWithoutFolderPrivileges withoutPrivileges;
        startWatching();
    }

    {
        // In the tree from the start, and moved in later.
        ASSERT_TRUE (lockedLater.moveFileTo (at ("locked later")));
        ASSERT_TRUE (pumpUntil ([&] { return recorder.has (at ("locked later"), FileSystemWatcher::fileCreated); }, patience));
        // Makes sure the watcher's thread has dealt with the moved-in folder, and so has tried to
        // watch it, before the log is read.
        settle();

        const auto log = readErrorLog();
        // Each message must contain the full path and the system's reason. The first folder was
        // met when the watch was set up, the second while it was running.
        EXPECT_TRUE (log.contains ("cannot watch the folder " + locked.getFullPathName() + ": Permission denied")) << log;
        EXPECT_TRUE (log.contains ("cannot watch the folder " + at ("locked later").getFullPathName() + ": Permission denied")) << log;

        // The rest of the tree goes on reporting.
        const auto file = at ("existing/still.txt");
        // Placed next to the locked folder, so it shows that one failure does not stop its
        // siblings from being watched.
        ASSERT_TRUE (file.create());
        EXPECT_TRUE (pumpUntil ([&] { return recorder.has (file, FileSystemWatcher::fileCreated); }, patience));

        watcher.removeAllFolders();
    }

    // Gives the folders a usable mode again, because without privileges their contents could not
    // be listed and deleted with the rest of the home folder.
    for (const auto& folder : { locked, at ("locked later") })
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
}
