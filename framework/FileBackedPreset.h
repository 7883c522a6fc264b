#pragma once

#include "framework/Preset.h"

//==============================================================================
/** A preset bound to its ".vlpreset" file in a category folder of the presets folder. */
class FileBackedPreset : public Preset
{
public:
    FileBackedPreset() = default;
    FileBackedPreset (Preset preset, juce::File presetFile);

    /** Preset files larger than this are not read. */
    static constexpr juce::int64 maximumFileSize = 4 * 1024 * 1024;

    /** Reads a preset file: no preset for an empty or missing file; throws for text that is not
        JSON, a preset of the wrong shape or a file above the size limit. UI. */
    static std::optional<FileBackedPreset> load (const juce::File& file, velmora::Processor* validator);

    /** Writes the compact state JSON; throws when the file cannot be written. UI. */
    void saveTo (const juce::File& destination) const;
    void save() const { saveTo (file); }

    /** Saves a copy of the preset as category/name.vlpreset in the presets folder, overwriting a
        file of that name, and rescans the library. Throws for a name or category that is not a
        single plain path component. UI. */
    static FileBackedPreset createFromPreset (const Preset& preset, const std::string& category);

    /** Throws unless the text can be one file or folder name below the presets folder. */
    static void checkPathComponent (const std::string& text, const char* what);

    const juce::File& getFile() const noexcept { return file; }

    /** The file's path relative to the presets folder. */
    juce::String getRelativePath() const;

    /** The page form: the preset's UI state with "path" and "favorite". UI. */
    velmora::Value getUIState() const override;

    bool isFavorite() const;
    void setFavorite (bool shouldBeFavorite) const;

    /** The preset part alone. */
    const Preset& getPreset() const noexcept { return *this; }

    juce::File file;
};
