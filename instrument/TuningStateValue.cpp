/*
 * Converts a tuning to and from the value stored in presets and shown by the page, tolerating
 * absent members on the way in.
 */
#include "instrument/TuningStateValue.h"

namespace TuningStateValue
{
velmora::Value toValue (const sampler2::TuningState& state)
{
    return { { "scalaData", state.scalaData }, { "scaleName", state.scaleName } };
}

sampler2::TuningState fromValue (const velmora::Value& value)
{
    auto scalaData = velmora::getMember (value, "scalaData", "");

    // Exactly the limit still passes; a longer text is dropped whole, not cut, and the scale name
    // is kept.
    if (scalaData.size() > maxScalaTextBytes)
        scalaData.clear();

    return sampler2::TuningState (std::move (scalaData), velmora::getMember (value, "scaleName", "default"));
}

velmora::Value describe (const sampler2::TuningState& state)
{
    // The name comes from the tuning's own scale, not from state.scaleName.
    const auto& scale = state.tuning.getScale();
    return { { "scale", { { "name", scale.name }, { "description", scale.description } } },
             { "mapping", { { "name", "default" } } } };
}
} // namespace TuningStateValue
