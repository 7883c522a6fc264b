#pragma once

#include "sampler/MappingState.h"

namespace sampler2
{
//==============================================================================
/** A request to make a mapping state current. */
class MappingLoadJob
{
public:
    /** Stamps the request time with juce::Time::getMillisecondCounter. */
    MappingLoadJob (std::string name, MappingState state, bool forceReload, bool loadSynchronously);

    MappingState state;
    std::string name;               // the caller's name for the load, usually the mapping's
    bool forceReload = false;       // drop all cached sound data first
    bool loadSynchronously = false; // prepare and load the data before returning
    juce::uint32 requestTime = 0;
};

} // namespace sampler2
