#pragma once

#include "framework/DynamicValue.h"

namespace sampler2
{
//==============================================================================
/** A layer's envelope: attack, decay and release in seconds, sustain as a level 0..1. */
struct ADSRParams
{
    float attack = 0.1f;
    float decay = 0.1f;
    float sustain = 1.0f;
    float release = 0.1f;

    /** The JSON form {"attack", "decay", "sustain", "release"}. */
    velmora::Value toJSON() const;

    /** Reads the four members; a missing one takes 0.01, 0.4, 1.0 and 0.4 respectively.
        Throws std::runtime_error when the value is not an object. */
    static ADSRParams fromJSON (const velmora::Value& json);
};

} // namespace sampler2
