#pragma once

#include "framework/DynamicValue.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora
{
class Processor;
}

//==============================================================================
/** The saved state of one parameter, in the parameter's own units. */
struct ParamState
{
    std::string uid;
    float value = 0.0f;
    std::string config;
    float jitter = 0.0f;
    bool locked = false;

    /** The "ParamState" object; "locked" only when asked for. */
    velmora::Value toValue (bool withLocked) const;

    /** The compact array [uid, value, config, jitter] with locked as a fifth element when asked. */
    velmora::Value toArray (bool withLocked) const;

    /** Reads an object or a compact array; throws for anything else. */
    static ParamState fromValue (const velmora::Value& value);

    /** Reads a compact array of at least three elements; throws otherwise. */
    static ParamState fromArray (const velmora::Value& value);
};

//==============================================================================
/** One modulation connection. */
struct ModMatrixEntry
{
    std::string sourceID;
    std::string targetID;
    float depth = 0.0f;
    float attackMS = 0.0f;
    float releaseMS = 0.0f;
    bool bipolar = false;

    velmora::Value toValue() const;
    static ModMatrixEntry fromValue (const velmora::Value& value);

    static velmora::Value listToValue (const std::vector<ModMatrixEntry>& entries);

    /** Reads an array (or the values of an object) of entry objects; throws for anything else. */
    static std::vector<ModMatrixEntry> listFromValue (const velmora::Value& value);
};

//==============================================================================
/**
    A snapshot of a processor's sound: every parameter's state, the modulation connections and a
    free-form data object that the layers above fill. Presets are values: copies are deep.
*/
class Preset
{
public:
    explicit Preset (bool isDAWSaveState = false);
    virtual ~Preset() = default;

    Preset (const Preset&) = default;
    Preset& operator= (const Preset&) = default;
    Preset (Preset&&) = default;
    Preset& operator= (Preset&&) = default;

    /** The state JSON that host chunks and preset files carry. */
    virtual velmora::Value getState() const;

    /** The form the page receives. */
    virtual velmora::Value getUIState() const;

    /** Reads a state (or UI) JSON. A value that is not an object gives an empty preset with the
        requested flag; otherwise "dawState" decides the flag. Throws for a malformed
        "paramStates" or "modMatrix". With a validator, an error text marks the preset
        unavailable. */
    static Preset fromState (const velmora::Value& state, bool isDAWSaveState, velmora::Processor* validator);

    void addParamState (ParamState state) { paramStates.push_back (std::move (state)); }
    std::vector<ParamState> getParamStates() const { return paramStates; }

    /** Removes every state of that uid. */
    void removeParamState (const juce::String& uid);

    bool isDAWSaveState = false;
    std::string name;
    std::string description;
    velmora::Value data = velmora::Value::object();
    std::vector<ParamState> paramStates;
    std::vector<ModMatrixEntry> modMatrix;
    bool available = true;
    std::string errorString;
};
