#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>

/** A path from the page or from stored settings as a file, or nothing for text that cannot
    name a file here: juce::File would resolve a relative or Windows path against the working
    directory. */
inline std::optional<juce::File> fileFromPage (const std::string& path)
{
    const auto text = juce::String::fromUTF8 (path.c_str());

    if (! juce::File::isAbsolutePath (text))
        return std::nullopt;

    return juce::File (text);
}
