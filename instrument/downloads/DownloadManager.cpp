/*
 * Keeps the download jobs by id and feeds them to a queue thread that starts them. A queued or
 * retried job first gets its status, then its id joins the start queue, and the thread is woken to
 * call start(). Each job then transfers on its own thread, so the queue sets an order of starting
 * but no limit on how many run together. One lock guards the job map and the start queue, another
 * the listeners, to whom job reports are passed on.
 */
#include "instrument/downloads/DownloadManager.h"

#include "instrument/downloads/DownloadFiles.h"

DownloadManager::DownloadManager (std::function<juce::File()> folder)
    : juce::Thread (threadName), getDownloadsFolder (std::move (folder))
{
    // Started in the body, when the members that run() uses have been constructed.
    startThread();
}

DownloadManager::~DownloadManager()
{
    signalThreadShouldExit();
    // The idle thread waits without a timeout, so it has to be woken to see the exit flag set
    // above.
    notify();
    stopThread (2000);
    // Comes after the queue thread is stopped, so that run() does not start a job while the jobs
    // are being destroyed.
    clearDownloads();
}

//==============================================================================
int DownloadManager::queueDownload (const juce::String& name, const juce::String& url, const juce::String& targetPath)
{
    // Clearing the list leaves this counter alone, so an old id does not come to mean a newer job.
    const auto id = nextId++;
    auto refused = HttpTransfer::checkURL (url);
    juce::File target;

    // A refused request still gets a job and an id; the reason then shows up as that job's Error.
    if (refused.isEmpty())
    {
        if (juce::File::isAbsolutePath (targetPath))
        {
            target = juce::File (targetPath);
            refused = checkTarget (target, {});
        }
        else
        {
            refused = "the target is not a full path";
        }
    }

    auto job = std::make_unique<DownloadJob> (name, url, target, id, jobOptions);
    auto* added = job.get();
    added->addListener (this);

    {
        const std::lock_guard<std::mutex> guard (lock);
        jobs[id] = { std::move (job), {} };
    }

    if (refused.isNotEmpty())
    {
        added->fail (refused);
    }
    else
    {
        // The status must be set before the id is queued: run() drops an id whose job is neither
        // Queued nor Retrying.
        added->setStatus (0.0f, DownloadStatus::Queued);
        enqueue (id);
    }

    return id;
}

void DownloadManager::pauseDownload (int id)
{
    if (auto* job = getJob (id))
        job->requestPause();
}

void DownloadManager::resumeDownload (int id)
{
    // Held during the call because run() calls start() under the same lock, and a job's requests
    // must not overlap its start.
    const std::lock_guard<std::mutex> guard (lock);

    if (const auto entry = jobs.find (id); entry != jobs.end())
        entry->second.job->resume();
}

void DownloadManager::cancelDownload (int id)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (const auto entry = jobs.find (id); entry != jobs.end())
        entry->second.job->requestCancel();
}

void DownloadManager::retryDownload (int id, std::optional<juce::File> newFolder)
{
    DownloadJob* job = nullptr;
    juce::String refused;

    {
        const std::lock_guard<std::mutex> guard (lock);
        const auto entry = jobs.find (id);

        if (entry == jobs.end())
            return;

        job = entry->second.job.get();

        // Only a stopped job can be retried; one that is waiting, active or Complete is left as it
        // is.
        switch (job->getStatus())
        {
            case DownloadStatus::Error:
            case DownloadStatus::Cancelled:
            case DownloadStatus::NoFreeSpace:
            case DownloadStatus::Paused:
                break;

            case DownloadStatus::Queued:
            case DownloadStatus::Downloading:
            case DownloadStatus::Extracting:
            case DownloadStatus::Complete:
            case DownloadStatus::Retrying:
            case DownloadStatus::Verifying:
            default:
                return;
        }

        if (newFolder.has_value() && newFolder->isDirectory())
        {
            // Remembered so that a later retry without a folder still passes checkTarget. The file
            // name is kept: a/pack.zip retried into b becomes b/pack.zip.
            entry->second.chosenFolder = *newFolder;
            job->setTarget (newFolder->getChildFile (job->getTarget().getFileName()));
        }

        refused = checkTarget (job->getTarget(), entry->second.chosenFolder);
    }

    if (refused.isNotEmpty())
    {
        job->fail (refused);
        return;
    }

    // Runs after the lock is released, as enqueue takes the same non-recursive mutex.
    job->setStatus (0.0f, DownloadStatus::Retrying);
    enqueue (id);
}

void DownloadManager::clearDownloads()
{
    std::map<int, Entry> cleared;

    {
        const std::lock_guard<std::mutex> guard (lock);
        // Taking the jobs out under the lock lets their destructors wait for threads without
        // blocking other callers.
        cleared.swap (jobs);
        startQueue.clear();
    }

    destroyJobs (std::move (cleared));
}

void DownloadManager::destroyJobs (std::map<int, Entry> cleared)
{
    // All stop together; each destructor then waits only for its own thread to notice.
    for (auto& entry : cleared)
        entry.second.job->signalStop();

    cleared.clear();
}

//==============================================================================
velmora::Value DownloadManager::getDownloads() const
{
    auto list = velmora::Value::array();
    const std::lock_guard<std::mutex> guard (lock);

    for (const auto& entry : jobs)
        list.push_back (entry.second.job->getProgress());

    return list;
}

// The lock covers only the lookup; the pointer stays valid until the jobs are cleared.
DownloadJob* DownloadManager::getJob (int id) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto entry = jobs.find (id);
    return entry != jobs.end() ? entry->second.job.get() : nullptr;
}

void DownloadManager::setJobOptions (DownloadJob::Options options)
{
    // Affects only jobs queued afterwards, as each job keeps its own copy.
    jobOptions = std::move (options);
}

void DownloadManager::addListener (Listener* listener)
{
    const juce::ScopedLock guard (listenerLock);
    listeners.addIfNotAlreadyThere (listener);
}

void DownloadManager::removeListener (Listener* listener)
{
    const juce::ScopedLock guard (listenerLock);
    listeners.removeFirstMatchingValue (listener);
}

//==============================================================================
void DownloadManager::run()
{
    while (! threadShouldExit())
    {
        bool took = false;

        {
            const std::lock_guard<std::mutex> guard (lock);

            if (! startQueue.empty())
            {
                took = true;
                const auto id = startQueue.front();
                startQueue.pop_front();

                // A job cancelled or cleared while it waited is not started.
                if (const auto entry = jobs.find (id); entry != jobs.end())
                    if (const auto status = entry->second.job->getStatus(); status == DownloadStatus::Queued || status == DownloadStatus::Retrying)
                        entry->second.job->start();
            }
        }

        // Waits only once the queue is empty; a notify() that arrives just before the wait still
        // ends it.
        if (! took)
            wait (-1);
    }
}

// Called without the job lock held, so a listener may call getDownloads or getJob.
void DownloadManager::jobUpdated (DownloadJob* job)
{
    const juce::ScopedLock guard (listenerLock);

    for (auto* listener : listeners)
        listener->downloadUpdated (job);
}

// Returns the reason for refusal, or an empty string when the target is allowed.
juce::String DownloadManager::checkTarget (const juce::File& target, const juce::File& chosenFolder) const
{
    if (target == juce::File())
        return "no target file";

    if (target.isDirectory())
        return "the target is a folder";

    if (downloads::isInsideFolder (target, getDownloadsFolder()))
        return {};

    if (chosenFolder != juce::File() && downloads::isInsideFolder (target, chosenFolder))
        return {};

    return "the target is outside the mappings folder";
}

void DownloadManager::enqueue (int id)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        // An id waits at most once: queueing 3 while 3 and 5 wait changes nothing.
        if (std::find (startQueue.begin(), startQueue.end(), id) == startQueue.end())
            startQueue.push_back (id);
    }

    notify();
}
