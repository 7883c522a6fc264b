/*
 * Connects the page's download functions to a download manager that this object owns. Calls from
 * the page go straight to the manager, and apart from the list request they answer with an empty
 * value. What becomes of a job reaches the page by the other route: the manager reports to this
 * listener, which forwards the job's progress as an event.
 */
#include "instrument/attachments/DownloadAttachment.h"

DownloadAttachment::DownloadAttachment (velmora::UIConnection* connectionToUse, std::function<juce::File()> getDownloadsFolder)
    : velmora::UIAttachment (connectionToUse), manager (std::move (getDownloadsFolder))
{
    // The manager is a member, so it exists before this body runs and is destroyed only after the
    // destructor has removed the listener.
    manager.addListener (this);
}

DownloadAttachment::~DownloadAttachment()
{
    manager.removeListener (this);
}

void DownloadAttachment::addBindings()
{
    // A call without an id falls back to 0.
    const auto idOf = [] (const velmora::Value& args) { return velmora::getArgument<int> (args, 0, 0); };

    connection->bind ("sampler_getDownloads", [this] (const velmora::Value&)
    {
        return manager.getDownloads();
    });

    connection->bind ("sampler_queueDownload", [this] (const velmora::Value& args)
    {
        manager.queueDownload (velmora::getArgument (args, 0, ""), velmora::getArgument (args, 1, ""),
                               velmora::getArgument (args, 2, ""));
        return velmora::Value();
    });

    connection->bind ("sampler_pauseDownload", [this, idOf] (const velmora::Value& args)
    {
        manager.pauseDownload (idOf (args));
        return velmora::Value();
    });

    connection->bind ("sampler_resumeDownload", [this, idOf] (const velmora::Value& args)
    {
        manager.resumeDownload (idOf (args));
        return velmora::Value();
    });

    connection->bind ("sampler_cancelDownload", [this, idOf] (const velmora::Value& args)
    {
        manager.cancelDownload (idOf (args));
        return velmora::Value();
    });

    connection->bind ("sampler_retryDownload", [this, idOf] (const velmora::Value& args)
    {
        // The folder stays unset unless a second argument holds an absolute path. [7] and [7,
        // "Samples"] both retry job 7 without naming a folder, because juce::File needs an
        // absolute path.
        std::optional<juce::File> folder;

        if (args.is_array() && args.size() >= 2)
            if (const juce::String path (velmora::getArgument (args, 1, "")); juce::File::isAbsolutePath (path))
                folder = juce::File (path);

        manager.retryDownload (idOf (args), folder);
        return velmora::Value();
    });

    connection->bind ("sampler_clearDownloads", [this] (const velmora::Value&)
    {
        manager.clearDownloads();
        return velmora::Value();
    });
}

void DownloadAttachment::downloadUpdated (DownloadJob* job)
{
    connection->eventCallback ("window.ui.downloadProgressUpdated", { job->getProgress() });
}
