#include "sampler/TuningState.h"

namespace sampler2
{
namespace
{
const char* const defaultScaleName = "default";

/** Scale files are often Latin-1, but the text travels on in presets as JSON, which must be
    UTF-8: bytes that are not valid UTF-8 are read as Latin-1. */
std::string toUTF8 (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getSize();

    if (juce::CharPointer_UTF8::isValidString (data, (int) size))
        return std::string (data, size);

    std::string text;
    text.reserve (size * 2);

    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = (unsigned char) data[i];

        if (byte < 0x80)
        {
            text += (char) byte;
        }
        else
        {
            text += (char) (0xC0 | (byte >> 6));
            text += (char) (0x80 | (byte & 0x3F));
        }
    }

    return text;
}

TuningTable defaultTable (std::string scaleName)
{
    TuningTable table;
    table.setScaleName (std::move (scaleName));
    return table;
}
} // namespace

TuningState::TuningState()
    : tuning (defaultTable (defaultScaleName))
{
}

TuningState::TuningState (std::string data, std::string name, TuningTable table)
    : scaleName (std::move (name)),
      scalaData (std::move (data)),
      tuning (std::move (table))
{
    tuning.setScaleName (scaleName);
}

TuningState::TuningState (std::string data, std::string name)
    : scaleName (name),
      scalaData (std::move (data))
{
    if (scalaData.empty())
    {
        scaleName = defaultScaleName;
    }
    else
    {
        try
        {
            tuning = TuningTable (ScalaScale::parse (scalaData));
        }
        catch (const ScalaScale::ParseError&)
        {
            // Stays equal temperament: a preset with a broken scale still loads.
        }
    }

    tuning.setScaleName (std::move (name));
}

TuningState TuningState::fromScalaText (std::string data, std::string name)
{
    auto table = TuningTable (ScalaScale::parse (data));
    return TuningState (std::move (data), std::move (name), std::move (table));
}

TuningState TuningState::fromFile (const juce::File& file)
{
    const auto path = file.getFullPathName().toStdString();

    if (! file.existsAsFile())
        throw std::runtime_error ("Scale file not found: " + path);

    // A preset would drop a longer text and load equal temperament in its place.
    if (file.getSize() > static_cast<juce::int64> (maxScalaTextBytes))
        throw std::runtime_error ("Scale file too large to be a scale: " + path);

    juce::MemoryBlock bytes;

    if (! file.loadFileAsData (bytes))
        throw std::runtime_error ("Scale file could not be read: " + path);

    try
    {
        return fromScalaText (toUTF8 (bytes), file.getFileNameWithoutExtension().toStdString());
    }
    catch (const ScalaScale::ParseError& e)
    {
        throw std::runtime_error (path + ": " + e.what());
    }
}

} // namespace sampler2
