/*
 * Converts an envelope to a JSON object and back, with fallbacks of its own for absent members.
 */
#include "sampler/ADSRParams.h"

#include <stdexcept>

namespace sampler2
{

velmora::Value ADSRParams::toJSON() const
{
    auto json = velmora::Value::object();
    json["attack"] = attack;
    json["decay"] = decay;
    json["sustain"] = sustain;
    json["release"] = release;
    return json;
}

ADSRParams ADSRParams::fromJSON (const velmora::Value& json)
{
    if (! json.is_object())
        throw std::runtime_error ("\"adsr\" is not an object");

    // These fallbacks differ from the struct's initialisers: an empty object gives an attack of
    // 0.01, a default-constructed ADSRParams 0.1.
    ADSRParams params;
    params.attack = velmora::getMember (json, "attack", 0.01f);
    params.decay = velmora::getMember (json, "decay", 0.4f);
    params.sustain = velmora::getMember (json, "sustain", 1.0f);
    params.release = velmora::getMember (json, "release", 0.4f);
    return params;
}

} // namespace sampler2
