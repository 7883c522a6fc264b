#pragma once

#include "instrument/downloads/DownloadManager.h"
#include "webui/UIAttachment.h"

//==============================================================================
/**
    The page's downloads: queue, pause, resume, cancel, retry, list and clear, and the event
    "window.ui.downloadProgressUpdated" with a job's "DownloadProgress" after each of its
    reports.
*/
class DownloadAttachment : public velmora::UIAttachment,
                           private DownloadManager::Listener
{
public:
    /** Downloads may go inside the folder the function names (the mappings folder). UI. */
    DownloadAttachment (velmora::UIConnection* connection, std::function<juce::File()> getDownloadsFolder);
    ~DownloadAttachment() override;

    void addBindings() override;

    DownloadManager& getDownloadManager() noexcept     { return manager; }

private:
    void downloadUpdated (DownloadJob* job) override;

    DownloadManager manager;

    JUCE_DECLARE_NON_COPYABLE (DownloadAttachment)
};
