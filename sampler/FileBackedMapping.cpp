/*
 * Reads a mapping file, parses its text and binds the resulting state to the parsed JSON and the
 * file's modification time. The load goes from existence check to text to JSON to state, and each
 * step that fails ends it with a reason. State and JSON are held as shared const data, so copies
 * of the object share them.
 */
#include "sampler/FileBackedMapping.h"

#include "framework/Utilities.h"

#include <stdexcept>

namespace sampler2
{

// The time is read from the member, which is declared first and so already set; the parameter has
// been moved from by then.
FileBackedMapping::FileBackedMapping (juce::File mappingFile, MappingState mappingState, velmora::Value mappingJSON)
    : file (std::move (mappingFile)),
      state (std::make_shared<const MappingState> (std::move (mappingState))),
      json (std::make_shared<const velmora::Value> (std::move (mappingJSON))),
      lastModified (file.getLastModificationTime())
{
}

std::optional<FileBackedMapping> FileBackedMapping::load (const juce::File& mappingFile, std::string* errorMessage)
{
    const auto fail = [&] (const std::string& reason) -> std::optional<FileBackedMapping>
    {
        if (errorMessage != nullptr)
            *errorMessage = "mapping " + mappingFile.getFullPathName().toStdString() + ": " + reason;

        return std::nullopt;
    };

    if (! mappingFile.existsAsFile())
        return fail ("the file does not exist");

    std::string text;

    try
    {
        text = readTextFileWithLimit (mappingFile, maximumFileSize);
    }
    catch (const std::runtime_error& e)
    {
        return fail (e.what());
    }

    if (text.empty())
        return fail ("the file is empty");

    try
    {
        auto parsed = velmora::parseJSON (text);
        auto mappingState = MappingState::fromJSON (parsed, mappingFile);
        // The parsed value is moved only now, after the state has been read from it.
        return FileBackedMapping (mappingFile, std::move (mappingState), std::move (parsed));
    }
    catch (const velmora::JSONParseError& e)
    {
        // Handled ahead of the general case so that a syntax error gets its own prefix.
        return fail (std::string ("not valid JSON: ") + e.what());
    }
    catch (const std::exception& e)
    {
        return fail (e.what());
    }
}

} // namespace sampler2
