/*
 * Keeps a list of the mapping files below one folder up to date and serves copies of it. A
 * request, from the constructor, a new folder, the watcher or a finished conversion, sets off a
 * background pass that walks the folder, reads new or changed files, swaps the new list in and
 * then tells the listeners. The list, its index, the entries from elsewhere and the conversions
 * share cacheLock, a spin lock that is not held while files are read or listeners run. Passes
 * exclude one another through scanLock.
 */
#include "instrument/MappingFileManager.h"

#include "framework/Utilities.h"

#include <algorithm>
#include <filesystem>
#include <set>

namespace
{
namespace fs = std::filesystem;

constexpr juce::int64 maxLegacyPathFileSize = 64 * 1024;

// Compares whole path components, so with root /a/b the path /a/b/c is inside and /a/bc is not;
// root itself counts as inside. Both paths must be canonical, as a link or .. is not resolved
// here.
bool isInside (const fs::path& candidate, const fs::path& root)
{
    auto c = candidate.begin();

    for (auto r = root.begin(); r != root.end(); ++r, ++c)
        if (c == candidate.end() || *c != *r)
            return false;

    return true;
}

/** A stored folder path, or nothing when it cannot name a folder here (relative, or written on
    Windows). */
std::optional<juce::File> storedFolder (const juce::String& path)
{
    const auto normalised = path.trim().replaceCharacter ('\\', '/');

    if (! juce::File::isAbsolutePath (normalised))
        return std::nullopt;

    return juce::File (normalised);
}

/** A path for the log: bytes that are not UTF-8 written as \xNN. */
juce::String escapedPath (std::string_view path)
{
    juce::String text;

    while (! path.empty())
    {
        // For the bytes a, b, E9, c the first turn adds ab and \xe9 and drops three bytes, the
        // second adds c. Well-formed text gives npos, which min turns into the full size.
        const auto bad = std::min (findMalformedUTF8 (path), path.size());
        text += juce::String::fromUTF8 (path.data(), static_cast<int> (bad));

        if (bad < path.size())
            text += "\\x" + juce::String::toHexString (static_cast<int> (static_cast<unsigned char> (path[bad]))).paddedLeft ('0', 2);

        path.remove_prefix (std::min (bad + 1, path.size()));
    }

    return text;
}
} // namespace

//==============================================================================
MappingFileManager::FileStamp MappingFileManager::FileStamp::of (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
}

//==============================================================================
MappingFileManager::MappingFileManager (juce::StringArray names)
    : juce::Thread (threadName),
      allowedNames (std::move (names)),
      resources (Resources::getInstance())
{
    const auto folder = resolveMappingsPath();

    {
        const std::lock_guard<std::mutex> lock (pathLock);
        mappingsPath = folder;
    }

    // A missing folder (a drive not mounted yet) is watched once it is there, and scanned then.
    watcher.addListener (this);
    watcher.addFolder (folder);

    requestScan();
}

MappingFileManager::~MappingFileManager()
{
    // Comes first, so that a folder change cannot start the thread again after the wait below.
    watcher.removeListener (this);

    // A pass checks between files, so it ends promptly: no time-out that could kill it.
    signalThreadShouldExit();
    waitForThreadToExit (-1);
}

//==============================================================================
juce::File MappingFileManager::resolveMappingsPath()
{
    // Later steps win over earlier ones: the default folder, the stored samplepath, the folder
    // from the old text file, then customSamplePath.
    auto& config = resources->getConfigFile();
    auto defaultFolder = getCommonDataFolder().getChildFile ("samples");
    defaultFolder.createDirectory();

    bool changed = false;

    if (! config.containsKey ("samplepath"))
    {
        config.setValue ("samplepath", defaultFolder.getFullPathName());
        changed = true;
    }

    // An older version kept the folder in a file of its own; it is taken over once.
    const auto legacy = getUserDataFolder().getChildFile ("samplepath.txt");

    if (legacy.existsAsFile())
    {
        const auto text = legacy.getSize() <= maxLegacyPathFileSize ? legacy.loadFileAsString() : juce::String();
        // Deleted before its text is judged, so an unusable path is not tried again at the next
        // start. The path replaces samplepath only if the folder exists and has a .vlmr file
        // directly in it.
        legacy.deleteFile();

        if (const auto folder = storedFolder (text);
            folder.has_value() && folder->isDirectory()
            && ! folder->findChildFiles (juce::File::findFiles, false, "*.vlmr").isEmpty())
        {
            config.setValue ("samplepath", folder->getFullPathName());
            changed = true;
        }
    }

    if (changed)
        config.saveIfNeeded();

    auto result = storedFolder (config.getValue ("samplepath", defaultFolder.getFullPathName())).value_or (defaultFolder);

    if (config.containsKey ("customSamplePath"))
        if (const auto custom = storedFolder (config.getValue ("customSamplePath")))
            result = *custom;

    return result;
}

juce::File MappingFileManager::getMappingsPath() const
{
    const std::lock_guard<std::mutex> lock (pathLock);
    return mappingsPath;
}

bool MappingFileManager::setMappingsPath (const juce::File& folder)
{
    if (! folder.isDirectory())
        return false;

    auto& config = resources->getConfigFile();
    config.setValue ("customSamplePath", folder.getFullPathName());
    config.saveIfNeeded();

    {
        const std::lock_guard<std::mutex> lock (pathLock);
        mappingsPath = folder;
    }

    watcher.removeAllFolders();
    watcher.addFolder (folder);
    // A pass already running took the old folder at its start; the request makes the thread run
    // another with the new one.
    requestScan();
    return true;
}

//==============================================================================
void MappingFileManager::requestScan()
{
    // Set before the lock is taken: run tests it and clears scanRunning under that lock, so either
    // the running loop picks the request up or this call finds scanRunning false and starts a
    // thread.
    scanWanted = true;

    const std::lock_guard<std::mutex> lock (threadStartLock);

    // A running loop sees the request before it ends.
    if (scanRunning)
        return;

    scanRunning = true;

    // The previous run cleared scanRunning as its last step; let it finish leaving.
    waitForThreadToExit (-1);
    startThread();
}

void MappingFileManager::run()
{
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (threadStartLock);

            if (! scanWanted || threadShouldExit())
            {
                scanRunning = false;
                return;
            }

            // Cleared before the pass, so requests that arrive during it lead to one more pass,
            // however many they are.
            scanWanted = false;
        }

        scanPass ([this] { return threadShouldExit(); });
    }
}

// Runs a whole pass on the calling thread, after waiting for a background pass in progress;
// listeners are called from here too.
void MappingFileManager::rescan()
{
    scanPass ([] { return false; });
}

void MappingFileManager::folderChanged (const juce::File&)
{
    requestScan();
}

//==============================================================================
std::vector<juce::File> MappingFileManager::findMappingFiles (const juce::File& folder,
                                                              const std::function<bool()>& shouldStop,
                                                              std::set<std::string>& misnamed) const
{
    std::error_code error;
    const auto root = fs::canonical (folder.getFullPathName().toStdString(), error);

    if (error)
        return {};

    std::vector<juce::File> found;
    std::set<fs::path> visitedFolders, seenFiles;

    // Links are followed by their real targets: a link out of the folder is skipped, and a
    // folder reached twice (a link cycle, or two links to one place) is walked once.
    const std::function<void (const fs::path&, const fs::path&, int)> walk
        = [&] (const fs::path& walked, const fs::path& real, int depth)
    {
        if (depth > maxFolderDepth || ! visitedFolders.insert (real).second)
            return;

        std::error_code iterationError;
        auto options = fs::directory_options::skip_permission_denied;

        // Walks the path as it was reached, not its real target, so the listed files keep the
        // names they have below the chosen folder. An error in the iteration ends this folder and
        // keeps what was found before.
        for (fs::directory_iterator it (walked, options, iterationError), end; ! iterationError && it != end;
             it.increment (iterationError))
        {
            if (shouldStop())
                return;

            // Kept apart from iterationError, so one dangling link skips an entry and does not end
            // the loop.
            std::error_code entryError;
            const auto target = fs::canonical (it->path(), entryError);

            if (entryError || ! isInside (target, root))
                continue;

            const auto status = fs::status (target, entryError);

            if (entryError)
                continue;

            // The extension is that of the entry, not of a link's target, and is case-sensitive:
            // .SM2 is passed over. Two names for one file give one entry, the name met first.
            if (fs::is_directory (status))
                walk (it->path(), target, depth + 1);
            else if (fs::is_regular_file (status) && it->path().extension() == ".sm2" && seenFiles.insert (target).second)
            {
                // A juce::String cannot hold a name that is not UTF-8 (an old archive's Latin-1):
                // the file it named would not be the one found.
                if (const auto& path = it->path().native(); findMalformedUTF8 (path) == std::string::npos)
                    found.emplace_back (juce::String::fromUTF8 (path.data(), static_cast<int> (path.size())));
                else
                    misnamed.insert (path);
            }
        }
    };

    walk (folder.getFullPathName().toStdString(), root, 0);
    return found;
}

// The whole name must match, upper and lower case included: with piano as the one allowed name,
// Piano is refused. An empty list allows all names.
bool MappingFileManager::isAllowed (const sampler2::FileBackedMapping& mapping) const
{
    return allowedNames.isEmpty() || allowedNames.contains (juce::String (mapping.getState().getName()), false);
}

void MappingFileManager::scanPass (const std::function<bool()>& shouldStop)
{
    // Held until the listeners have been called, so a listener must not call rescan from its
    // callback.
    const std::lock_guard<std::mutex> pass (scanLock);
    const auto folder = getMappingsPath();
    folderFound = folder.isDirectory();

    // With the folder gone, the cached entries stay and no listener is told, so an unmounted drive
    // does not empty the library.
    if (! folderFound)
    {
        scanned = true;
        return;
    }

    std::set<std::string> misnamed;
    const auto found = findMappingFiles (folder, shouldStop, misnamed);

    // A stopped walk has not met all files, and the missing ones would be taken for removed.
    if (shouldStop())
        return;

    for (const auto& path : misnamed)
        if (misnamedFiles.count (path) == 0)
            resources->errorLog.logMessage ("the mapping file " + escapedPath (path)
                                            + " is left out: its name is not UTF-8; rename it to list it");

    misnamedFiles = std::move (misnamed);

    std::map<juce::File, FileStamp> known;

    {
        const juce::SpinLock::ScopedLockType lock (cacheLock);

        for (const auto& entry : cache)
            known.emplace (entry.mapping.file, entry.stamp);
    }

    // Read without the lock: only files that are new or changed since they were read.
    std::vector<Entry> added;
    std::vector<sampler2::FileBackedMapping> readAgain;
    std::map<juce::File, Entry> changed;
    std::set<juce::File> foundFiles, unusable;

    for (const auto& file : found)
    {
        if (shouldStop())
            return;

        foundFiles.insert (file);
        // Taken before the file is read: if it is written meanwhile, the older stamp will not
        // match at the next pass and the file is read again.
        const auto stamp = FileStamp::of (file);
        const auto previous = known.find (file);

        if (previous != known.end() && previous->second == stamp)
            continue;

        auto mapping = sampler2::FileBackedMapping::load (file);
        const auto usable = mapping.has_value() && isAllowed (*mapping);

        if (previous == known.end())
        {
            if (usable)
            {
                // A file that had become unreadable left the cache, so it counts as new here;
                // readAgain makes sure its return is also reported as a change. Copied before the
                // move below.
                if (unreadableFiles.erase (file) > 0)
                    readAgain.push_back (*mapping);

                added.push_back ({ std::move (*mapping), stamp });
            }
        }
        else if (usable)
        {
            changed.emplace (file, Entry { std::move (*mapping), stamp });
        }
        else
        {
            unusable.insert (file);
        }
    }

    // Only the new entries are sorted, then added at the end, so listed ones keep their places:
    // with C listed, new B and A give C, A, B. The comparison is by bytes, which puts Z before a.
    std::sort (added.begin(), added.end(), [] (const Entry& a, const Entry& b)
    {
        return a.mapping.file.getFileNameWithoutExtension().toStdString()
               < b.mapping.file.getFileNameWithoutExtension().toStdString();
    });

    std::vector<juce::File> removed;
    std::vector<sampler2::FileBackedMapping> changedMappings;
    bool libraryChanged = false;

    // A file that was unreadable and is now gone is reported as removed here, as it has no cache
    // entry left to show it.
    for (auto it = unreadableFiles.begin(); it != unreadableFiles.end();)
    {
        if (foundFiles.count (*it) == 0)
        {
            removed.push_back (*it);
            it = unreadableFiles.erase (it);
        }
        else
        {
            ++it;
        }
    }

    {
        const juce::SpinLock::ScopedLockType lock (cacheLock);
        std::vector<Entry> kept;
        kept.reserve (cache.size() + added.size());

        for (auto& entry : cache)
        {
            const auto& file = entry.mapping.file;

            if (foundFiles.count (file) == 0)
            {
                removed.push_back (file);
                continue;
            }

            // A read while the file is rewritten in place sees it cut short: the loaded piano
            // stays until the file reads again or is gone.
            if (unusable.count (file) > 0)
            {
                // Off the list but not in removed: listeners hear that the library changed, not
                // that the mapping went.
                unreadableFiles.insert (file);
                libraryChanged = true;
                continue;
            }

            if (auto update = changed.find (file); update != changed.end())
            {
                entry = std::move (update->second);
                changedMappings.push_back (entry.mapping);
            }

            kept.push_back (std::move (entry));
        }

        for (auto& entry : added)
        {
            outsideEntries.erase (entry.mapping.file);
            kept.push_back (std::move (entry));
        }

        cache = std::move (kept);
        rebuildIndex();
    }

    scanned = true;

    // Called after cacheLock is released, as a listener may ask for mappings and a spin lock taken
    // twice by one thread never returns. Listeners hear of the new list first, then of single
    // files.
    if (libraryChanged || ! added.empty() || ! removed.empty() || ! changedMappings.empty())
        callListeners ([] (Listener& l) { l.mappingsChanged(); });

    changedMappings.insert (changedMappings.end(), readAgain.begin(), readAgain.end());

    for (const auto& mapping : changedMappings)
        callListeners ([&mapping] (Listener& l) { l.mappingChanged (mapping); });

    for (const auto& file : removed)
        callListeners ([&file] (Listener& l) { l.mappingRemoved (file); });
}

void MappingFileManager::rebuildIndex()
{
    index.clear();

    for (size_t i = 0; i < cache.size(); ++i)
        index.emplace (cache[i].mapping.file, i);
}

//==============================================================================
std::optional<sampler2::FileBackedMapping> MappingFileManager::getMapping (const juce::File& file)
{
    // A cached mapping is returned only while the file's stamp still matches. Files outside the
    // library are kept in outsideEntries, without the isAllowed test.
    const auto stamp = FileStamp::of (file);

    {
        const juce::SpinLock::ScopedLockType lock (cacheLock);

        if (const auto hit = index.find (file); hit != index.end() && cache[hit->second].stamp == stamp)
            return cache[hit->second].mapping;

        if (const auto hit = outsideEntries.find (file); hit != outsideEntries.end() && hit->second.stamp == stamp)
            return hit->second.mapping;
    }

    auto mapping = sampler2::FileBackedMapping::load (file);

    if (! mapping.has_value())
        return std::nullopt;

    {
        const juce::SpinLock::ScopedLockType lock (cacheLock);

        // A listed file that changed is taken in again by the next scan, which tells listeners.
        if (index.count (file) == 0)
            outsideEntries.insert_or_assign (file, Entry { *mapping, stamp });
    }

    return mapping;
}

std::vector<sampler2::FileBackedMapping> MappingFileManager::getLibrary() const
{
    const juce::SpinLock::ScopedLockType lock (cacheLock);
    std::vector<sampler2::FileBackedMapping> library;
    library.reserve (cache.size());

    for (const auto& entry : cache)
        library.push_back (entry.mapping);

    return library;
}

// Nothing until a pass has found a usable file; later the front stays the same while its file is
// listed.
std::optional<sampler2::FileBackedMapping> MappingFileManager::getFirstMapping() const
{
    const juce::SpinLock::ScopedLockType lock (cacheLock);

    if (cache.empty())
        return std::nullopt;

    return cache.front().mapping;
}

std::map<juce::File, MappingFileManager::Conversion> MappingFileManager::getConversions() const
{
    const juce::SpinLock::ScopedLockType lock (cacheLock);
    return conversions;
}

//==============================================================================
void MappingFileManager::addListener (Listener* listener)
{
    const std::lock_guard<std::mutex> lock (listenerLock);

    if (listener != nullptr && std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

// Waits for callbacks in progress, so the listener is not called after this returns. It must not
// be called from inside a callback, which already holds the lock.
void MappingFileManager::removeListener (Listener* listener)
{
    const std::lock_guard<std::mutex> lock (listenerLock);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

template <typename Callback>
void MappingFileManager::callListeners (Callback&& callback)
{
    const std::lock_guard<std::mutex> lock (listenerLock);

    for (auto* listener : listeners)
        callback (*listener);
}

//==============================================================================
void MappingFileManager::conversionFinished (const juce::File& setFile, const sampler2::FileBackedMapping&)
{
    {
        // The lock is released before requestScan, which may wait for the thread to end.
        const juce::SpinLock::ScopedLockType lock (cacheLock);
        conversions.erase (setFile);
    }

    requestScan();
}

void MappingFileManager::conversionProgress (const juce::String&, const juce::File& setFile,
                                             const juce::File&, float progress)
{
    const juce::SpinLock::ScopedLockType lock (cacheLock);

    // A report that comes after the conversion finished finds no entry and is dropped rather than
    // bringing it back.
    if (const auto entry = conversions.find (setFile); entry != conversions.end())
        entry->second.progress = progress;
}
