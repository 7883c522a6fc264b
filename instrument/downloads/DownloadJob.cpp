/*
 * Downloads one pack to a temporary file, checks it, moves it to its target and extracts it there,
 * on its own thread. runSteps() goes through transfer(), verify() and install(); the first two
 * return an Ending to finish early or nothing to go on, and run() publishes the Ending as the last
 * status. During transfer() the HTTP client calls back into answerReceived(), dataReceived() and
 * shouldStop(), which note in stopReason why to stop. Status and progress share one atomic word,
 * infoLock guards the texts and the target, and listeners hear of changes through the async
 * update.
 */
#include "instrument/downloads/DownloadJob.h"

#include "instrument/downloads/DownloadFiles.h"
#include "instrument/downloads/PackExtractor.h"

#include <cstring>
#include <optional>

namespace
{
// Paused counts as final because a pause ends the thread; resume() starts it again. A value
// outside the enum counts as unfinished.
bool isFinal (DownloadStatus status)
{
    switch (status)
    {
        case DownloadStatus::Complete:
        case DownloadStatus::Cancelled:
        case DownloadStatus::Error:
        case DownloadStatus::NoFreeSpace:
        case DownloadStatus::Paused:
            return true;

        case DownloadStatus::Queued:
        case DownloadStatus::Downloading:
        case DownloadStatus::Extracting:
        case DownloadStatus::Retrying:
        case DownloadStatus::Verifying:
        default:
            return false;
    }
}

/** The MD5 digest an ETag carries, or empty text when it carries none: a weak tag, or one
    that is not 32 hex digits. */
juce::String getDigestFromETag (const juce::String& etag)
{
    const auto trimmed = etag.trim();

    if (trimmed.startsWith ("W/"))
        return {};

    const auto digest = trimmed.trimCharactersAtStart ("\"").trimCharactersAtEnd ("\"");
    // A tag of 32 hex digits followed by "-5" has 34 characters and yields empty text, so verify()
    // then leaves out the checksum.
    return digest.length() == 32 && digest.containsOnly ("0123456789abcdefABCDEF") ? digest : juce::String();
}

// Puts the status in the high 32 bits and the float's bit pattern in the low 32: a status of value
// 2 with progress 0.5 gives 0x000000023f000000. With one word, a reader cannot pair the status of
// one update with the progress of another.
juce::uint64 pack (DownloadStatus status, float progress) noexcept
{
    juce::uint32 bits = 0;
    std::memcpy (&bits, &progress, sizeof (bits));
    return (static_cast<juce::uint64> (status) << 32) | bits;
}

DownloadStatus unpackStatus (juce::uint64 word) noexcept
{
    return static_cast<DownloadStatus> (word >> 32);
}

float unpackProgress (juce::uint64 word) noexcept
{
    const auto bits = static_cast<juce::uint32> (word & 0xffffffffu);
    float progress = 0.0f;
    std::memcpy (&progress, &bits, sizeof (bits));
    return progress;
}

// Mapping files go into place after the samples they name.
const juce::StringArray mappingExtensions { ".sm2" };
} // namespace

//==============================================================================
DownloadJob::DownloadJob (juce::String nameToUse, juce::String urlToUse, juce::File targetToUse, int idToUse, Options optionsToUse)
    : juce::Thread ("DownloadJob"),
      id (idToUse),
      name (std::move (nameToUse)),
      url (std::move (urlToUse)),
      options (std::move (optionsToUse)),
      target (std::move (targetToUse))
{
}

DownloadJob::~DownloadJob()
{
    // The thread uses this object's members, so it has to end before they go. The pending update
    // is cancelled after that, since a running thread could trigger another.
    signalStop();
    stopThread (10000);
    cancelPendingUpdate();

    if (getStatus() != DownloadStatus::Complete)
        deletePartialFiles();
}

//==============================================================================
void DownloadJob::start()
{
    waitForEndingThread();

    if (isThreadRunning())
        return;

    // A fresh start gives up what an earlier run left: the files, the counters and the ETag.
    // resume() keeps them.
    deletePartialFiles();
    bytesDownloaded = 0;
    totalBytes = 0;
    // A flag left from the last run would make shouldStop() end the new transfer at once.
    pauseRequested = false;
    cancelRequested = false;
    etag = {};

    {
        const std::lock_guard<std::mutex> lock (infoLock);
        errorText = {};
        httpStatus = 0;
        skippedFiles.clear();
    }

    setStatus (0.0f, DownloadStatus::Queued);
    startThread();
}

void DownloadJob::requestPause()
{
    pauseRequested = true;
    // The flag is set before the wake, so a transfer that looks again on waking finds it.
    http.wake();
}

void DownloadJob::resume()
{
    waitForEndingThread();

    if (isThreadRunning() || ! canResume())
        return;

    // Left set, this would make shouldStop() pause the new transfer at once. The temporary file,
    // byte counts and ETag stay as they are, since the continuation builds on them.
    pauseRequested = false;

    {
        const std::lock_guard<std::mutex> lock (infoLock);
        errorText = {};
        httpStatus = 0;
    }

    // Shows the old position while queued: 300 of 1000 bytes gives 0.3 of transferShare.
    const auto total = totalBytes.load();
    setStatus (total > 0 ? static_cast<float> (bytesDownloaded.load()) / static_cast<float> (total) * transferShare : 0.0f,
               DownloadStatus::Queued);
    startThread();
}

void DownloadJob::requestCancel()
{
    if (getStatus() == DownloadStatus::Complete)
        return;

    cancelRequested = true;
    http.wake();
    // A job that has just paused or failed may still have its thread for a moment, and waiting
    // lets the branch below clean up. A thread at work is not waited for: it sees the flag and
    // ends as Cancelled by itself.
    waitForEndingThread();

    // A stopped job does not notice by itself.
    if (! isThreadRunning() && getStatus() != DownloadStatus::Complete && getStatus() != DownloadStatus::Cancelled)
    {
        deletePartialFiles();
        setStatus (0.0f, DownloadStatus::Cancelled);
    }
}

// Asks the thread to end and returns without waiting; the destructor waits afterwards.
void DownloadJob::signalStop() noexcept
{
    signalThreadShouldExit();
    http.wake();
}

void DownloadJob::fail (const juce::String& reason)
{
    // The text is set before the status, so whoever is told of the error finds its reason.
    setError (reason);
    setStatus (0.0f, DownloadStatus::Error);
}

void DownloadJob::setTarget (const juce::File& newTarget)
{
    waitForEndingThread();

    // Ignored while the thread works, since runSteps() and install() each read the target and must
    // get the same one.
    if (isThreadRunning())
        return;

    const std::lock_guard<std::mutex> lock (infoLock);
    target = newTarget;
}

juce::File DownloadJob::getTarget() const
{
    const std::lock_guard<std::mutex> lock (infoLock);
    return target;
}

juce::String DownloadJob::getError() const
{
    const std::lock_guard<std::mutex> lock (infoLock);
    return errorText;
}

//==============================================================================
bool DownloadJob::hasEnded() const
{
    // Both tests are needed: the thread itself publishes the final status and is still running for
    // a moment after it.
    return isFinal (getStatus()) && ! isThreadRunning();
}

DownloadStatus DownloadJob::getStatus() const noexcept    { return unpackStatus (statusAndProgress.load()); }
float DownloadJob::getProgressValue() const noexcept       { return unpackProgress (statusAndProgress.load()); }

velmora::Value DownloadJob::getProgress() const
{
    const std::lock_guard<std::mutex> lock (infoLock);
    // Loaded once, so that the reported status and progress belong together.
    const auto state = statusAndProgress.load();
    auto skipped = velmora::Value::array();

    for (const auto& file : skippedFiles)
        skipped.push_back (file.toStdString());

    return { { "id", id },
             { "name", name.toStdString() },
             { "url", juce::URL (url).toString (false).toStdString() },
             { "targetFile", target.getFullPathName().toStdString() },
             { "status", static_cast<int> (unpackStatus (state)) },
             { "bytesDownloaded", bytesDownloaded.load() },
             { "totalBytes", totalBytes.load() },
             { "progress", unpackProgress (state) },
             { "error", errorText.toStdString() },
             { "httpStatus", httpStatus },
             { "skippedFiles", std::move (skipped) } };
}

void DownloadJob::setStatus (float newProgress, DownloadStatus newStatus)
{
    statusAndProgress = pack (newStatus, newProgress);
    triggerAsyncUpdate();
}

void DownloadJob::setProgress (float newProgress)
{
    auto word = statusAndProgress.load();

    // Replaces only the progress half. When the exchange fails, word receives the current value,
    // so a status set in the meantime is kept.
    while (! statusAndProgress.compare_exchange_weak (word, pack (unpackStatus (word), newProgress))) {}

    triggerAsyncUpdate();
}

void DownloadJob::handleAsyncUpdate()
{
    // A copy, since a listener may remove itself or others (ListenerList::call trips GCC's
    // dangling-pointer warning).
    const auto current = listeners.getListeners();

    // A listener that an earlier one removed during this round is skipped, as it may no longer
    // exist.
    for (auto* listener : current)
        if (listeners.contains (listener))
            listener->jobUpdated (this);
}

//==============================================================================
void DownloadJob::run()
{
    const auto ending = runSteps();
    output.reset();

    // The final report comes last: whoever sees it may rely on the thread being about to end.
    setStatus (ending.progress, ending.status);
}

DownloadJob::Ending DownloadJob::runSteps()
{
    setStatus (getProgressValue(), DownloadStatus::Downloading);

    // A temporary file from an earlier run means a continuation: the URL and the target were
    // checked before it was created.
    if (temporaryFile == juce::File())
    {
        if (const auto refused = HttpTransfer::checkURL (url); refused.isNotEmpty())
        {
            setError (refused);
            return { DownloadStatus::Error, 0.0f };
        }

        const auto file = getTarget();

        // Tested before the transfer, so that no time goes into a download that could not be put
        // in place. A dangling link counts as taken too. install() decides again at the move,
        // since a file may appear meanwhile.
        if ((file.exists() || file.isSymbolicLink()) && file != createdTarget)
        {
            setError ("a file named " + file.getFileName() + " is already there");
            return { DownloadStatus::Error, 0.0f };
        }

        if (! file.getParentDirectory().createDirectory())
        {
            setError ("cannot create the folder " + file.getParentDirectory().getFullPathName());
            return { DownloadStatus::Error, 0.0f };
        }

        // Created in the target's own folder, so that the later move is normally a rename within
        // one file system.
        temporaryFile = downloads::createUniqueSibling (file, partialSuffix, false);

        if (temporaryFile == juce::File())
        {
            setError ("cannot create a file in " + file.getParentDirectory().getFullPathName());
            return { DownloadStatus::Error, 0.0f };
        }
    }

    if (auto ending = transfer())
        return *ending;

    if (auto ending = verify())
        return *ending;

    return install();
}

// Fetches the bytes still needed into the temporary file. Returns nothing when they have all
// arrived, else how the job ends. Endings that set resumable keep the file for a continuation; a
// cancel or a lack of space deletes it.
std::optional<DownloadJob::Ending> DownloadJob::transfer()
{
    // A continuation after every byte arrived has nothing left to ask for.
    if (totalBytes.load() > 0 && bytesDownloaded.load() >= totalBytes.load())
        return std::nullopt;

    output = std::make_unique<juce::FileOutputStream> (temporaryFile, 131072);

    if (output->failedToOpen())
    {
        setError ("cannot write the download");
        return Ending { DownloadStatus::Error, -1.0f };
    }

    // Continue exactly after what the file holds.
    bytesDownloaded = std::min (bytesDownloaded.load(), temporaryFile.getSize());
    // The count can run ahead of the file when buffered bytes were not written: with 5000 counted
    // and 4096 in the file, the transfer goes on at 4096. If the file is the longer one,
    // truncating drops what lies beyond the count.
    output->setPosition (bytesDownloaded.load());
    output->truncate();

    stopReason = StopReason::none;
    answerSeen = false;
    requestedStart = bytesDownloaded.load();
    nextSpaceCheck = requestedStart;
    bytesSinceReport = 0;
    // Starts the stall clock afresh, so that time passed since an earlier run does not count.
    lastDataTime = juce::Time::getMillisecondCounter();

    const auto result = http.perform ({ url, requestedStart, options.connectTimeoutMs, options.caFile }, *this);

    // Flushed and closed before the size is read, which would otherwise leave out bytes still in
    // the buffer.
    output->flush();
    output.reset();
    bytesDownloaded = std::min (bytesDownloaded.load(), temporaryFile.getSize());

    // Tested before stopReason, so a cancel wins over a pause or an error that came first.
    if (isStopRequested())
    {
        deletePartialFiles();
        return Ending { DownloadStatus::Cancelled, 0.0f };
    }

    // A failure after the server answered ends with -1, one before any answer with 0.
    const auto failedProgress = answerSeen ? -1.0f : 0.0f;

    switch (stopReason)
    {
        case StopReason::pause:
            resumable = true;
            return Ending { DownloadStatus::Paused, getProgressValue() };

        case StopReason::noFreeSpace:
            deletePartialFiles();
            return Ending { DownloadStatus::NoFreeSpace, 0.0f };

        case StopReason::stalled:
            setError ("no data arrived for " + juce::String (options.stallTimeoutSeconds, 1) + " s");
            resumable = true;
            return Ending { DownloadStatus::Error, failedProgress };

        case StopReason::failed:
            resumable = true;
            return Ending { DownloadStatus::Error, failedProgress };

        // A cancel was dealt with above; without a reason of our own, the result of perform()
        // decides.
        case StopReason::cancel:
        case StopReason::none:
            break;
    }

    if (result.outcome != HttpTransfer::Outcome::complete)
    {
        setError (result.error.isNotEmpty() ? result.error : juce::String ("the transfer failed"));
        resumable = true;
        return Ending { DownloadStatus::Error, failedProgress };
    }

    // Without a length the whole body is what the server sent up to its end.
    if (totalBytes.load() <= 0)
        totalBytes = bytesDownloaded.load();

    reportTransferProgress();
    return std::nullopt;
}

std::optional<DownloadJob::Ending> DownloadJob::verify()
{
    setStatus (getProgressValue(), DownloadStatus::Verifying);
    // Every byte has been fetched, so a failure from here on cannot be mended by asking for more.
    resumable = false;

    // When the server gave no length, transfer() took the received count as the total, so this
    // compares the file with that count.
    if (const auto size = temporaryFile.getSize(); size != totalBytes.load())
    {
        setError ("the download has " + juce::String (size) + " bytes, not the " + juce::String (totalBytes.load()) + " announced");
        deletePartialFiles();
        return Ending { DownloadStatus::Error, 0.0f };
    }

    const auto expected = getDigestFromETag (etag);

    if (expected.isEmpty())
        return std::nullopt;

    const auto digest = downloads::computeMD5 (temporaryFile, [this] { return isStopRequested(); });

    // Asked before the digest is looked at: computeMD5() also returns nothing when stopped, and
    // that is no read error.
    if (isStopRequested())
    {
        deletePartialFiles();
        return Ending { DownloadStatus::Cancelled, 0.0f };
    }

    if (! digest.has_value())
    {
        setError ("cannot read the download");
        return Ending { DownloadStatus::Error, getProgressValue() };
    }

    // The file stays for a look or a retry; a retry starts afresh.
    if (! digest->equalsIgnoreCase (expected))
    {
        setError ("the download does not match its checksum");
        return Ending { DownloadStatus::Error, getProgressValue() };
    }

    return std::nullopt;
}

DownloadJob::Ending DownloadJob::install()
{
    setStatus (transferShare, DownloadStatus::Extracting);
    const auto file = getTarget();

    switch (downloads::moveWithoutReplacing (temporaryFile, file))
    {
        case downloads::MoveResult::moved:
            // From here on the file is known as createdTarget, so deletePartialFiles() finds it
            // under its new name. Until the move has succeeded, a file at that path is not this
            // job's to delete.
            temporaryFile = juce::File();
            createdTarget = file;
            break;

        case downloads::MoveResult::destinationExists:
            setError ("a file named " + file.getFileName() + " is already there");
            deletePartialFiles();
            return { DownloadStatus::Error, 0.0f };

        case downloads::MoveResult::failed:
            setError ("cannot move the download to " + file.getFullPathName());
            deletePartialFiles();
            return { DownloadStatus::Error, 0.0f };
    }

    PackExtractor::Options extractorOptions;
    extractorOptions.lastExtensions = mappingExtensions;
    extractorOptions.getFreeSpace = [this] (const juce::File& folder) { return getFreeSpace (folder); };

    // Extraction fills the part of the progress above transferShare: if that were 0.8, a
    // half-extracted pack would show 0.8 + 0.2 * 0.5 = 0.9.
    const auto result = PackExtractor (extractorOptions).extract (
        file, file.getParentDirectory(),
        [this] (float x) { setStatus (transferShare + (1.0f - transferShare) * x, DownloadStatus::Extracting); },
        [this] { return isStopRequested(); });

    {
        const std::lock_guard<std::mutex> lock (infoLock);
        skippedFiles = result.skippedFiles;
    }

    switch (result.outcome)
    {
        case PackExtractor::Outcome::complete:
            file.deleteFile();
            // Cleared so that a later deletePartialFiles() does not delete another file that has
            // taken this path since.
            createdTarget = juce::File();
            return { DownloadStatus::Complete, 1.0f };

        case PackExtractor::Outcome::noFreeSpace:
            setError (result.error);
            deletePartialFiles();
            return { DownloadStatus::NoFreeSpace, 0.0f };

        case PackExtractor::Outcome::stopped:
            deletePartialFiles();
            return { DownloadStatus::Cancelled, 0.0f };

        case PackExtractor::Outcome::failed:
        default:
            // The pack stays at the target, still known as createdTarget, until start(), a cancel
            // or the destructor removes it.
            setError (result.error);
            return { DownloadStatus::Error, getProgressValue() };
    }
}

//==============================================================================
bool DownloadJob::answerReceived (const HttpTransfer::Answer& answer)
{
    answerSeen = true;
    lastDataTime = juce::Time::getMillisecondCounter();

    {
        const std::lock_guard<std::mutex> lock (infoLock);
        httpStatus = answer.status;
    }

    // Stays -1 while the length is unknown; totalBytes then holds 0.
    juce::int64 total = -1;

    if (answer.isMalformed && (answer.status == 200 || answer.status == 206))
        return stopWith (StopReason::failed, "the server's answer gives no valid length", answer.status);

    if (answer.status == 206)
    {
        // The range must reach the end of the file: from byte 1000 of 5000 the answer has to carry
        // 4000 bytes. Numbers the server left out are negative and cannot be checked, so they
        // pass.
        const auto spansTheRest = answer.rangeTotal < 0 || answer.contentLength < 0
                                  || requestedStart + answer.contentLength == answer.rangeTotal;

        if (answer.rangeStart != requestedStart || ! spansTheRest)
            return stopWith (StopReason::failed, "the server answered with other bytes than asked for", answer.status);

        total = answer.rangeTotal >= 0 ? answer.rangeTotal
              : answer.contentLength >= 0 ? requestedStart + answer.contentLength : -1;
    }
    else if (answer.status == 200)
    {
        // The whole file instead of the rest: start again from its first byte.
        if (requestedStart > 0)
        {
            output->setPosition (0);
            output->truncate();
            bytesDownloaded = 0;
            requestedStart = 0;
            nextSpaceCheck = 0;
            // The old length and ETag go as well, since they describe the bytes just given up.
            totalBytes = 0;
            etag = {};
        }

        total = answer.contentLength;
    }
    else
    {
        return stopWith (StopReason::failed, "the server answered " + juce::String (answer.status), answer.status);
    }

    // Only a continuation can join the bytes of two different files. A length or tag counts as
    // changed only when both the earlier and the new answer gave one.
    if (requestedStart > 0)
    {
        const auto lengthChanged = total >= 0 && totalBytes.load() > 0 && total != totalBytes.load();
        const auto tagChanged = etag.isNotEmpty() && answer.etag.isNotEmpty() && etag != answer.etag;

        if (lengthChanged || tagChanged)
            return stopWith (StopReason::failed, "the file changed on the server; retry to start again", answer.status);
    }

    if (answer.etag.isNotEmpty())
        etag = answer.etag;

    totalBytes = std::max<juce::int64> (total, 0);

    // Only the bytes still to come need room: a total of 5000 continued from 1000 asks for 4000.
    // Without a length a fixed reserve is asked for, and dataReceived() asks again each time that
    // much more has arrived.
    if (total >= 0 ? ! hasRoomFor (total - requestedStart) : ! hasRoomFor (unknownLengthReserve))
        return stopWith (StopReason::noFreeSpace, "not enough free space for the download");

    nextSpaceCheck = requestedStart + unknownLengthReserve;
    reportTransferProgress();
    return true;
}

bool DownloadJob::dataReceived (const char* data, size_t size)
{
    lastDataTime = juce::Time::getMillisecondCounter();
    const auto count = static_cast<juce::int64> (size);
    const auto total = totalBytes.load();

    // Tested before the write, so that the file does not grow past the announced length.
    if (total > 0 && bytesDownloaded.load() + count > total)
        return stopWith (StopReason::failed, "the server sent more than it announced");

    if (! output->write (data, size))
    {
        // A failed write does not tell its cause, so the free space decides between a full volume
        // and another error.
        if (! hasRoomFor (count))
            return stopWith (StopReason::noFreeSpace, "not enough free space for the download");

        return stopWith (StopReason::failed, "cannot write the download");
    }

    bytesDownloaded += count;

    if (total <= 0 && bytesDownloaded.load() >= nextSpaceCheck)
    {
        nextSpaceCheck += unknownLengthReserve;

        if (! hasRoomFor (unknownLengthReserve))
            return stopWith (StopReason::noFreeSpace, "not enough free space for the download");
    }

    // Limited to 2^30, so that neither the cast nor the sum with the small remainder overflows an
    // int.
    bytesSinceReport += static_cast<int> (std::min<size_t> (size, 1 << 30));

    // Keeps small chunks from causing a report each. After 1500 bytes one report goes out and 476
    // bytes are carried over to the next.
    if (bytesSinceReport > 1024)
    {
        reportTransferProgress();
        bytesSinceReport %= 1024;
    }

    return true;
}

bool DownloadJob::shouldStop()
{
    // The first reason stands, whatever is requested after it.
    if (stopReason != StopReason::none)
        return true;

    // A cancel goes before a pause, and both before a stall. The unsigned subtraction also holds
    // when the millisecond counter wraps: from 4294967290 to 10 it gives 16 ms.
    if (isStopRequested())
        stopReason = StopReason::cancel;
    else if (pauseRequested.load())
        stopReason = StopReason::pause;
    else if (juce::Time::getMillisecondCounter() - lastDataTime > static_cast<juce::uint32> (options.stallTimeoutSeconds * 1000.0))
        stopReason = StopReason::stalled;

    return stopReason != StopReason::none;
}

// Returns false so that a callback can record the reason and refuse further data in one statement.
// Only the first reason and its text are kept, so an error that follows from stopping does not
// hide the cause.
bool DownloadJob::stopWith (StopReason reason, const juce::String& error, int answerStatus)
{
    if (stopReason == StopReason::none)
    {
        stopReason = reason;

        if (error.isNotEmpty())
            setError (error, answerStatus);
    }

    return false;
}

//==============================================================================
void DownloadJob::reportTransferProgress()
{
    const auto total = totalBytes.load();
    // Divided as double, because a float cannot hold every byte count above 2^24 exactly. An
    // unknown length shows 0.
    setProgress (total > 0 ? static_cast<float> (static_cast<double> (bytesDownloaded.load()) / static_cast<double> (total)) * transferShare
                           : 0.0f);
}

juce::int64 DownloadJob::getFreeSpace (const juce::File& folder) const
{
    return options.getFreeSpace ? options.getFreeSpace (folder) : folder.getBytesFreeOnVolume();
}

bool DownloadJob::hasRoomFor (juce::int64 bytes) const
{
    // Strictly less, so a download that would fill the volume to its last byte is refused.
    return bytes < getFreeSpace (getTarget().getParentDirectory());
}

void DownloadJob::setError (const juce::String& error, int answerStatus)
{
    const std::lock_guard<std::mutex> lock (infoLock);
    errorText = error;

    // 0 means that the error brings no status of its own, and the one noted by answerReceived()
    // stays.
    if (answerStatus != 0)
        httpStatus = answerStatus;
}

// Uses its fields without a lock, so it is called from the job's thread or after that thread has
// ended. Both names are cleared, so a second call deletes nothing.
void DownloadJob::deletePartialFiles()
{
    if (temporaryFile != juce::File())
        temporaryFile.deleteFile();

    temporaryFile = juce::File();

    // The file this job put in place, which may no longer be its target: a retry into a chosen
    // folder may find the user's own file of that name there.
    if (createdTarget != juce::File())
        createdTarget.deleteFile();

    createdTarget = juce::File();
    resumable = false;
}

// Returns at once while the job is at work and otherwise waits at most a second. The thread may
// still be there afterwards, which is why the callers test isThreadRunning() again.
void DownloadJob::waitForEndingThread()
{
    // The final report is the thread's last act: it ends within moments. Only the manager sets
    // Retrying, on a job that had ended, perhaps before its thread was gone: a retry must wait
    // for it too, or it finds the thread running and is lost.
    if (const auto status = getStatus(); isThreadRunning() && (isFinal (status) || status == DownloadStatus::Retrying))
        waitForThreadToExit (1000);
}
