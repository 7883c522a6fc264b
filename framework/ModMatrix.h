#pragma once

#include "framework/Preset.h"

#include <map>
#include <vector>
#include <string>

namespace velmora
{
/**
    Modulation sources, targets and their connections. Every parameter is the target
    "param-" + uid. Targets are registered while the processor is constructed.
*/
class ModMatrix
{
public:
    ModMatrix() = default;

    /** Registers a modulation target; registering an id again renames it. CT, construction only. */
    void registerTarget (const std::string& targetID, const std::string& name);

    /** True when a target of that id was registered. */
    bool hasTarget (const std::string& targetID) const;

    /** The modulation amount of a target for a voice (-1: the most recent voice), in normalised
        units; 0 for targets that are not registered. RT. */
    float getModulatedValue (const std::string& targetID, int voice) const noexcept;

    /** Sets the sample rate of the connections' smoothing. Not on the audio thread. */
    void prepareToPlay (double newSampleRate);

    double getSampleRate() const noexcept { return sampleRate; }

    std::vector<ModMatrixEntry> getSerializedMatrix() const { return {}; }
    void loadSerializedMatrix (std::vector<ModMatrixEntry>) {}

private:
    std::map<std::string, std::string> targets;
    double sampleRate = 48000.0;
};

} // namespace velmora
