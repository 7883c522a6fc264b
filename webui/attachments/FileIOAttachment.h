#pragma once

#include "webui/Launcher.h"
#include "webui/UIAttachment.h"

#include <optional>

namespace velmora
{
//==============================================================================
/**
    The page's questions about files and folders: whether a path exists and may be written, and
    showing a path in the desktop's file browser. A path that is not absolute is taken relative
    to the process's current folder.
*/
class FileIOAttachment : public UIAttachment
{
public:
    /** The connection is not owned. */
    explicit FileIOAttachment (UIConnection* connection);
    ~FileIOAttachment() override;

    /** "juce_doesFileExist", "juce_doesFileHaveWriteAccess" and "juce_revealPath". */
    void addBindings() override;

    /** The file a page's path names; nothing for an empty path. */
    static std::optional<juce::File> resolvePath (const std::string& path);

private:
    Launcher launcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileIOAttachment)
};

} // namespace velmora
