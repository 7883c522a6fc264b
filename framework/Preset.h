#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

/** The saved state of one parameter, in the parameter's own units. */
struct ParamState
{
    std::string uid;
    float value = 0.0f;
    std::string config;
    float jitter = 0.0f;
    bool locked = false;
};

/** One modulation connection. */
struct ModMatrixEntry
{
    std::string sourceID;
    std::string targetID;
    float depth = 0.0f;
    float attackMS = 0.0f;
    float releaseMS = 0.0f;
    bool bipolar = false;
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

    void addParamState (ParamState state) { paramStates.push_back (std::move (state)); }
    const std::vector<ParamState>& getParamStates() const noexcept { return paramStates; }

    bool isDAWSaveState = false;
    std::string name;
    std::string description;
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    std::vector<ParamState> paramStates;
    std::vector<ModMatrixEntry> modMatrix;
    bool available = true;
    std::string errorString;
};
