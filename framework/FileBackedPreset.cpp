#include "framework/FileBackedPreset.h"

FileBackedPreset::FileBackedPreset (Preset preset, juce::File presetFile)
    : Preset (std::move (preset)),
      file (std::move (presetFile))
{
}
