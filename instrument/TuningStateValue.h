#pragma once

#include "framework/DynamicValue.h"
#include "sampler/TuningState.h"

//==============================================================================
/** The page and preset forms of a tuning. */
namespace TuningStateValue
{
/** Scale texts longer than this are not Scala files; they read as no scale. */
constexpr size_t maxScalaTextBytes = sampler2::TuningState::maxScalaTextBytes;

/** The "Tuning" object: {"scalaData": the scale file's text, "scaleName"}. */
velmora::Value toValue (const sampler2::TuningState& state);

/** The state of a "Tuning" object: "scaleName" (default "default") and "scalaData" (default
    empty). Never fails: anything that is not a readable scale gives equal temperament. CT. */
sampler2::TuningState fromValue (const velmora::Value& value);

/** What the page shows of a tuning: {"scale": {"name", "description"}, "mapping": {"name"}}.
    Scales are always laid linearly over the keyboard, so the mapping is the default one. */
velmora::Value describe (const sampler2::TuningState& state);
} // namespace TuningStateValue
