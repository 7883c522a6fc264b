/*
 * Lets the page list, load, save, delete and step through presets, and choose the default one.
 * Paths from the page are relative to the presets folder and pass through findInsidePresetsFolder
 * before a file is touched; loaded presets are then handed to the processor. The preset lists and
 * the config file live in the shared Resources object. In the other direction, the processor's
 * preset listener and a watcher on the folder send events that carry no data, after which the page
 * asks for what it needs.
 */
#include "webui/attachments/PresetAttachment.h"

#include <stdexcept>

namespace velmora
{
namespace
{
/** A bool argument: numbers count when not zero, and the text "true" is true. */
bool getBoolArgument (const Value& args, size_t index, bool defaultValue)
{
    // Fetched untyped first, so that text can be told apart before any conversion. Only the exact
    // text "true" counts: "1" and "True" both give false.
    const auto argument = getArgument<Value> (args, index, {});

    if (argument.is_string())
        return argument.get_ref<const std::string&>() == "true";

    return getArgument (args, index, defaultValue);
}
} // namespace

//==============================================================================
PresetAttachment::PresetAttachment (UIConnection* c, Processor* p)
    : UIAttachment (c),
      processor (p),
      resources (Resources::getInstance())
{
    jassert (processor != nullptr);
    watcher.addFolder (resources->getPresetsFolder());
    watcher.addListener (this);
}

PresetAttachment::~PresetAttachment()
{
    // Both registrations hold a pointer to this object, so they are undone before it goes away.
    watcher.removeListener (this);
    processor->removePresetListener (this);
}

void PresetAttachment::init()
{
    processor->addPresetListener (this);
}

//==============================================================================
void PresetAttachment::addBindings()
{
    connection->bind ("juce_getActivePreset", [this] (const Value&)
    {
        // Before any preset was loaded the page gets null, not an empty object.
        const auto& active = processor->getLastLoadedPreset();
        return active.has_value() ? active->getUIState() : Value();
    });

    connection->bind ("juce_getAvailablePresets", [this] (const Value& args)
    {
        return getAvailablePresets (getBoolArgument (args, 0, false));
    });

    connection->bind ("juce_createPreset", [this] (const Value& args)
    {
        const auto name = getArgument (args, 0, "");
        const auto description = getArgument (args, 1, "");
        return createPreset (name, description, getArgument (args, 2, ""));
    });

    connection->bind ("juce_getCurrentSettingsAsPreset", [this] (const Value&) { return getCurrentSettingsAsPreset(); });

    connection->bind ("juce_loadPresetFromString", [this] (const Value& args)
    {
        return loadPresetFromState (getArgument<Value> (args, 0, {}));
    });

    connection->bind ("juce_deletePreset", [this] (const Value& args)
    {
        // A path that leads to nothing is ignored without an error; only a deletion that was tried
        // and failed is reported.
        if (const auto file = findInsidePresetsFolder (getArgument (args, 0, "")))
        {
            // A folder goes only when empty.
            const auto deleted = file->deleteFile();
            // Runs before the failure is thrown, so the lists match the disk whichever way the
            // deletion went.
            resources->reloadPresets (processor);

            if (! deleted)
                throw std::runtime_error ("the preset could not be deleted: " + file->getFileName().toStdString());
        }

        return Value();
    });

    connection->bind ("juce_favoritePreset", [this] (const Value& args)
    {
        const auto path = getArgument (args, 0, "");
        const auto favorite = getBoolArgument (args, 1, true);

        // Loaded without the processor, as nothing is applied to it here; juce_loadPreset passes
        // the processor instead.
        if (const auto file = findInsidePresetsFolder (path))
            if (const auto preset = FileBackedPreset::load (*file, nullptr))
                preset->setFavorite (favorite);

        return Value();
    });

    connection->bind ("juce_loadPreset", [this] (const Value& args)
    {
        if (const auto file = findInsidePresetsFolder (getArgument (args, 0, "")))
            if (const auto preset = FileBackedPreset::load (*file, processor))
                processor->setLastLoadedPreset (*preset, false);

        return Value();
    });

    connection->bind ("juce_nextPreset", [this] (const Value&) { return stepPreset (true); });
    connection->bind ("juce_prevPreset", [this] (const Value&) { return stepPreset (false); });

    connection->bind ("juce_revealPresetsFolder", [this] (const Value&)
    {
        showInFileBrowser (resources->getPresetsFolder());
        return Value();
    });

    connection->bind ("juce_hasPresetBeenUpdated", [] (const Value&) { return Value (false); });

    connection->bind ("juce_setDefaultPreset", [this] (const Value& args) { return setDefaultPreset (getArgument (args, 0, "")); });

    connection->bind ("juce_clearDefaultPreset", [this] (const Value&)
    {
        auto& config = resources->getConfigFile();
        // Both keys are written together by setDefaultPreset and must go together, otherwise a
        // stored state would remain without its path.
        config.removeValue ("defaultPresetPath");
        config.removeValue ("defaultPresetState");
        config.saveIfNeeded();
        return Value();
    });

    connection->bind ("juce_getDefaultPreset", [this] (const Value&) { return getDefaultPreset(); });

    connection->bind ("juce_revealPreset", [this] (const Value& args)
    {
        if (const auto file = findInsidePresetsFolder (getArgument (args, 0, "")))
            showInFileBrowser (*file);

        return Value();
    });
}

//==============================================================================
void PresetAttachment::presetChanged (const Preset&)
{
    // Carries no details; the page reads them through juce_getActivePreset.
    connection->eventCallback ("window.ui.presetChanged", {});
}

void PresetAttachment::folderChanged (const juce::File&)
{
    // Called from the message loop, outside any page call: a failure has nowhere to go but the log.
    try
    {
        resources->reloadPresets (processor);
    }
    catch (const std::exception& e)
    {
        resources->errorLog.logMessage ("rescanning the presets folder failed: " + juce::String (e.what()));
        return;
    }
    catch (...)
    {
        // Catches what does not derive from std::exception, so that nothing escapes into the
        // message loop.
        resources->errorLog.logMessage ("rescanning the presets folder failed");
        return;
    }

    // Reached only when the rescan succeeded. The page can then fetch the new list without forcing
    // another reload; after a failure it hears nothing and keeps what it shows.
    connection->eventCallback ("window.ui.reloadPresets", {});
}

juce::String PresetAttachment::getDateName (juce::Time time)
{
    // The day has no leading zero and the month is in its short form, as in 5-Mar followed by the
    // year. There is no time of day, so two names made on one day are equal.
    return juce::String (time.getDayOfMonth()) + "-" + time.getMonthName (true) + "-" + juce::String (time.getYear());
}

//==============================================================================
void PresetAttachment::showInFileBrowser (const juce::File& fileOrFolder)
{
    // The callers are page functions, where a failure can be thrown, unlike in folderChanged.
    if (! launcher.reveal (fileOrFolder))
        throw std::runtime_error ("the file browser could not be started");
}

std::optional<juce::File> PresetAttachment::findInsidePresetsFolder (const std::string& relativePath) const
{
    const auto file = resources->getPresetFile (juce::String (relativePath));

    // The presets folder itself is refused, so juce_deletePreset cannot be pointed at it. A folder
    // inside it does pass, which is what lets an empty one be deleted.
    if (! file.has_value() || *file == resources->getPresetsFolder() || ! file->exists())
        return std::nullopt;

    return file;
}

Value PresetAttachment::getAvailablePresets (bool reload)
{
    // Always validated by the processor: a scan without it would list presets the processor
    // refuses as available.
    if (reload || resources->presetsByCategory.empty())
        resources->reloadPresets (processor);

    // Maps each category name to an array of preset states. Starting from an object means that no
    // presets at all gives an empty object, not null.
    auto list = Value::object();

    for (const auto& [category, presets] : resources->presetsByCategory)
    {
        auto states = Value::array();

        for (const auto& preset : presets)
            states.push_back (preset.getUIState());

        list[category.toStdString()] = std::move (states);
    }

    return list;
}

Value PresetAttachment::createPreset (const std::string& name, const std::string& description, const std::string& category)
{
    auto preset = processor->createPreset (juce::String (name), false);
    // Set before the file-backed preset is made from this one, so that the saved preset includes
    // it.
    preset.description = description;

    const auto saved = FileBackedPreset::createFromPreset (preset, category);
    connection->eventCallback ("window.ui.reloadPresets", {});

    // The next block applies it; without running audio it is applied at once.
    processor->setLastLoadedPreset (saved, true);
    return {};
}

Value PresetAttachment::getCurrentSettingsAsPreset()
{
    // Only returns the current settings under today's date: no file is made from them and no
    // preset is loaded, unlike in createPreset.
    return processor->createPreset (getDateName (juce::Time::getCurrentTime()), true).getUIState();
}

Value PresetAttachment::loadPresetFromState (const Value& state)
{
    if (! state.is_object())
        throw std::invalid_argument ("a shared preset must be a preset object");

    // Shared text is never a host state, whatever it claims: it must not move locks or bypass.
    auto preset = Preset::fromState (state, false, nullptr);
    // Cleared before validation, so the check and the load both see the preset as it will be
    // applied.
    preset.isDAWSaveState = false;

    // validatePreset returns a message only when it refuses. Throwing here comes before the load
    // request, so a refused preset leaves the current settings alone.
    if (const auto error = processor->validatePreset (preset))
        throw std::invalid_argument (*error);

    processor->requestPresetLoad (preset, false);
    return {};
}

Value PresetAttachment::stepPreset (bool forwards)
{
    // Held by reference, so the second emptiness check sees what updateAvailablePresets filled in.
    // If the list is still empty, stepping does nothing.
    auto& available = resources->availablePresets;

    if (available.empty())
        resources->updateAvailablePresets();

    if (available.empty())
        return {};

    // The starting point when no preset is active: with A, B and C available, forwards picks A and
    // backwards picks C. An active preset replaces this choice with its neighbour.
    auto candidate = forwards ? available.front() : available.back();

    if (const auto& active = processor->getLastLoadedPreset())
        candidate = forwards ? resources->getNextPreset (active->getFile()) : resources->getPreviousPreset (active->getFile());

    processor->setLastLoadedPreset (candidate, false);
    return {};
}

Value PresetAttachment::setDefaultPreset (const std::string& path)
{
    const auto file = findInsidePresetsFolder (path);

    if (! file.has_value())
        return {};

    // A preset the processor refuses is still stored: the preset manager judges it at start.
    const auto preset = FileBackedPreset::load (*file, processor);

    // When the file gives no preset, the method leaves before the config is touched and the
    // earlier default stays.
    if (! preset.has_value())
        return {};

    auto& config = resources->getConfigFile();
    // Stored as a full path, although the page works with relative ones; getDefaultPreset turns it
    // back.
    config.setValue ("defaultPresetPath", file->getFullPathName());
    config.setValue ("defaultPresetState", juce::String (toJSON (preset->getUIState())));
    config.saveIfNeeded();
    return {};
}

Value PresetAttachment::getDefaultPreset()
{
    const auto stored = resources->getConfigFile().getValue ("defaultPresetPath");
    const auto folder = resources->getPresetsFolder();

    // juce::File expects an absolute path and asserts on others in debug builds, so the text is
    // checked before a File is made from it. This also covers the case where no default was
    // stored.
    if (! juce::File::isAbsolutePath (stored))
        return "";

    const juce::File file (stored);

    // The file may have been deleted since, or the presets folder may be a different one now. The
    // page then gets the same answer as when no default is set, and the stored keys stay as they
    // are.
    if (! file.existsAsFile() || ! file.isAChildOf (folder))
        return "";

    return file.getRelativePathFrom (folder).toStdString();
}

} // namespace velmora
