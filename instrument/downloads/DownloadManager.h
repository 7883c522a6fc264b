#pragma once

#include "instrument/downloads/DownloadJob.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

//==============================================================================
/**
    Every download of one processor instance, by id, from its queueing until the page clears
    the table. The "Download Queue Thread" starts queued jobs; every job transfers on its own
    thread, and the jobs' reports are passed on to this manager's listeners.

    Targets must lie inside the downloads folder (the mappings folder), or inside a folder the
    user picked for a retry. A job whose address or target is refused is listed with an Error
    and never started. Ids count up for the manager's whole life, across clears.
*/
class DownloadManager : private juce::Thread,
                        private DownloadJob::Listener
{
public:
    //==============================================================================
    class Listener
    {
    public:
        /** A job's status or progress changed. UI. */
        virtual void downloadUpdated (DownloadJob*) {}

    protected:
        ~Listener() = default;
    };

    /** Where downloads may go; asked whenever a target is checked. Starts the queue thread. UI. */
    explicit DownloadManager (std::function<juce::File()> getDownloadsFolder);

    /** Stops the queue thread and every job; unfinished jobs delete their partial files. UI. */
    ~DownloadManager() override;

    //==============================================================================
    /** Lists a new job and queues it for starting; returns its id. UI. */
    int queueDownload (const juce::String& name, const juce::String& url, const juce::String& targetPath);

    /** These do nothing for an id that is not listed. UI. */
    void pauseDownload (int id);
    void resumeDownload (int id);
    void cancelDownload (int id);

    /** Starts a stopped job again from its first byte, into a new folder when one is given and
        exists (the target keeps its file name). A running or completed job is left alone. UI. */
    void retryDownload (int id, std::optional<juce::File> newFolder = std::nullopt);

    /** Empties the table. Jobs still running are told to stop first, all at once, so this
        takes only as long as the slowest thread needs to notice. UI. */
    void clearDownloads();

    //==============================================================================
    /** The "DownloadProgress" objects of every listed job, in queue order. UI. */
    velmora::Value getDownloads() const;

    /** A listed job, or nullptr. UI. */
    DownloadJob* getJob (int id) const;

    /** Options for jobs queued from now on; for tests. UI. */
    void setJobOptions (DownloadJob::Options options);

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    static constexpr const char* threadName = "Download Queue Thread";

private:
    //==============================================================================
    struct Entry
    {
        std::unique_ptr<DownloadJob> job;
        juce::File chosenFolder;        // a folder the user picked in a retry
    };

    void run() override;
    void jobUpdated (DownloadJob* job) override;

    juce::String checkTarget (const juce::File& target, const juce::File& chosenFolder) const;
    void enqueue (int id);
    static void destroyJobs (std::map<int, Entry> jobs);

    //==============================================================================
    const std::function<juce::File()> getDownloadsFolder;

    juce::CriticalSection listenerLock;
    juce::Array<Listener*> listeners;

    // The table is changed on the message thread only, always under the lock; the queue
    // thread reads it under the lock, so a job it starts cannot be cleared meanwhile.
    mutable std::mutex lock;
    std::map<int, Entry> jobs;
    std::deque<int> startQueue;

    int nextId = 0;
    DownloadJob::Options jobOptions;

    JUCE_DECLARE_NON_COPYABLE (DownloadManager)
};
