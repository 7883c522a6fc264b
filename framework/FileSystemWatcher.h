#pragma once

#include <juce_events/juce_events.h>

//==============================================================================
/**
    Tells listeners on the message thread that something changed inside a watched folder (its
    sub-folders included), and which files changed in what way.

    Every watched folder has its own background thread reading the kernel's change queue. Changes
    are collected, duplicates dropped, and delivered in batches: first folderChanged, then one
    fileChanged per collected change. Everything but the watcher threads runs on the message
    thread: adding and removing folders and listeners, and delivery.
*/
class FileSystemWatcher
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
            changes (a burst too big to queue), so rescan the folder. UI. */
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
        folder that cannot be watched (missing, not a folder) is listed but never reports. UI. */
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

    juce::ListenerList<Listener> listeners;
    juce::OwnedArray<Impl> watched;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileSystemWatcher)
};
