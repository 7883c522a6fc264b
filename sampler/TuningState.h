#pragma once

#include "sampler/TuningTable.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

namespace sampler2
{
//==============================================================================
/**
    A tuning as the engine plays it: the scale's name, the Scala text it came from and the
    table built from it. Shared between threads as std::shared_ptr<const TuningState>, so it
    is never changed once published; a new tuning is a new object.
*/
class TuningState : public std::enable_shared_from_this<TuningState>
{
public:
    /** Twelve-tone equal temperament: scaleName "default", no Scala text, the scale named
        "default" and described "12 tone equal temperament". */
    TuningState();

    /** The tuning of Scala text, never failing: malformed text gives twelve-tone equal
        temperament, and so does empty text, which also makes the scaleName "default". The
        table's scale is named scaleName in every case. CT. */
    TuningState (std::string scalaData, std::string scaleName);

    /** The tuning of Scala text; throws ScalaScale::ParseError when it is malformed. CT. */
    static TuningState fromScalaText (std::string scalaData, std::string scaleName);

    /** Reads a scale file, named after the file without its extension. Throws a
        std::runtime_error naming the file when it cannot be read or parsed, or is longer than
        any scale a preset keeps. CT. */
    static TuningState fromFile (const juce::File& file);

    /** Scale texts longer than this are not Scala files. */
    static constexpr size_t maxScalaTextBytes = 1 << 20;

    //==============================================================================
    std::string scaleName = "default";
    std::string scalaData;
    TuningTable tuning;

private:
    TuningState (std::string scalaData, std::string scaleName, TuningTable table);
};

} // namespace sampler2
