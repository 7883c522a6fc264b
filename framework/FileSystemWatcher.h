#pragma once

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

//==============================================================================
/**
    Tells listeners on the message thread that something changed inside a watched folder (its
    sub-folders included), and which files changed in what way.

    One background thread reads one kernel change queue (an inotify instance) for all of a
    watcher's folders, with a watch on every folder of each tree: the system allows a user few
    such queues (128 by default) but many watches. The thread runs while any watched folder
    exists. Changes are collected per watched folder, duplicates dropped, and delivered in
    batches: first folderChanged, then one fileChanged per collected change. A folder that cannot
    be watched (no permission, the system's watch limit reached) is named in the error log.

    A watched folder that is missing, or that goes (deleted, moved away, unmounted), is looked
    for again every second on the message thread; once it is there it is watched again and its
    listeners get a folderChanged alone. A timer rather than a watch on a parent folder, because
    mounting a drive tells no watch.

    Everything but the watcher thread runs on the message thread: adding and removing folders
    and listeners, the look for missing folders, and delivery.
*/
class FileSystemWatcher : private juce::Timer
{
public:
    //==============================================================================
    /** What happened to a file. A rename inside the watched tree is a pair of calls, old name
        first; a move into or out of the tree is a creation or a deletion. */
    enum FileSystemEvent
    {
        fileCreated = 0,
        fileDeleted = 1,
        fileUpdated = 2,
        fileRenamedOldName = 3,
        fileRenamedNewName = 4
    };

    //==============================================================================
    /** Receives the changes of the watched folders, always on the message thread. A listener may
        remove the folder it is told about, or delete the watcher, from inside either call. */
    class Listener
    {
    public:
        virtual ~Listener();

        /** Something changed inside this watched folder. Also sent alone when the system dropped
            changes (a burst too big to queue), or when a missing folder is there again, so
            rescan the folder. UI. */
        virtual void folderChanged (const juce::File& folder);

        /** One change of one file or sub-folder, after the batch's folderChanged. UI. */
        virtual void fileChanged (const juce::File& file, FileSystemEvent event);
    };

    //==============================================================================
    FileSystemWatcher();

    /** Stops every watcher thread without waiting for a time-out. UI. */
    ~FileSystemWatcher();

    //==============================================================================
    /** Starts watching a folder and everything below it; nothing when it is already watched. A
        folder that is missing (or not a folder) is listed, and watched once it is there. UI. */
    void addFolder (const juce::File& folder);

    /** Stops watching a folder; nothing when it is not watched. UI. */
    void removeFolder (const juce::File& folder);

    /** Stops watching every folder. UI. */
    void removeAllFolders();

    /** The watched folders in the order they were added. UI. */
    juce::Array<juce::File> getWatchedFolders() const;

    //==============================================================================
    /** Adds a listener; ignored when null or already added. UI. */
    void addListener (Listener* listener);

    /** Removes a listener. UI. */
    void removeListener (Listener* listener);

private:
    //==============================================================================
    class Impl;

    struct WatchedFolder
    {
        juce::File folder;
        int rootId;         // -1: not watched
        bool mayAppear;     // not watched because it was missing: tried again once it is there
    };

    void timerCallback() override;
    void lookForMissingFolders();

    juce::ListenerList<Listener> listeners;
    std::vector<WatchedFolder> watched;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileSystemWatcher)
};
