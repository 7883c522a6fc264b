#pragma once

#include "framework/FileSystemWatcher.h"
#include "framework/Processor.h"
#include "framework/Resources.h"
#include "webui/Launcher.h"
#include "webui/UIAttachment.h"

#include <memory>
#include <optional>

namespace velmora
{
//==============================================================================
/**
    The page's preset library: lists the presets of the presets folder by category, creates,
    loads, deletes and favourites them, steps through them, keeps a default preset in the
    settings file, shows presets in the file browser, and hands the current sound to the page
    as a preset object and back.

    Paths from the page are relative to the presets folder; one that leads out of it (through
    "..", an absolute path or a symbolic link) names nothing. The page hears
    "window.ui.presetChanged" after any preset was applied, and "window.ui.reloadPresets" after
    the folder changed and was rescanned.

    Everything runs on the message thread, the watcher's notifications included.
*/
class PresetAttachment : public UIAttachment,
                         public Processor::PresetListener,
                         public FileSystemWatcher::Listener
{
public:
    /** Starts watching the presets folder. Neither pointer is owned; both outlive this. */
    PresetAttachment (UIConnection* connection, Processor* processor);

    /** Stops the watcher and stops listening to the processor. */
    ~PresetAttachment() override;

    //==============================================================================
    /** Listens to the processor's preset loads. */
    void init() override;

    void addBindings() override;

    /** Sends "window.ui.presetChanged". UI. */
    void presetChanged (const Preset& preset) override;

    /** Rescans the library, validated by the processor, then sends "window.ui.reloadPresets".
        A rescan that fails keeps the library and is logged; nothing escapes. UI. */
    void folderChanged (const juce::File& folder) override;

    //==============================================================================
    /** The name "juce_getCurrentSettingsAsPreset" gives a preset made at this time: the day of
        the month, the month's three-letter English name and the year, as in "5-Mar-2025". */
    static juce::String getDateName (juce::Time time);

private:
    //==============================================================================
    /** Shows a folder, or the folder holding a file; throws when no file browser starts. */
    void showInFileBrowser (const juce::File& fileOrFolder);

    /** The existing file or folder at a page path strictly inside the presets folder. */
    std::optional<juce::File> findInsidePresetsFolder (const std::string& relativePath) const;

    Value getAvailablePresets (bool reload);
    Value createPreset (const std::string& name, const std::string& description, const std::string& category);
    Value getCurrentSettingsAsPreset();
    Value loadPresetFromState (const Value& state);
    Value stepPreset (bool forwards);
    Value setDefaultPreset (const std::string& path);
    Value getDefaultPreset();

    //==============================================================================
    Processor* processor;
    std::shared_ptr<Resources> resources;
    FileSystemWatcher watcher;
    Launcher launcher;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetAttachment)
};

} // namespace velmora
