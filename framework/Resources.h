#pragma once

#include "framework/FileBackedPreset.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace velmora { class Processor; }

//==============================================================================
/** The per-user data folder: $XDG_CONFIG_HOME/velmora/corvantide piano tavik (~/.config when the
    variable is unset or not absolute). Created when missing. Any thread. */
juce::File getUserDataFolder();

/** The data folder shared by the program and the plug-in: $XDG_DATA_HOME/velmora/corvantide piano
    tavik (~/.local/share when the variable is unset or not absolute). Created when missing. */
juce::File getCommonDataFolder();

//==============================================================================
/**
    The per-process shared resources: the settings file, the error log, the preset library and the
    favourites. One object exists while anyone holds it, shared by every instance of the plug-in
    in one host; a Resources constructed directly is independent of the shared one.
*/
class Resources
{
public:
    //==============================================================================
    /**
        The error log. It never grows beyond maximumSize: an old log is trimmed when it is
        opened, and the oldest lines are dropped while writing. Only a disk too full for the
        trimmed copy leaves it longer, whole. Any thread except RT.
    */
    class ErrorLog : public juce::FileLogger
    {
    public:
        static constexpr juce::int64 maximumSize = 128 * 1024;

        explicit ErrorLog (const juce::File& file);

        void logMessage (const juce::String& message) override;

    private:
        juce::CriticalSection writeLock;
    };

    //==============================================================================
    /**
        The settings file. The program and the plug-in in a host are separate processes writing
        it: every save re-reads it and lays this object's own changes over what is on disk, so
        keys that another process wrote and this one did not change are kept. The file is
        replaced atomically; a save that could not write all of it leaves the old file and
        returns false, and the changes stay waiting for the next save. A file that cannot be
        read at the time is never saved over: what it holds is unknown. UI.
    */
    class ConfigFile : public juce::PropertiesFile
    {
    public:
        enum class FileUse
        {
            readAndWrite,

            /** The file could not be read at the start: it may hold every setting the user made,
                back once whatever stops the reading is mended. The defaults and this run's
                changes are kept in memory only; the file is never read or written. */
            leaveAsItIs
        };

        /** The file must have passed the checks of Resources::getConfigFile: it is parsed at once. */
        ConfigFile (const juce::File& fileToUse, ErrorLog& logToUse, FileUse use = FileUse::readAndWrite);
        ~ConfigFile() override;

        /** Merge and write. They hide PropertiesFile's, whose write of the XML takes a file cut
            short by a full disk for a saved one: that one is switched off here and fails. */
        bool save();
        bool saveIfNeeded();

        /** Takes in what other writers saved, keeping this object's unsaved changes. */
        void refresh();

    protected:
        void propertyChanged() override;

    private:
        void forgetSavedChanges();
        void collectOwnChanges();
        enum class DiskState { read, damaged, unreadable };

        DiskState mergeWithDisk (juce::String& readError);
        DiskState readFromDisk (juce::StringPairArray& result, juce::String& readError) const;
        bool writeToDisk();
        void dropValuesUnsafeToSave (juce::StringPairArray& values);

        ErrorLog& log;
        const FileUse fileUse;
        juce::StringPairArray lastSeen { false };
        std::set<juce::String> ownChanges;

        /** The delayed save the base class would make unchecked. */
        struct DelayedSave : juce::Timer
        {
            explicit DelayedSave (ConfigFile& fileToSave) : file (fileToSave) {}
            void timerCallback() override;
            ConfigFile& file;
        };

        DelayedSave delayedSave { *this };
    };

    //==============================================================================
    Resources();
    ~Resources();

    /** The live object, or a new one when every earlier holder has released it. Any thread. */
    static std::shared_ptr<Resources> getInstance();

    /** The settings file "config", opened on first use; what other processes saved since the
        last call is taken in. Any thread except RT: hosts build instances on several at once. */
    ConfigFile& getConfigFile();

    /** The "Presets" folder in the user data folder, created when missing. Any thread except RT. */
    juce::File getPresetsFolder();

    /** The file that a path relative to the presets folder names ('/' or '\\' between names),
        or nothing when the path leads out of it: absolute, "~", "..", or through a symbolic link
        to a place outside. An empty path names the folder itself. UI. */
    std::optional<juce::File> getPresetFile (const juce::String& relativePath);

    /** Rescans the library; the validator (may be null) judges each preset. A file that cannot be
        read is listed as unavailable and does not stop the scan. UI. */
    void reloadPresets (velmora::Processor* validator);

    /** Rebuilds availablePresets from presetsByCategory. UI. */
    void updateAvailablePresets();

    /** The available preset after (or before) the one with this file, wrapping round; the first
        one when the file is not in the list; a default preset when none is available. UI. */
    FileBackedPreset getNextPreset (const juce::File& currentFile);
    FileBackedPreset getPreviousPreset (const juce::File& currentFile);

    /** The favourites tree; changes through the handle change the cached tree. UI. */
    juce::ValueTree getFavorites();

    bool isFavorite (const FileBackedPreset& preset);

    /** Adds an entry (also when one exists) or removes the first matching entry, editing the
        favourites the settings file holds now (another process may have changed them), and
        stores the tree there. UI. */
    void setFavorite (const FileBackedPreset& preset, bool shouldBeFavorite);

    //==============================================================================
    /** Category folder name -> presets sorted by name, unavailable ones included. UI. */
    std::map<juce::String, std::vector<FileBackedPreset>> presetsByCategory;

    /** The available presets, by category and then by name. UI. */
    std::vector<FileBackedPreset> availablePresets;

    ErrorLog errorLog;

private:
    //==============================================================================
    /** The favourites as the settings file holds them now, another process's marks included. */
    juce::ValueTree readFavorites();

    juce::int64 creationTime = 0;

    /** Instances may be built on several threads at once, each reaching for these first. */
    std::mutex firstUseLock;
    std::unique_ptr<ConfigFile> configFile;
    juce::File presetsFolder;
    std::optional<juce::ValueTree> favorites;

    Resources (const Resources&) = delete;
    Resources& operator= (const Resources&) = delete;
};
