#pragma once

#include "framework/FileSystemWatcher.h"
#include "framework/Resources.h"
#include "sampler/FileBackedMapping.h"
#include "sampler/SampleMapConverter.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

//==============================================================================
/**
    The library of mapping files in the mappings folder: where that folder is, which mappings
    lie in it, and who wants to hear when that changes.

    Scans run on the "Mapping Read Thread" (or on the caller's thread for a forced refresh),
    one pass at a time. Files are read and parsed without the cache lock, which is taken only to
    merge a pass's result, so readers of the library never wait for the disk. A scan walks the
    folder's tree, following symbolic links that stay inside it and never visiting a folder
    twice.
*/
class MappingFileManager : public sampler2::SampleMapConverter::Listener,
                           private juce::Thread,
                           private FileSystemWatcher::Listener
{
public:
    //==============================================================================
    /** Told about the library; called on the thread that ran the scan, after the cache lock
        was released. Hand the news to your own thread and return. */
    class Listener
    {
    public:
        /** The library gained or lost entries. */
        virtual void mappingsChanged() {}

        /** A listed mapping file changed on disk; the mapping is its new content. */
        virtual void mappingChanged (sampler2::FileBackedMapping) {}

        /** A mapping file left the library. */
        virtual void mappingRemoved (const juce::File&) {}

    protected:
        ~Listener() = default;
    };

    /** A legacy set being converted. */
    struct Conversion
    {
        juce::String name;
        juce::File monolithFile;
        float progress = 0.0f;
    };

    //==============================================================================
    /** Only mappings with one of these names enter the library (all, when empty). Settles the
        mappings folder, starts the first scan and watches the folder: when it is missing or
        goes, it is scanned again once it is there. UI. */
    explicit MappingFileManager (juce::StringArray allowedNames);

    /** Stops watching, then waits for a running scan to notice and end. UI. */
    ~MappingFileManager() override;

    //==============================================================================
    /** The mappings folder: the folder the user chose, else the default ("samples" in the shared
        data folder). Any thread. */
    juce::File getMappingsPath() const;

    /** Makes a folder the mappings folder, remembers it in the settings, watches it and scans
        it. Anything but an existing folder is refused (returns false). UI. */
    bool setMappingsPath (const juce::File& folder);

    /** The mapping of a file, from the library or read now; nothing when it is not a readable
        mapping. The allowed names do not apply and the file may lie anywhere: files from
        elsewhere are remembered beside the library, never listed and never reported removed by
        a scan. Any thread except RT. */
    std::optional<sampler2::FileBackedMapping> getMapping (const juce::File& file);

    /** One scan pass on this thread; the library's listeners hear of what changed. Any thread
        except RT. */
    void rescan();

    /** Asks the scan thread for a pass. Any thread. */
    void requestScan();

    //==============================================================================
    /** A copy of the library in library order (copies share the mapping data). Any thread. */
    std::vector<sampler2::FileBackedMapping> getLibrary() const;

    /** The first entry of the library, if any. Any thread. */
    std::optional<sampler2::FileBackedMapping> getFirstMapping() const;

    /** True once the first scan pass ended. Any thread. */
    bool hasScanned() const noexcept                { return scanned.load(); }

    /** False when the last scan pass found no mappings folder (a drive that is not connected):
        the library then keeps what it had. True before the first pass. Any thread. */
    bool isFolderFound() const noexcept             { return folderFound.load(); }

    /** True while a scan is wanted or running. Any thread. */
    bool isScanning() const noexcept                { return scanWanted.load() || scanRunning.load(); }

    /** Conversions in progress, by set file. Any thread. */
    std::map<juce::File, Conversion> getConversions() const;

    //==============================================================================
    /** Listeners may be added and removed on any thread; once removeListener returns the
        listener is not being called. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    //==============================================================================
    void conversionFinished (const juce::File& setFile, const sampler2::FileBackedMapping& result) override;
    void conversionProgress (const juce::String& setName, const juce::File& setFile,
                             const juce::File& monolithFile, float progress) override;

    /** Folders below the mappings folder deeper than this are not scanned. */
    static constexpr int maxFolderDepth = 32;

    static constexpr const char* threadName = "Mapping Read Thread";

private:
    //==============================================================================
    struct FileStamp
    {
        juce::int64 size = -1, modified = 0;

        static FileStamp of (const juce::File& file);
        bool operator== (const FileStamp& other) const noexcept { return size == other.size && modified == other.modified; }
        bool operator!= (const FileStamp& other) const noexcept { return ! operator== (other); }
    };

    struct Entry
    {
        sampler2::FileBackedMapping mapping;
        FileStamp stamp;
    };

    void run() override;
    void folderChanged (const juce::File& folder) override;

    juce::File resolveMappingsPath();
    void scanPass (const std::function<bool()>& shouldStop);
    std::vector<juce::File> findMappingFiles (const juce::File& folder, const std::function<bool()>& shouldStop,
                                              std::set<std::string>& misnamed) const;
    bool isAllowed (const sampler2::FileBackedMapping& mapping) const;
    void rebuildIndex();

    template <typename Callback>
    void callListeners (Callback&& callback);

    //==============================================================================
    const juce::StringArray allowedNames;
    std::shared_ptr<Resources> resources;

    mutable std::mutex pathLock;
    juce::File mappingsPath;

    std::mutex listenerLock;                 // held while listeners are called
    std::vector<Listener*> listeners;

    std::mutex scanLock;                     // one pass at a time
    mutable juce::SpinLock cacheLock;        // the library, its index and the files from elsewhere
    std::vector<Entry> cache;
    std::map<juce::File, size_t> index;
    std::map<juce::File, Entry> outsideEntries;
    std::map<juce::File, Conversion> conversions;

    // Listed files that left the library because they no longer read while they still exist
    // (being rewritten in place, or broken): their removal waits until they are gone. Scan only.
    std::set<juce::File> unreadableFiles;

    // Mapping files whose paths are not UTF-8, as found by the last pass: each is named in the
    // error log when a pass first finds it. Scan only.
    std::set<std::string> misnamedFiles;

    std::mutex threadStartLock;
    std::atomic<bool> scanWanted { false }, scanRunning { false }, scanned { false }, folderFound { true };

    FileSystemWatcher watcher;

    JUCE_DECLARE_NON_COPYABLE (MappingFileManager)
};
