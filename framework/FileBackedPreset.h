#pragma once

#include "framework/Preset.h"

#include <juce_core/juce_core.h>

/** A preset bound to its file in the presets folder. */
class FileBackedPreset : public Preset
{
public:
    FileBackedPreset() = default;
    FileBackedPreset (Preset preset, juce::File presetFile);

    /** The preset part alone. */
    const Preset& getPreset() const noexcept { return *this; }

    juce::File file;
};
