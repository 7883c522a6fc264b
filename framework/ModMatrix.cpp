#include "framework/ModMatrix.h"

namespace velmora
{
void ModMatrix::registerTarget (const std::string& targetID, const std::string& name)
{
    targets[targetID] = name;
}

bool ModMatrix::hasTarget (const std::string& targetID) const
{
    return targets.find (targetID) != targets.end();
}

float ModMatrix::getModulatedValue (const std::string&, int) const noexcept
{
    // No connections exist yet, so no target is modulated.
    return 0.0f;
}

void ModMatrix::prepareToPlay (double newSampleRate)
{
    sampleRate = newSampleRate;
}

} // namespace velmora
