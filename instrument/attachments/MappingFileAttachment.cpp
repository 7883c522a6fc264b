/*
 * Serves the page's calls about the mapping library and keeps the sampler in step with that
 * library. The listener methods park library news under a lock; an async update or the timer then
 * applies it on the message thread, where the loads, reloads and resets are made. The timer also
 * rebuilds the page's list when the library or the state of its folder has changed. The listener
 * is added in init, not at construction, and the destructor takes it away before it stops the
 * timer and the pending update.
 */
#include "instrument/attachments/MappingFileAttachment.h"

#include "instrument/MappingDef.h"
#include "instrument/PagePaths.h"

#include <filesystem>
#include <stdexcept>

namespace
{
// True when the file lies below the folder, at any depth. Both paths are made canonical first,
// which resolves links and "..", so a path that only looks as if it were inside fails. A path that
// does not exist cannot be resolved and gives false.
bool isInsideFolder (const juce::File& file, const juce::File& folder)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const auto real = fs::canonical (file.getFullPathName().toStdString(), error);

    if (error)
        return false;

    const auto root = fs::canonical (folder.getFullPathName().toStdString(), error);

    if (error)
        return false;

    auto r = real.begin();

    // Whole path parts are compared, not characters: with the root /a/maps, the file
    // /a/maps2/x.sm2 fails at "maps2", although its text starts the same.
    for (auto f = root.begin(); f != root.end(); ++f, ++r)
        if (r == real.end() || *r != *f)
            return false;

    // Equal paths use up both iterators together, so the folder does not count as being inside
    // itself.
    return r != real.end();
}

juce::File wavSibling (const juce::File& mappingFile)
{
    return mappingFile.withFileExtension ("wav");
}
} // namespace

//==============================================================================
MappingFileAttachment::MappingFileAttachment (velmora::UIConnection* connectionToUse, sampler2::Sampler& samplerToUse,
                                              MappingFileManager& managerToUse, bool shouldAutoLoad, Transform transformToUse)
    : velmora::UIAttachment (connectionToUse),
      sampler (samplerToUse),
      manager (managerToUse),
      autoLoad (shouldAutoLoad),
      transform (std::move (transformToUse))
{
}

void MappingFileAttachment::init()
{
    // Not in the constructor: a plug-in's message thread may run while its host still builds
    // the processor, and the transform reads the processor.
    manager.addListener (this);

    // The first scan may have ended before this listener was added.
    if (manager.hasScanned())
        mappingsChanged();

    startTimerHz (timerRateHz);
}

MappingFileAttachment::~MappingFileAttachment()
{
    // The order matters: a registered listener can still trigger an async update, so it goes first
    // and the cancel comes last.
    manager.removeListener (this);
    stopTimer();
    cancelPendingUpdate();
}

//==============================================================================
void MappingFileAttachment::addBindings()
{
    connection->bind ("sampler_getAvailableMappings", [this] (const velmora::Value& args)
    {
        return getAvailableMappings (args);
    });

    connection->bind ("sampler_getMappingsPath", [this] (const velmora::Value&)
    {
        return velmora::Value (manager.getMappingsPath().getFullPathName().toStdString());
    });

    // Whether the last scan found the folder: one on a drive that is not connected is not empty.
    connection->bind ("sampler_getMappingsPathExists", [this] (const velmora::Value&)
    {
        return velmora::Value (manager.isFolderFound());
    });

    connection->bind ("sampler_setMappingsPath", [this] (const velmora::Value& args)
    {
        // A path that does not exist is passed over in silence, while one that names a file is
        // answered with an exception. The folder in use stays in both cases.
        if (const auto folder = fileFromPage (velmora::getArgument (args, 0, "")); folder && folder->isDirectory())
            manager.setMappingsPath (*folder);
        else if (folder && folder->exists())
            throw std::invalid_argument ("the mappings folder must be a folder");

        return velmora::Value();
    });

    connection->bind ("sampler_chooseMappingsPath", [this] (const velmora::Value&)
    {
        chooseMappingsPath();
        return velmora::Value();
    });

    connection->bind ("sampler_getConversions", [this] (const velmora::Value&)
    {
        auto list = velmora::Value::array();

        for (const auto& [file, conversion] : manager.getConversions())
            list.push_back ({ { "path", file.getFullPathName().toStdString() },
                              { "name", conversion.name.toStdString() },
                              { "progress", conversion.progress } });

        return list;
    });

    connection->bind ("sampler_loadMapping", [this] (const velmora::Value& args)
    {
        const auto name = velmora::getArgument (args, 0, "");
        const auto file = fileFromPage (velmora::getArgument (args, 1, ""));

        // Asking for the mapping that is already loaded ends here, so choosing it twice costs no
        // second load.
        if (! file || ! file->existsAsFile() || getActiveMappingFile() == file)
            return velmora::Value();

        if (auto mapping = manager.getMapping (*file))
            loadMapping (juce::String::fromUTF8 (name.c_str()), std::move (*mapping));

        return velmora::Value();
    });

    connection->bind ("sampler_getActiveMapping", [this] (const velmora::Value&)
    {
        if (const auto file = getActiveMappingFile())
            return velmora::Value (file->getFullPathName().toStdString());

        return velmora::Value();
    });

    connection->bind ("sampler_deleteMappingFile", [this] (const velmora::Value& args)
    {
        if (const auto file = fileFromPage (velmora::getArgument (args, 0, "")); file && file->existsAsFile())
            deleteMappingFile (*file);

        return velmora::Value();
    });
}

velmora::Value MappingFileAttachment::getAvailableMappings (const velmora::Value& args)
{
    // Before the first scan the page must be able to tell "not yet" from "none".
    if (! manager.hasScanned())
        return {};

    const auto force = args.is_array() && ! args.empty() && velmora::getArgument (args, 0, false);

    if (force)
    {
        manager.rescan();
        // News parked by now is applied before the list is built, so the active mapping is up to
        // date when the page gets its answer.
        processLibraryNews();
        sendAvailableMappings();
    }

    return mappingList;
}

//==============================================================================
void MappingFileAttachment::loadMapping (const juce::String& name, sampler2::FileBackedMapping mapping)
{
    // The state is shared and const, so the transform works on a copy and only this mapping's
    // pointer is changed; other holders of the state keep the untransformed one.
    JUCE_ASSERT_MESSAGE_THREAD

    if (transform)
        mapping.state = std::make_shared<const sampler2::MappingState> (transform (*mapping.state));

    sampler.loadMapping (sampler2::MappingLoadRecord (name.toStdString(), std::move (mapping), false, false));
}

// Asks the sampler's own record each time instead of keeping a copy here, so loads made elsewhere
// are seen too.
std::optional<juce::File> MappingFileAttachment::getActiveMappingFile() const
{
    if (const auto& record = sampler.getLastSavedMapping())
        return record->fileBackedMapping.file;

    return std::nullopt;
}

void MappingFileAttachment::sendAvailableMappings()
{
    auto list = velmora::Value::array();

    for (const auto& mapping : manager.getLibrary())
        list.push_back (MappingDef { mapping.file, mapping.getState().getName() }.toValue (true));

    // What is kept here is what the page was sent: getAvailableMappings answers from the list, and
    // the timer compares the folder flag to notice a change.
    mappingList = list;
    folderFoundSent = manager.isFolderFound();
    connection->eventCallback ("window.ui.availableMappingsUpdated", { list, folderFoundSent });
}

//==============================================================================
void MappingFileAttachment::timerCallback()
{
    if (mappingList.is_null())
        sendAvailableMappings();

    // A folder that goes or comes back changes no entry (its scan stops before the library),
    // so no listener hears of it.
    if (mappingsChangedFlag.exchange (false) || manager.isFolderFound() != folderFoundSent)
        sendAvailableMappings();

    // News normally arrives through the async update; this catches one posted while the
    // message loop was busy elsewhere.
    processLibraryNews();
}

void MappingFileAttachment::handleAsyncUpdate()
{
    processLibraryNews();
}

void MappingFileAttachment::mappingsChanged()
{
    // The timer reads and clears this flag in one step, so several changes within one tick of 100
    // ms lead to one new list, and a change during the build is kept for the next tick.
    mappingsChangedFlag = true;

    {
        // The pending flag is set under the same lock as the news it stands for. Otherwise
        // processLibraryNews could clear it between the two, and hasLibraryNews would deny news
        // that is waiting.
        const std::lock_guard<std::mutex> lock (newsLock);
        autoLoadCheckWanted = true;
        newsPending = true;
    }

    triggerAsyncUpdate();
}

void MappingFileAttachment::mappingChanged (sampler2::FileBackedMapping mapping)
{
    {
        const std::lock_guard<std::mutex> lock (newsLock);
        changedMappings.push_back (std::move (mapping));
        newsPending = true;
    }

    triggerAsyncUpdate();
}

void MappingFileAttachment::mappingRemoved (const juce::File& file)
{
    {
        const std::lock_guard<std::mutex> lock (newsLock);
        removedFiles.push_back (file);
        newsPending = true;
    }

    triggerAsyncUpdate();
}

// Empties the parked news and applies it in a fixed order: auto-load, then changed mappings, then
// removed files. A mapping loaded by the first step can thus still be reloaded or unloaded by the
// later ones.
void MappingFileAttachment::processLibraryNews()
{
    JUCE_ASSERT_MESSAGE_THREAD

    bool checkAutoLoad = false;
    std::vector<sampler2::FileBackedMapping> changed;
    std::vector<juce::File> removed;

    {
        // The lock is held just for the swaps. Loading under it would block the scan thread, and
        // news posted meanwhile simply waits for the next call.
        const std::lock_guard<std::mutex> lock (newsLock);
        std::swap (checkAutoLoad, autoLoadCheckWanted);
        changed.swap (changedMappings);
        removed.swap (removedFiles);
        newsPending = false;
    }

    if (checkAutoLoad && autoLoad && ! getActiveMappingFile().has_value())
    {
        // An empty library leaves autoLoad set, so the check is made again when the library next
        // changes; one successful find ends auto-loading for good.
        if (auto first = manager.getFirstMapping())
        {
            loadMapping ({}, std::move (*first));
            autoLoad = false;
        }
    }

    // Only the loaded mapping is replaced by its changed version; changes to other files need
    // nothing here, as the page's list is rebuilt by the timer.
    for (auto& mapping : changed)
        if (getActiveMappingFile() == mapping.file)
            loadMapping ({}, std::move (mapping));

    for (const auto& file : removed)
    {
        // Asked again for each file, because a reset in an earlier round may have changed the
        // answer.
        const auto active = getActiveMappingFile();

        if (! active.has_value())
            continue;

        if (*active == file)
            sampler.resetMapping();

        forgetAudioFile (file);
    }
}

//==============================================================================
void MappingFileAttachment::chooseMappingsPath()
{
    // The dialog runs asynchronously, so its chooser must outlive this method and is kept in a
    // member.
    chooser = std::make_unique<juce::FileChooser> ("please choose a directory", manager.getMappingsPath(),
                                                   juce::String(), true, false, nullptr);

    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [this] (const juce::FileChooser& fc)
    {
        const auto result = fc.getResult();

        // A cancelled dialog gives an empty file. The page is told of a new path only when the
        // manager accepted it.
        if (result == juce::File() || ! manager.setMappingsPath (result))
            return;

        connection->eventCallback ("window.ui.onMappingPathUpdated",
                                   { velmora::Value (manager.getMappingsPath().getFullPathName().toStdString()) });
    });
}

void MappingFileAttachment::deleteMappingFile (const juce::File& file)
{
    // The page may only remove the library's own mapping files, never anything else.
    if (! file.hasFileExtension ("sm2") || ! isInsideFolder (file, manager.getMappingsPath()))
        throw std::invalid_argument ("only mapping files inside the mappings folder can be deleted");

    // The audio beside it goes too, but only when this mapping plays from it.
    const auto wav = wavSibling (file);
    bool ownsWav = false;

    // The mapping must be read before its file is deleted below. If it cannot be loaded, nothing
    // shows that it uses the audio, and the audio stays.
    if (wav.existsAsFile())
        if (const auto mapping = sampler2::FileBackedMapping::load (file))
            sampler2::visitSoundPoints (mapping->getState(), [&] (const sampler2::SoundPoint& point)
            {
                // One sound point that plays from the file is enough, whatever the points after it
                // use.
                ownsWav = ownsWav || point.getSoundInfo().file == wav;
            });

    file.deleteFile();

    if (ownsWav)
    {
        wav.deleteFile();
        sampler.getMappingManager().getPool().getReaderCache().remove (wav);
    }
}

// Takes the mapping's file, not the audio's: for Grand.sm2 the entry of Grand.wav is removed.
void MappingFileAttachment::forgetAudioFile (const juce::File& mappingFile)
{
    sampler.getMappingManager().getPool().getReaderCache().remove (wavSibling (mappingFile));
}
