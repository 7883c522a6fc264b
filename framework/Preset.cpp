#include "framework/Preset.h"

Preset::Preset (bool isHostState)
    : isDAWSaveState (isHostState)
{
}
