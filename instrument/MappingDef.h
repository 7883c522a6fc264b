#pragma once

#include "framework/DynamicValue.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

//==============================================================================
/** A mapping file with its mapping's name, as the page lists it: the mappings folder's
    library and the recently loaded mappings. */
struct MappingDef
{
    juce::File file;
    std::string name;

    /** The page object {"path", "name"}, with "available" (the file exists) when asked. */
    velmora::Value toValue (bool withAvailability) const;

    /** Reads {"path", "name"}; a missing name reads "init". Nothing when the value is not an
        object or its path is not an absolute path. */
    static std::optional<MappingDef> fromValue (const velmora::Value& value);
};
