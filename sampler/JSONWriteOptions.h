#pragma once

#include <juce_core/juce_core.h>

namespace sampler2
{
//==============================================================================
/** How a mapping is written; every writer hands the same options to its children. */
struct JSONWriteOptions
{
    /** Adds the members that describe loaded data and the mapping's own path; never read back. */
    bool includeRuntimeInfo = false;

    /** Sound paths are also written relative to this file's folder when the file exists. */
    juce::File relativeTo;

    /** Writes each sound's full path as well. */
    bool writeAbsolutePaths = false;
};

} // namespace sampler2
