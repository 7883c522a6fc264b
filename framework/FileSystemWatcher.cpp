#include "framework/FileSystemWatcher.h"

#include "framework/Resources.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// IN_ATTRIB covers a changed modification time ("touch"), which counts as a write. IN_MOVE_SELF
// matters for a watched folder itself: its watch would follow it to wherever it was moved.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM
                             | IN_MOVED_TO | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// The kernel queues both halves of a rename back to back, so a move-from still alone after this
// wait (or after one more read) was a move out of the tree.
constexpr int moveMatchMilliseconds = 20;

// How often a missing watched folder is looked for.
constexpr int missingFolderPollMilliseconds = 1000;

juce::String childPath (const juce::String& folder, const juce::String& name)
{
    return folder.isEmpty() ? name : folder + "/" + name;
}

bool isSameOrInside (const juce::String& path, const juce::String& folder)
{
    return path == folder || path.startsWith (folder + "/");
}

// Symbolic links are never followed into, so a link cannot make the tree loop.
bool isRealDirectory (const dirent& entry, const juce::String& parentPath)
{
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_DIR;

    struct stat info {};
    const auto path = parentPath + juce::String::fromUTF8 (entry.d_name);
    return ::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}
} // namespace

//==============================================================================
// The watcher's inotify instance and the thread that reads it. Each watched folder is a root
// with one watch per folder of its tree. The kernel gives one watch descriptor per folder and
// instance, so a folder inside two roots (one watched folder inside another) has one descriptor
// that both roots use, each with its own path to it.
//
// The thread sleeps in poll() on the inotify descriptor and an eventfd, so it can always be woken
// and stopped without a time-out. Roots and watches are changed by the message thread (adding and
// removing folders) and by the watcher thread (folders that appear, move or go), both under lock.
class FileSystemWatcher::Impl : private juce::AsyncUpdater,
                                private juce::Thread
{
public:
    explicit Impl (FileSystemWatcher& ownerIn)
        : juce::Thread ("FileSystemWatcher::Impl"),
          owner (ownerIn)
    {
        inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

        if (inotifyFd < 0)
            Resources::getInstance()->errorLog.logMessage ("cannot watch folders: " + juce::String (std::strerror (errno)));
    }

    ~Impl() override
    {
        stopWatching();
        cancelPendingUpdate();

        if (inotifyFd >= 0)
            ::close (inotifyFd);

        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    /** Watches a folder's tree; the watches are in place on return, so no change made after it is
        missed. The root's id, or -1 when nothing in it can be watched. A folder that appeared
        (was missing before) is reported with a folderChanged alone. UI. */
    int addRoot (const juce::File& folder, bool appeared)
    {
        if (! folder.isDirectory() || inotifyFd < 0 || wakeFd < 0)
            return -1;

        int id = -1;
        bool mustStart = false, anyFailure = false;

        {
            const std::lock_guard<std::mutex> lock (treeLock);
            id = nextRootId++;

            auto& root = roots[id];
            root.folder = folder;
            root.basePath = folder.getFullPathName().trimCharactersAtEnd ("/") + "/";
            watchTree (id, root, {}, false);

            if (! hasWatches (id))
            {
                roots.erase (id);
                id = -1;
            }
            else
            {
                mustStart = ! threadActive;
                threadActive = true;
                root.pendingRescan = appeared;
            }

            anyFailure = ! failures.isEmpty();
        }

        if (mustStart)
        {
            // A thread that found nothing left to watch may still be on its way out.
            stopThread (-1);
            drainWake();

            // Not Priority::background: on Linux that is SCHED_IDLE, which busy audio threads
            // can starve for long enough to overflow the queue and to hold up stopping.
            startThread (juce::Thread::Priority::low);
        }

        // The error log hears of any folder of the tree that could not be watched.
        if (anyFailure || (appeared && id >= 0))
            triggerAsyncUpdate();

        return id;
    }

    /** Stops watching a root; its undelivered changes are dropped. UI. */
    void removeRoot (int id)
    {
        bool mustStop = false;

        {
            const std::lock_guard<std::mutex> lock (treeLock);
            unwatch (id, [] (const juce::String&) { return true; });
            roots.erase (id);
            mustStop = threadActive && countLiveRoots() == 0;
        }

        if (mustStop)
            stopWatching();
    }

    /** False once the root's folder was deleted, moved away or unmounted. UI. */
    bool isLive (int id)
    {
        const std::lock_guard<std::mutex> lock (treeLock);
        const auto root = roots.find (id);
        return root != roots.end() && ! root->second.gone;
    }

private:
    //==============================================================================
    struct Change
    {
        juce::String path; // relative to the root
        FileSystemEvent event;
    };

    struct MoveOut
    {
        uint32_t cookie;
        juce::String path;
        bool isFolder;
        bool waitedOneRead;
    };

    struct Root
    {
        juce::File folder;
        juce::String basePath; // the folder's path with a trailing slash

        // Watcher thread's working state.
        std::vector<MoveOut> movesOut;
        std::vector<Change> collected;
        bool rescanNeeded = false, gone = false;

        // Waiting for delivery.
        std::vector<Change> pending;
        std::set<std::pair<juce::String, FileSystemEvent>> pendingKeys;
        bool pendingRescan = false;
    };

    struct Use
    {
        int rootId;
        juce::String path; // of the watched folder, relative to that root
    };

    struct Delivery
    {
        int rootId;
        juce::File folder;
        juce::String basePath;
        std::vector<Change> changes;
    };

    struct BailOutWhenRemoved
    {
        const juce::WeakReference<Impl>& impl;
        int rootId;
        bool shouldBailOut() const noexcept    { return impl == nullptr || ! impl->hasRoot (rootId); }
    };

    //==============================================================================
    void run() override
    {
        // JUCE's own name is longer than Linux allows (15 bytes) and so never reaches the system.
        ::pthread_setname_np (::pthread_self(), "FileSystemWatch");

        while (! threadShouldExit())
        {
            bool anyMoveOut = false;

            {
                const std::lock_guard<std::mutex> lock (treeLock);

                // Every watched folder has gone: nothing can report any more.
                if (countLiveRoots() == 0)
                {
                    threadActive = false;
                    return;
                }

                for (const auto& [id, root] : roots)
                    anyMoveOut = anyMoveOut || ! root.movesOut.empty();
            }

            std::array<pollfd, 2> fds { { { inotifyFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } } };
            const auto result = ::poll (fds.data(), fds.size(), anyMoveOut ? moveMatchMilliseconds : -1);

            if (result < 0 && errno == EINTR)
                continue;

            if (result < 0 || threadShouldExit() || fds[1].revents != 0)
                break;

            if (result == 0)
            {
                const std::lock_guard<std::mutex> lock (treeLock);
                flushMovesOut (true);
                publish();
            }
            else if ((fds[0].revents & POLLIN) != 0)
            {
                readEvents();
            }
            else
            {
                break; // the descriptor failed: ending is better than spinning on it
            }
        }

        const std::lock_guard<std::mutex> lock (treeLock);
        threadActive = false;
    }

    void readEvents()
    {
        for (;;)
        {
            const auto bytesRead = ::read (inotifyFd, buffer.data(), buffer.size());

            if (bytesRead < 0 && errno == EINTR)
                continue;

            if (bytesRead <= 0)
                break;

            const std::lock_guard<std::mutex> lock (treeLock);
            const auto end = static_cast<size_t> (bytesRead);

            for (size_t offset = 0; offset + sizeof (inotify_event) <= end;)
            {
                inotify_event header;
                std::memcpy (&header, buffer.data() + offset, sizeof (header));
                const auto* name = buffer.data() + offset + sizeof (header);
                handleEvent (header, header.len > 0 ? juce::String::fromUTF8 (name) : juce::String());
                offset += sizeof (header) + header.len;
            }
        }

        const std::lock_guard<std::mutex> lock (treeLock);
        flushMovesOut (false);
        publish();
    }

    // Under treeLock.
    void handleEvent (const inotify_event& event, const juce::String& name)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            // Changes were dropped: the listeners must rescan, and folders created meanwhile
            // still need their watches.
            for (auto& [id, root] : roots)
            {
                root.rescanNeeded = true;
                rewatchTree (id, root);
            }

            return;
        }

        const auto found = watches.find (event.wd);

        if (found == watches.end())
            return;

        if ((event.mask & IN_IGNORED) != 0)
        {
            for (const auto& use : found->second)
            {
                const auto root = roots.find (use.rootId);

                if (use.path.isEmpty() && root != roots.end())
                {
                    root->second.gone = true; // the watched folder itself was deleted or unmounted
                    root->second.rescanNeeded = true;
                }
            }

            watches.erase (found);
            return;
        }

        if ((event.mask & IN_MOVE_SELF) != 0)
        {
            // A copy: leaving changes the watches.
            const auto uses = found->second;

            // Moved away, the folder is no longer the one at the watched path: the root goes as
            // if deleted, and its watches stop reporting the moved tree under the old path.
            for (const auto& use : uses)
            {
                if (const auto root = roots.find (use.rootId); use.path.isEmpty() && root != roots.end())
                {
                    unwatch (use.rootId, [] (const juce::String&) { return true; });
                    root->second.movesOut.clear();
                    root->second.gone = true;
                    root->second.rescanNeeded = true;
                }
            }

            return;
        }

        if (name.isEmpty())
            return; // about a watched folder itself; its parent's watch reports it

        // A copy: handling may change the watches.
        const auto uses = found->second;

        for (const auto& use : uses)
            if (const auto root = roots.find (use.rootId); root != roots.end())
                handleEvent (use.rootId, root->second, event, childPath (use.path, name));
    }

    void handleEvent (int id, Root& root, const inotify_event& event, const juce::String& path)
    {
        const auto isFolder = (event.mask & IN_ISDIR) != 0;

        if ((event.mask & IN_MOVED_FROM) != 0)
        {
            root.movesOut.push_back ({ event.cookie, path, isFolder, false });
        }
        else if ((event.mask & IN_MOVED_TO) != 0)
        {
            const auto match = std::find_if (root.movesOut.begin(), root.movesOut.end(),
                                             [&] (const MoveOut& m) { return m.cookie == event.cookie; });

            if (match != root.movesOut.end())
            {
                collect (root, match->path, fileRenamedOldName);
                collect (root, path, fileRenamedNewName);

                if (isFolder)
                    renameWatches (id, match->path, path);

                root.movesOut.erase (match);
            }
            else
            {
                appeared (id, root, path, isFolder);
            }
        }
        else if ((event.mask & IN_CREATE) != 0)
        {
            appeared (id, root, path, isFolder);
        }
        else if ((event.mask & IN_DELETE) != 0)
        {
            collect (root, path, fileDeleted);
        }
        else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0)
        {
            collect (root, path, fileUpdated);
        }
    }

    void appeared (int id, Root& root, const juce::String& path, bool isFolder)
    {
        collect (root, path, fileCreated);

        // What a new folder already holds was made before its watch existed.
        if (isFolder)
            watchTree (id, root, path, true);
    }

    static void collect (Root& root, const juce::String& path, FileSystemEvent event)
    {
        root.collected.push_back ({ path, event });
    }

    //==============================================================================
    // Under treeLock.
    void watchTree (int id, Root& root, const juce::String& top, bool reportContents)
    {
        std::vector<juce::String> toVisit { top };

        while (! toVisit.empty())
        {
            const auto folderPath = toVisit.back();
            toVisit.pop_back();

            const auto fullPath = root.basePath + folderPath;
            const auto mask = folderPath.isEmpty() ? watchMask : (watchMask | IN_DONT_FOLLOW);
            const auto wd = ::inotify_add_watch (inotifyFd, fullPath.toRawUTF8(), mask);

            if (wd < 0)
            {
                // A folder that went again meanwhile is no loss; any other failure would leave
                // its changes unreported without a word.
                if (errno != ENOENT && errno != ENOTDIR)
                    failures.add ("cannot watch the folder " + fullPath.trimCharactersAtEnd ("/") + ": " + juce::String (std::strerror (errno)));

                continue;
            }

            auto& uses = watches[wd];

            if (std::none_of (uses.begin(), uses.end(), [&] (const Use& u) { return u.rootId == id && u.path == folderPath; }))
                uses.push_back ({ id, folderPath });

            auto* dir = ::opendir (fullPath.toRawUTF8());

            if (dir == nullptr)
                continue;

            const auto parentPath = folderPath.isEmpty() ? root.basePath : fullPath + "/";

            while (const auto* entry = ::readdir (dir))
            {
                if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                    continue;

                const auto path = childPath (folderPath, juce::String::fromUTF8 (entry->d_name));

                if (reportContents)
                    collect (root, path, fileCreated);

                if (isRealDirectory (*entry, parentPath))
                    toVisit.push_back (path);
            }

            ::closedir (dir);
        }
    }

    void rewatchTree (int id, Root& root)
    {
        std::set<int> previous;

        for (auto& [wd, uses] : watches)
        {
            if (std::any_of (uses.begin(), uses.end(), [&] (const Use& u) { return u.rootId == id; }))
                previous.insert (wd);

            uses.erase (std::remove_if (uses.begin(), uses.end(), [&] (const Use& u) { return u.rootId == id; }), uses.end());
        }

        watchTree (id, root, {}, false);

        for (const auto wd : previous)
        {
            const auto found = watches.find (wd);

            if (found != watches.end() && found->second.empty())
            {
                ::inotify_rm_watch (inotifyFd, wd);
                watches.erase (found);
            }
        }

        root.gone = ! hasWatches (id);
    }

    void renameWatches (int id, const juce::String& from, const juce::String& to)
    {
        for (auto& [wd, uses] : watches)
            for (auto& use : uses)
                if (use.rootId == id && isSameOrInside (use.path, from))
                    use.path = to + use.path.substring (from.length());
    }

    // Drops a root's uses of the watches whose paths match; a watch no root uses is removed.
    template <typename PathMatches>
    void unwatch (int id, PathMatches&& matches)
    {
        for (auto it = watches.begin(); it != watches.end();)
        {
            auto& uses = it->second;
            uses.erase (std::remove_if (uses.begin(), uses.end(), [&] (const Use& u) { return u.rootId == id && matches (u.path); }),
                        uses.end());

            if (uses.empty())
            {
                ::inotify_rm_watch (inotifyFd, it->first);
                it = watches.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    bool hasWatches (int id) const
    {
        for (const auto& [wd, uses] : watches)
            for (const auto& use : uses)
                if (use.rootId == id)
                    return true;

        return false;
    }

    int countLiveRoots() const
    {
        return static_cast<int> (std::count_if (roots.begin(), roots.end(), [] (const auto& r) { return ! r.second.gone; }));
    }

    // A move-from that found no partner left the tree: a deletion.
    void flushMovesOut (bool all)
    {
        for (auto& [id, root] : roots)
        {
            for (auto it = root.movesOut.begin(); it != root.movesOut.end();)
            {
                if (all || it->waitedOneRead)
                {
                    collect (root, it->path, fileDeleted);

                    if (it->isFolder)
                        unwatch (id, [&path = it->path] (const juce::String& p) { return isSameOrInside (p, path); });

                    it = root.movesOut.erase (it);
                }
                else
                {
                    it->waitedOneRead = true;
                    ++it;
                }
            }
        }
    }

    //==============================================================================
    // Under treeLock, on the watcher thread.
    void publish()
    {
        bool any = ! failures.isEmpty();

        for (auto& [id, root] : roots)
        {
            if (root.collected.empty() && ! root.rescanNeeded)
                continue;

            for (auto& change : root.collected)
                if (root.pendingKeys.emplace (change.path, change.event).second)
                    root.pending.push_back (std::move (change));

            root.pendingRescan = root.pendingRescan || root.rescanNeeded;
            root.collected.clear();
            root.rescanNeeded = false;
            any = true;
        }

        if (any)
            triggerAsyncUpdate();
    }

    bool hasRoot (int id)
    {
        const std::lock_guard<std::mutex> lock (treeLock);
        return roots.count (id) != 0;
    }

    // Listeners run without the lock, and may remove folders or delete the whole watcher:
    // everything needed afterwards is copied, and delivery for a root stops once it is gone.
    void handleAsyncUpdate() override
    {
        std::vector<Delivery> deliveries;
        juce::StringArray failed;
        bool anyGone = false;

        {
            const std::lock_guard<std::mutex> lock (treeLock);
            failed.swapWith (failures);

            for (auto& [id, root] : roots)
            {
                anyGone = anyGone || root.gone;

                if (root.pending.empty() && ! root.pendingRescan)
                    continue;

                deliveries.push_back ({ id, root.folder, root.basePath, std::exchange (root.pending, {}) });
                root.pendingKeys.clear();
                root.pendingRescan = false;
            }
        }

        if (! failed.isEmpty())
        {
            auto resources = Resources::getInstance();

            for (const auto& line : failed)
                resources->errorLog.logMessage (line);
        }

        if (anyGone)
            owner.lookForMissingFolders();

        const juce::WeakReference<Impl> self (this);

        for (const auto& delivery : deliveries)
        {
            if (self == nullptr)
                return;

            const BailOutWhenRemoved checker { self, delivery.rootId };

            if (checker.shouldBailOut())
                continue;

            auto& listenerList = owner.listeners;
            listenerList.callChecked (checker, [&] (FileSystemWatcher::Listener& l) { l.folderChanged (delivery.folder); });

            for (const auto& change : delivery.changes)
            {
                if (checker.shouldBailOut())
                    break;

                const juce::File file (delivery.basePath + change.path);
                listenerList.callChecked (checker, [&] (FileSystemWatcher::Listener& l) { l.fileChanged (file, change.event); });
            }
        }
    }

    //==============================================================================
    void stopWatching()
    {
        signalThreadShouldExit();

        if (wakeFd >= 0)
        {
            const uint64_t one = 1;
            const auto written = ::write (wakeFd, &one, sizeof (one));
            juce::ignoreUnused (written);
        }

        stopThread (-1);
        drainWake();

        const std::lock_guard<std::mutex> lock (treeLock);
        threadActive = false;
    }

    void drainWake()
    {
        uint64_t count = 0;
        const auto drained = ::read (wakeFd, &count, sizeof (count));
        juce::ignoreUnused (drained);
    }

    //==============================================================================
    FileSystemWatcher& owner;
    int inotifyFd = -1, wakeFd = -1;

    std::mutex treeLock;
    std::map<int, Root> roots;                  // guarded by treeLock, by id in the order added
    std::map<int, std::vector<Use>> watches;    // guarded by treeLock: watch descriptor -> its uses
    juce::StringArray failures;                 // guarded by treeLock: for the error log
    int nextRootId = 0;                         // message thread
    bool threadActive = false;                  // guarded by treeLock: the thread runs or is about to

    std::array<char, 64 * 1024> buffer {};      // watcher thread

    JUCE_DECLARE_WEAK_REFERENCEABLE (Impl)
    JUCE_DECLARE_NON_COPYABLE (Impl)
};

//==============================================================================
FileSystemWatcher::Listener::~Listener() = default;
void FileSystemWatcher::Listener::folderChanged (const juce::File&) {}
void FileSystemWatcher::Listener::fileChanged (const juce::File&, FileSystemEvent) {}

//==============================================================================
FileSystemWatcher::FileSystemWatcher() = default;

FileSystemWatcher::~FileSystemWatcher()
{
    stopTimer();
    removeAllFolders();
    impl.reset();
}

void FileSystemWatcher::addFolder (const juce::File& folder)
{
    for (const auto& w : watched)
        if (w.folder == folder)
            return;

    const auto missing = ! folder.isDirectory();

    // The kernel's queue is made with the first folder that can be watched.
    if (impl == nullptr && ! missing)
        impl = std::make_unique<Impl> (*this);

    watched.push_back ({ folder, impl != nullptr ? impl->addRoot (folder, false) : -1, missing });

    if (missing)
        lookForMissingFolders();
}

void FileSystemWatcher::removeFolder (const juce::File& folder)
{
    for (auto it = watched.rbegin(); it != watched.rend(); ++it)
    {
        if (it->folder == folder)
        {
            const auto rootId = it->rootId;
            watched.erase (std::next (it).base());

            if (rootId >= 0 && impl != nullptr)
                impl->removeRoot (rootId);

            return;
        }
    }
}

void FileSystemWatcher::removeAllFolders()
{
    const auto all = std::exchange (watched, {});

    if (impl != nullptr)
        for (const auto& w : all)
            if (w.rootId >= 0)
                impl->removeRoot (w.rootId);
}

juce::Array<juce::File> FileSystemWatcher::getWatchedFolders() const
{
    juce::Array<juce::File> folders;

    for (const auto& w : watched)
        folders.add (w.folder);

    return folders;
}

void FileSystemWatcher::lookForMissingFolders()
{
    if (! isTimerRunning())
        startTimer (missingFolderPollMilliseconds);
}

void FileSystemWatcher::timerCallback()
{
    bool anyMissing = false;

    for (auto& w : watched)
    {
        const auto gone = w.rootId >= 0 && ! impl->isLive (w.rootId);

        if (w.rootId >= 0 && ! gone)
            continue;

        if (! w.folder.isDirectory())
        {
            w.mayAppear = true;
            anyMissing = true;
            continue;
        }

        // A folder that is there but could not be watched was named in the error log once; it
        // is tried again only after it was missing.
        if (! gone && ! w.mayAppear)
            continue;

        w.mayAppear = false;

        // The root that went is kept until then, so the news of its going is still delivered;
        // the new root's own report stands in for anything of it left undelivered.
        if (gone)
            impl->removeRoot (std::exchange (w.rootId, -1));

        if (impl == nullptr)
            impl = std::make_unique<Impl> (*this);

        w.rootId = impl->addRoot (w.folder, true);
    }

    if (! anyMissing)
        stopTimer();
}

void FileSystemWatcher::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.add (listener);
}

void FileSystemWatcher::removeListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.remove (listener);
}
