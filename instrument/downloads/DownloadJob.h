#pragma once

#include "framework/DynamicValue.h"
#include "instrument/downloads/DownloadStatus.h"
#include "instrument/downloads/HttpTransfer.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/** How a download job transfers; the defaults are the product's. */
struct DownloadJobOptions
{
    /** The longest wait for data before the transfer fails. */
    double stallTimeoutSeconds = 5.0;
    int connectTimeoutMs = 2000;

    /** Trust only this certificate authority file instead of the system's; for tests. */
    juce::String caFile;

    /** Free bytes on the volume of a folder; the volume's own figure when empty. */
    std::function<juce::int64 (const juce::File&)> getFreeSpace;
};

//==============================================================================
/**
    One pack download on a thread of its own: an HTTP GET that can pause and continue by byte
    range, a check of the file against the MD5 digest the server gives as its ETag, the move
    to the target file and the unpacking of the pack into the target's folder.

    The partial download lives in a hidden file beside the target, so it needs no room on a
    small temporary volume and moves into place without copying. A file that the job did not
    create is never replaced or deleted: an existing target stops the job with an Error, and
    the unpacking skips names already taken (reported in "skippedFiles").

    Reports reach listeners on the message thread through an async updater, so several changes
    between two deliveries arrive as one, with the latest values.
*/
class DownloadJob : public juce::Thread,
                    private juce::AsyncUpdater,
                    private HttpTransfer::Client
{
public:
    //==============================================================================
    class Listener
    {
    public:
        /** The job's status or progress changed. UI. */
        virtual void jobUpdated (DownloadJob*) {}

    protected:
        ~Listener() = default;
    };

    using Options = DownloadJobOptions;

    //==============================================================================
    /** A job waiting to be started. UI. */
    DownloadJob (juce::String name, juce::String url, juce::File target, int id, Options options = {});

    /** Stops the thread; unless the job completed, deletes its partial download and the target
        zip when the job created it. UI. */
    ~DownloadJob() override;

    //==============================================================================
    /** Starts from the first byte: earlier counters, requests, reports and partial files are
        dropped. Does nothing while the thread runs. Any thread but RT; callers serialise it
        with the other requests. */
    void start();

    /** Asks the transfer to stop where it is; the job becomes Paused. UI. */
    void requestPause();

    /** Continues a paused transfer, or one that failed during the transfer, from the bytes
        already received; does nothing otherwise. UI. */
    void resume();

    /** Stops the job and deletes what it downloaded: a running job ends Cancelled when its
        thread notices, a stopped one at once. Nothing happens to a Complete job. UI. */
    void requestCancel();

    /** Stops the job as requestCancel does, without waiting: the destructor then takes only
        as long as the thread needs to notice. UI. */
    void signalStop() noexcept;

    /** Ends the job with an Error before it starts. UI. */
    void fail (const juce::String& reason);

    /** Replaces the target file; ignored while the thread runs. UI. */
    void setTarget (const juce::File& newTarget);

    //==============================================================================
    /** The job as the page sees it: the "DownloadProgress" object. Any thread but RT. */
    velmora::Value getProgress() const;

    int getId() const noexcept                      { return id; }
    DownloadStatus getStatus() const noexcept;
    juce::int64 getBytesDownloaded() const noexcept { return bytesDownloaded.load(); }
    juce::int64 getTotalBytes() const noexcept      { return totalBytes.load(); }
    float getProgressValue() const noexcept;
    juce::File getTarget() const;
    juce::String getError() const;

    /** The partial download while there is one. */
    juce::File getTemporaryFile() const             { return temporaryFile; }

    /** True when the thread is between start and its final report. */
    bool isRunning() const                          { return isThreadRunning(); }

    /** True when the job stopped (Complete, Cancelled, Error, NoFreeSpace or Paused) and its
        thread has ended. */
    bool hasEnded() const;

    /** True when resume would continue the transfer. */
    bool canResume() const noexcept                 { return resumable.load() && ! cancelRequested.load(); }

    //==============================================================================
    void addListener (Listener* listener)           { listeners.add (listener); }
    void removeListener (Listener* listener)        { listeners.remove (listener); }

    /** Stores the status and progress and schedules a report. Any thread. */
    void setStatus (float newProgress, DownloadStatus newStatus);

    /** Stores the progress and schedules a report. Any thread. */
    void setProgress (float newProgress);

    /** The suffix of the partial download beside the target. */
    static constexpr const char* partialSuffix = ".part";

    /** Progress of the transfer: 0..0.8; the unpacking takes the rest. */
    static constexpr float transferShare = 0.8f;

    /** Without a known length the transfer stops before the volume has less than this free. */
    static constexpr juce::int64 unknownLengthReserve = 16 * 1024 * 1024;

private:
    //==============================================================================
    enum class StopReason
    {
        none,
        cancel,
        pause,
        stalled,
        failed,         // the answer or the writing failed; errorText says how
        noFreeSpace
    };

    struct Ending
    {
        DownloadStatus status;
        float progress;
    };

    void run() override;
    void handleAsyncUpdate() override;

    bool answerReceived (const HttpTransfer::Answer& answer) override;
    bool dataReceived (const char* data, size_t size) override;
    bool shouldStop() override;

    Ending runSteps();
    std::optional<Ending> transfer();
    std::optional<Ending> verify();
    Ending install();

    bool isStopRequested() const                    { return threadShouldExit() || cancelRequested.load(); }
    bool stopWith (StopReason reason, const juce::String& error = {}, int answerStatus = 0);
    bool hasRoomFor (juce::int64 bytes) const;
    juce::int64 getFreeSpace (const juce::File& folder) const;
    void setError (const juce::String& error, int answerStatus = 0);
    void deletePartialFiles();
    void waitForEndingThread();
    void reportTransferProgress();

    //==============================================================================
    const int id;
    const juce::String name;
    const juce::String url;
    const Options options;

    mutable std::mutex infoLock;        // what the page reads while the thread writes
    juce::File target;
    juce::String errorText;
    int httpStatus = 0;
    juce::StringArray skippedFiles;

    // Touched by the job's thread while it runs, else by the message thread.
    juce::File temporaryFile;
    juce::File createdTarget;           // the download moved into place, until unpacked or deleted
    juce::String etag;
    std::unique_ptr<juce::FileOutputStream> output;
    HttpTransfer http;
    StopReason stopReason = StopReason::none;
    bool answerSeen = false;
    juce::int64 requestedStart = 0, nextSpaceCheck = 0;
    juce::uint32 lastDataTime = 0;
    int bytesSinceReport = 0;

    // Status and progress in one word, so a report never pairs one with the other's old value.
    std::atomic<juce::uint64> statusAndProgress { 0 };
    std::atomic<juce::int64> bytesDownloaded { 0 }, totalBytes { 0 };
    std::atomic<bool> pauseRequested { false }, cancelRequested { false }, resumable { false };

    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DownloadJob)
};
