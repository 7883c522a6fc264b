#pragma once

#include "sampler/MappingState.h"

#include <optional>

namespace sampler2
{
//==============================================================================
/** A mapping bound to its ".sm2" file, with the JSON it was read from or will be written as. */
class FileBackedMapping
{
public:
    /** Takes the file's current modification time. */
    FileBackedMapping (juce::File file, MappingState state, velmora::Value json);

    /** Reads a mapping file. Gives nothing, with the reason in errorMessage when one is given,
        for a missing, unreadable, empty or too large file, text that is not JSON or nests too
        deep, and a mapping that cannot be read completely. Never throws for the file's
        content. CT. */
    static std::optional<FileBackedMapping> load (const juce::File& file, std::string* errorMessage = nullptr);

    /** Larger files are refused unread: the largest real mappings hold a few megabytes. */
    static constexpr size_t maximumFileSize = 64 * 1024 * 1024;

    const MappingState& getState() const noexcept       { return *state; }
    const velmora::Value& getJSON() const noexcept      { return *json; }

    juce::File file;
    std::shared_ptr<const MappingState> state;
    std::shared_ptr<const velmora::Value> json;
    juce::Time lastModified;
};

} // namespace sampler2
