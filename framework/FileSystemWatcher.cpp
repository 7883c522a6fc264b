#include "framework/FileSystemWatcher.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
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
// IN_ATTRIB covers a changed modification time ("touch"), which counts as a write.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM
                             | IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;

// The kernel queues both halves of a rename back to back, so a move-from still alone after this
// wait (or after one more read) was a move out of the tree.
constexpr int moveMatchMilliseconds = 20;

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
// One watched folder: an inotify instance with one watch per folder of the tree, read by its own
// thread. The thread sleeps in poll() on the inotify descriptor and an eventfd, so it can always
// be woken and stopped without a time-out.
class FileSystemWatcher::Impl : private juce::AsyncUpdater,
                                private juce::Thread
{
public:
    Impl (FileSystemWatcher& ownerIn, const juce::File& folderIn)
        : juce::Thread ("FileSystemWatcher::Impl"),
          owner (ownerIn),
          folder (folderIn),
          basePath (folderIn.getFullPathName().trimCharactersAtEnd ("/") + "/")
    {
        if (! folder.isDirectory())
            return;

        inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

        if (inotifyFd < 0 || wakeFd < 0)
            return;

        // The watches are in place before addFolder returns, so no change made after it is missed.
        watchTree ({}, false);

        // Not Priority::background: on Linux that is SCHED_IDLE, which busy audio threads can
        // starve for long enough to overflow the queue and to hold up stopping.
        if (! watchPaths.empty())
            startThread (juce::Thread::Priority::low);
    }

    ~Impl() override
    {
        signalThreadShouldExit();

        if (wakeFd >= 0)
        {
            const uint64_t one = 1;
            const auto written = ::write (wakeFd, &one, sizeof (one));
            juce::ignoreUnused (written);
        }

        stopThread (-1);
        cancelPendingUpdate();

        if (inotifyFd >= 0)
            ::close (inotifyFd);

        if (wakeFd >= 0)
            ::close (wakeFd);
    }

    const juce::File& getFolder() const noexcept    { return folder; }

private:
    //==============================================================================
    struct Change
    {
        juce::String path; // relative to the watched folder
        FileSystemEvent event;
    };

    struct MoveOut
    {
        uint32_t cookie;
        juce::String path;
        bool isFolder;
        bool waitedOneRead;
    };

    struct BailOutWhenRemoved
    {
        const juce::WeakReference<Impl>& impl;
        bool shouldBailOut() const noexcept    { return impl == nullptr; }
    };

    //==============================================================================
    void run() override
    {
        // JUCE's own name is longer than Linux allows (15 bytes) and so never reaches the system.
        ::pthread_setname_np (::pthread_self(), "FileSystemWatch");

        while (! threadShouldExit() && ! rootGone)
        {
            std::array<pollfd, 2> fds { { { inotifyFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } } };
            const auto result = ::poll (fds.data(), fds.size(), movesOut.empty() ? -1 : moveMatchMilliseconds);

            if (result < 0 && errno == EINTR)
                continue;

            if (result < 0 || threadShouldExit() || fds[1].revents != 0)
                break;

            if (result == 0)
            {
                flushMovesOut (true);
            }
            else if ((fds[0].revents & POLLIN) != 0)
            {
                readEvents();
                flushMovesOut (false);
            }
            else
            {
                break; // the descriptor failed: ending is better than spinning on it
            }

            publish();
        }
    }

    void readEvents()
    {
        for (;;)
        {
            const auto bytesRead = ::read (inotifyFd, buffer.data(), buffer.size());

            if (bytesRead < 0 && errno == EINTR)
                continue;

            if (bytesRead <= 0)
                return;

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
    }

    void handleEvent (const inotify_event& event, const juce::String& name)
    {
        if ((event.mask & IN_Q_OVERFLOW) != 0)
        {
            // Changes were dropped: the listeners must rescan, and folders created meanwhile
            // still need their watches.
            rescanNeeded = true;
            rewatchTree();
            return;
        }

        const auto found = watchPaths.find (event.wd);

        if (found == watchPaths.end())
            return;

        if ((event.mask & IN_IGNORED) != 0)
        {
            if (found->second.isEmpty())
            {
                rootGone = true; // the watched folder itself was deleted or unmounted
                rescanNeeded = true;
            }

            watchPaths.erase (found);
            return;
        }

        if (name.isEmpty())
            return; // about a watched folder itself; its parent's watch reports it

        const auto path = childPath (found->second, name);
        const auto isFolder = (event.mask & IN_ISDIR) != 0;

        if ((event.mask & IN_MOVED_FROM) != 0)
        {
            movesOut.push_back ({ event.cookie, path, isFolder, false });
        }
        else if ((event.mask & IN_MOVED_TO) != 0)
        {
            const auto match = std::find_if (movesOut.begin(), movesOut.end(),
                                             [&] (const MoveOut& m) { return m.cookie == event.cookie; });

            if (match != movesOut.end())
            {
                collect (match->path, fileRenamedOldName);
                collect (path, fileRenamedNewName);

                if (isFolder)
                    renameWatches (match->path, path);

                movesOut.erase (match);
            }
            else
            {
                appeared (path, isFolder);
            }
        }
        else if ((event.mask & IN_CREATE) != 0)
        {
            appeared (path, isFolder);
        }
        else if ((event.mask & IN_DELETE) != 0)
        {
            collect (path, fileDeleted);
        }
        else if ((event.mask & (IN_MODIFY | IN_ATTRIB)) != 0)
        {
            collect (path, fileUpdated);
        }
    }

    void appeared (const juce::String& path, bool isFolder)
    {
        collect (path, fileCreated);

        // What a new folder already holds was made before its watch existed.
        if (isFolder)
            watchTree (path, true);
    }

    void collect (const juce::String& path, FileSystemEvent event)
    {
        collected.push_back ({ path, event });
    }

    //==============================================================================
    void watchTree (const juce::String& top, bool reportContents)
    {
        std::vector<juce::String> toVisit { top };

        while (! toVisit.empty())
        {
            const auto folderPath = toVisit.back();
            toVisit.pop_back();

            const auto fullPath = basePath + folderPath;
            const auto mask = folderPath.isEmpty() ? watchMask : (watchMask | IN_DONT_FOLLOW);
            const auto wd = ::inotify_add_watch (inotifyFd, fullPath.toRawUTF8(), mask);

            if (wd < 0)
                continue;

            watchPaths[wd] = folderPath;

            auto* dir = ::opendir (fullPath.toRawUTF8());

            if (dir == nullptr)
                continue;

            const auto parentPath = folderPath.isEmpty() ? basePath : fullPath + "/";

            while (const auto* entry = ::readdir (dir))
            {
                if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                    continue;

                const auto path = childPath (folderPath, juce::String::fromUTF8 (entry->d_name));

                if (reportContents)
                    collect (path, fileCreated);

                if (isRealDirectory (*entry, parentPath))
                    toVisit.push_back (path);
            }

            ::closedir (dir);
        }
    }

    void rewatchTree()
    {
        const auto previous = std::exchange (watchPaths, {});
        watchTree ({}, false);

        for (const auto& [wd, path] : previous)
            if (watchPaths.count (wd) == 0)
                ::inotify_rm_watch (inotifyFd, wd);

        rootGone = watchPaths.empty();
    }

    void renameWatches (const juce::String& from, const juce::String& to)
    {
        for (auto& [wd, path] : watchPaths)
            if (isSameOrInside (path, from))
                path = to + path.substring (from.length());
    }

    void unwatchTree (const juce::String& top)
    {
        for (auto it = watchPaths.begin(); it != watchPaths.end();)
        {
            if (isSameOrInside (it->second, top))
            {
                ::inotify_rm_watch (inotifyFd, it->first);
                it = watchPaths.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    // A move-from that found no partner left the tree: a deletion.
    void flushMovesOut (bool all)
    {
        for (auto it = movesOut.begin(); it != movesOut.end();)
        {
            if (all || it->waitedOneRead)
            {
                collect (it->path, fileDeleted);

                if (it->isFolder)
                    unwatchTree (it->path);

                it = movesOut.erase (it);
            }
            else
            {
                it->waitedOneRead = true;
                ++it;
            }
        }
    }

    //==============================================================================
    void publish()
    {
        if (collected.empty() && ! rescanNeeded)
            return;

        {
            const juce::ScopedLock sl (lock);

            for (auto& change : collected)
                if (pendingKeys.emplace (change.path, change.event).second)
                    pending.push_back (std::move (change));

            pendingRescan = pendingRescan || rescanNeeded;
        }

        collected.clear();
        rescanNeeded = false;
        triggerAsyncUpdate();
    }

    // Listeners run without the lock, and may delete this object (removeFolder) or the whole
    // watcher: everything needed afterwards is copied, and delivery stops once this is gone.
    void handleAsyncUpdate() override
    {
        std::vector<Change> changes;
        bool rescan = false;

        {
            const juce::ScopedLock sl (lock);
            changes.swap (pending);
            pendingKeys.clear();
            rescan = std::exchange (pendingRescan, false);
        }

        if (changes.empty() && ! rescan)
            return;

        const juce::WeakReference<Impl> self (this);
        const BailOutWhenRemoved checker { self };
        const auto watchedFolder = folder;
        const auto base = basePath;
        auto& listenerList = owner.listeners;

        listenerList.callChecked (checker, [&] (FileSystemWatcher::Listener& l) { l.folderChanged (watchedFolder); });

        for (const auto& change : changes)
        {
            if (self == nullptr)
                return;

            const juce::File file (base + change.path);
            listenerList.callChecked (checker, [&] (FileSystemWatcher::Listener& l) { l.fileChanged (file, change.event); });
        }
    }

    //==============================================================================
    FileSystemWatcher& owner;
    const juce::File folder;
    const juce::String basePath; // the folder's path with a trailing slash

    juce::CriticalSection lock;
    std::vector<Change> pending;                                   // guarded by lock
    std::set<std::pair<juce::String, FileSystemEvent>> pendingKeys; // guarded by lock
    bool pendingRescan = false;                                    // guarded by lock

    int inotifyFd = -1, wakeFd = -1;

    // Set up before the thread starts, then used by the watcher thread only.
    std::map<int, juce::String> watchPaths; // watch descriptor -> folder relative to the root
    std::vector<MoveOut> movesOut;
    std::vector<Change> collected;
    bool rescanNeeded = false, rootGone = false;
    std::array<char, 64 * 1024> buffer {};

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
    removeAllFolders();
}

void FileSystemWatcher::addFolder (const juce::File& folder)
{
    for (auto* impl : watched)
        if (impl->getFolder() == folder)
            return;

    watched.add (new Impl (*this, folder));
}

void FileSystemWatcher::removeFolder (const juce::File& folder)
{
    for (auto i = watched.size(); --i >= 0;)
    {
        if (watched.getUnchecked (i)->getFolder() == folder)
        {
            watched.remove (i);
            return;
        }
    }
}

void FileSystemWatcher::removeAllFolders()
{
    watched.clear();
}

juce::Array<juce::File> FileSystemWatcher::getWatchedFolders() const
{
    juce::Array<juce::File> folders;

    for (auto* impl : watched)
        folders.add (impl->getFolder());

    return folders;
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
