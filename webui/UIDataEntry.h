#pragma once

#include <map>
#include <string>

//==============================================================================
/** A text that the page keeps in its processor, and whether it travels in user presets. */
struct UIDataEntry
{
    std::string value;
    bool inPresets = false;

    bool operator== (const UIDataEntry& other) const
    {
        return value == other.value && inPresets == other.inPresets;
    }
};

namespace velmora
{
/** The page's data of one processor, ordered by the keys' bytes. */
using UIDataMap = std::map<std::string, UIDataEntry>;
}
