#include "webui/attachments/FileIOAttachment.h"

namespace velmora
{
FileIOAttachment::FileIOAttachment (UIConnection* c) : UIAttachment (c) {}
FileIOAttachment::~FileIOAttachment() = default;

std::optional<juce::File> FileIOAttachment::resolvePath (const std::string& path)
{
    if (path.empty())
        return std::nullopt;

    const juce::String text (juce::CharPointer_UTF8 (path.c_str()));

    // juce::File asserts on a relative path; resolve it against the current folder first.
    if (juce::File::isAbsolutePath (text))
        return juce::File (text);

    return juce::File::getCurrentWorkingDirectory().getChildFile (text);
}

void FileIOAttachment::addBindings()
{
    connection->bind ("juce_doesFileExist", [] (const Value& args) -> Value
    {
        const auto file = resolvePath (getArgument (args, 0, ""));
        return file.has_value() && file->exists();
    });

    connection->bind ("juce_doesFileHaveWriteAccess", [] (const Value& args) -> Value
    {
        const auto file = resolvePath (getArgument (args, 0, ""));
        return file.has_value() && file->hasWriteAccess();
    });

    connection->bind ("juce_revealPath", [this] (const Value& args) -> Value
    {
        // A folder opens itself and a file the folder holding it; nothing is passed through a shell.
        if (const auto file = resolvePath (getArgument (args, 0, "")))
            launcher.reveal (*file);

        return {};
    });
}

} // namespace velmora
