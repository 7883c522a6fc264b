/*
 * Ties a preset to a file on disk. Loading goes from size-limited text through JSON to a preset,
 * and saving writes the state back by atomic replacement. New presets have their category and name
 * checked before the disk is touched, and the library rescans once the file exists. Favourite
 * marks are read and set through the shared Resources.
 */
#include "framework/FileBackedPreset.h"

#include "framework/AtomicFileWriter.h"
#include "framework/Resources.h"
#include "framework/Utilities.h"

#include <stdexcept>

FileBackedPreset::FileBackedPreset (Preset preset, juce::File presetFile)
    : Preset (std::move (preset)),
      file (std::move (presetFile))
{
}

std::optional<FileBackedPreset> FileBackedPreset::load (const juce::File& presetFile, velmora::Processor* validator)
{
    if (! presetFile.existsAsFile())
        return std::nullopt;

    std::string text;

    try
    {
        text = readTextFileWithLimit (presetFile, static_cast<size_t> (maximumFileSize));
    }
    catch (const std::runtime_error& e)
    {
        // Rethrown to name the file; what parseJSON throws later passes through unchanged.
        throw std::runtime_error ("preset file " + presetFile.getFileName().toStdString() + ": " + e.what());
    }

    // Must come before parseJSON, which throws for empty text.
    if (text.empty())
        return std::nullopt;

    const auto state = velmora::parseJSON (text);
    auto preset = Preset::fromState (state, false, validator);

    // A file is never a host state, whatever it claims: it must not override the user's locks.
    preset.isDAWSaveState = false;
    return FileBackedPreset (std::move (preset), presetFile);
}

void FileBackedPreset::saveTo (const juce::File& destination) const
{
    // Never an empty or half-written file under the preset's name, whenever the program stops.
    if (! velmora::writeFileAtomically (destination, velmora::toJSON (getState()), "\r\n"))
        throw std::runtime_error ("could not write the preset file " + destination.getFullPathName().toStdString());
}

void FileBackedPreset::checkPathComponent (const std::string& text, const char* what)
{
    // Without the cast, UTF-8 bytes such as 0xC3 would be negative where char is signed, and so
    // count as control characters.
    const auto hasControlCharacter = std::any_of (text.begin(), text.end(),
                                                  [] (char c) { return static_cast<unsigned char> (c) < 0x20 || c == 0x7f; });

    // As a category, ".." would mean the parent of the presets folder.
    if (text.empty() || text == "." || text == ".." || hasControlCharacter
        || text.find ('/') != std::string::npos || text.find ('\\') != std::string::npos)
        throw std::runtime_error (std::string ("invalid preset ") + what + ": \"" + text
                                  + "\" (it must be one name without \"/\", \"\\\" or control characters)");
}

FileBackedPreset FileBackedPreset::createFromPreset (const Preset& preset, const std::string& category)
{
    // Both checks run before any folder is made, so a bad name leaves no empty category behind.
    checkPathComponent (category, "category");
    checkPathComponent (preset.name, "name");

    const auto resources = Resources::getInstance();
    const auto folder = getFileInFolder (resources->getPresetsFolder(), juce::String (category));

    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        throw std::runtime_error ("could not create the preset folder " + folder.getFullPathName().toStdString());

    // The extension is appended, not replaced: "Lead 1.5" becomes "Lead 1.5.vlpreset".
    FileBackedPreset result (preset, getFileInFolder (folder, juce::String (preset.name) + ".vlpreset"));
    result.save();
    // Reached only when save did not throw, so the rescan finds the complete file.
    resources->reloadPresets (nullptr);
    return result;
}

juce::String FileBackedPreset::getRelativePath() const
{
    return file.getRelativePathFrom (Resources::getInstance()->getPresetsFolder());
}

velmora::Value FileBackedPreset::getUIState() const
{
    // The qualified call is needed: a plain getUIState() would call this override again without
    // end.
    auto state = Preset::getUIState();
    state["path"] = getRelativePath().toStdString();
    state["favorite"] = isFavorite();
    return state;
}

bool FileBackedPreset::isFavorite() const { return Resources::getInstance()->isFavorite (*this); }

void FileBackedPreset::setFavorite (bool shouldBeFavorite) const
{
    Resources::getInstance()->setFavorite (*this, shouldBeFavorite);
}
