#pragma once

#include <juce_core/juce_core.h>

#include <memory>

class FileBackedPreset;
namespace velmora { class Processor; }

/**
    The per-process shared resources: one object exists while anyone holds it, shared by every
    instance of the plug-in in one host.
*/
class Resources
{
public:
    Resources();
    ~Resources();

    /** The live object, or a new one when every earlier holder has released it. Any thread. */
    static std::shared_ptr<Resources> getInstance();

    juce::File getPresetsFolder();
    void reloadPresets (velmora::Processor* validator);
    bool isFavorite (const FileBackedPreset& preset);
    void setFavorite (const FileBackedPreset& preset, bool shouldBeFavorite);

private:
    Resources (const Resources&) = delete;
    Resources& operator= (const Resources&) = delete;
};
