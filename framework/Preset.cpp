/*
 * Converts presets, their parameter states and their modulation entries to JSON values and back. A
 * parameter state has two forms, a compact array and an object with named members: getState writes
 * the first, getUIState the second together with the validation result, and fromState reads
 * either. Malformed structure throws std::runtime_error, so a failed fromState yields no partly
 * filled preset. An optional processor judges the finished preset, which records the verdict.
 */
#include "framework/Preset.h"

#include "framework/Processor.h"

#include <stdexcept>

using velmora::Value;

namespace
{
/** Elements of an array, or the member values of an object, in order; throws for anything else. */
std::vector<const Value*> elementsOf (const Value& value, const char* what)
{
    if (! value.is_array() && ! value.is_object())
        throw std::runtime_error (std::string (what) + " must be an array or an object");

    // The pointers refer into value, so they are usable only while it lives and is not modified.
    std::vector<const Value*> elements;

    for (const auto& element : value)
        elements.push_back (&element);

    return elements;
}

/** Stores a float so that it reads back as the same 32-bit value; non-finite values become 0. */
Value floatValue (float f)
{
    // JSON has no notation for NaN or infinity, so such a value could not be written as a number.
    return std::isfinite (f) ? Value (f) : Value (0.0f);
}
} // namespace

//==============================================================================
Value ParamState::toValue (bool withLocked) const
{
    Value v = Value::object();
    v["uid"] = uid;
    v["value"] = floatValue (value);
    v["config"] = config;
    v["jitter"] = floatValue (jitter);

    if (withLocked)
        v["locked"] = locked;

    return v;
}

Value ParamState::toArray (bool withLocked) const
{
    // fromArray reads these by position: uid 0, value 1, config 2, jitter 3. The lock flag goes
    // last so that leaving it out shifts nothing.
    Value v = Value::array ({ uid, floatValue (value), config, floatValue (jitter) });

    if (withLocked)
        v.push_back (locked);

    return v;
}

ParamState ParamState::fromValue (const Value& value)
{
    // The shape alone tells the two forms apart, so one list may mix them.
    if (value.is_array())
        return fromArray (value);

    if (! value.is_object())
        throw std::runtime_error ("a parameter state must be an array or an object");

    return { velmora::getMember (value, "uid", ""),
             velmora::getMember (value, "value", 0.0f),
             velmora::getMember (value, "config", ""),
             velmora::getMember (value, "jitter", 0.0f),
             velmora::getMember (value, "locked", false) };
}

ParamState ParamState::fromArray (const Value& value)
{
    if (! value.is_array() || value.size() < 3)
        throw std::runtime_error ("a compact parameter state needs uid, value and config");

    // Jitter and the lock flag are optional: an array of three elements gives jitter 0 and
    // unlocked, one of four keeps its jitter and is unlocked.
    return { velmora::getArgument (value, 0, ""),
             velmora::getArgument (value, 1, 0.0f),
             velmora::getArgument (value, 2, ""),
             value.size() >= 4 ? velmora::getArgument (value, 3, 0.0f) : 0.0f,
             value.size() >= 5 ? velmora::getArgument (value, 4, false) : false };
}

//==============================================================================
Value ModMatrixEntry::toValue() const
{
    Value v = Value::object();
    v["sourceID"] = sourceID;
    v["targetID"] = targetID;
    v["depth"] = floatValue (depth);
    v["attackMS"] = floatValue (attackMS);
    v["releaseMS"] = floatValue (releaseMS);
    v["bipolar"] = bipolar;
    return v;
}

ModMatrixEntry ModMatrixEntry::fromValue (const Value& value)
{
    if (! value.is_object())
        throw std::runtime_error ("a modulation entry must be an object");

    return { velmora::getMember (value, "sourceID", ""),
             velmora::getMember (value, "targetID", ""),
             velmora::getMember (value, "depth", 0.0f),
             velmora::getMember (value, "attackMS", 0.0f),
             velmora::getMember (value, "releaseMS", 0.0f),
             velmora::getMember (value, "bipolar", false) };
}

Value ModMatrixEntry::listToValue (const std::vector<ModMatrixEntry>& entries)
{
    Value list = Value::array();

    for (const auto& entry : entries)
        list.push_back (entry.toValue());

    return list;
}

// One entry that is not an object throws and discards the whole list.
std::vector<ModMatrixEntry> ModMatrixEntry::listFromValue (const Value& value)
{
    std::vector<ModMatrixEntry> entries;

    for (const auto* element : elementsOf (value, "\"modMatrix\""))
        entries.push_back (fromValue (*element));

    return entries;
}

//==============================================================================
Preset::Preset (bool isHostState)
    : isDAWSaveState (isHostState)
{
}

namespace
{
/** The members both JSON forms share, with the parameter states in the form given. */
template <typename StateToValue>
Value presetObject (const Preset& preset, StateToValue&& stateToValue)
{
    // The caller's function picks the form of each state; everything else is built here, so
    // getState and getUIState cannot drift apart in the members they share.
    Value states = Value::array();

    for (const auto& state : preset.paramStates)
        states.push_back (stateToValue (state));

    Value v = Value::object();
    v["name"] = preset.name;
    v["description"] = preset.description;
    v["data"] = preset.data;
    v["paramStates"] = std::move (states);
    v["modMatrix"] = ModMatrixEntry::listToValue (preset.modMatrix);
    return v;
}
} // namespace

Value Preset::getState() const
{
    // The lock flag is written only when isDAWSaveState is set; otherwise it is left out and reads
    // back as false.
    return presetObject (*this, [this] (const ParamState& s) { return s.toArray (isDAWSaveState); });
}

Value Preset::getUIState() const
{
    auto v = presetObject (*this, [this] (const ParamState& s) { return s.toValue (isDAWSaveState); });
    // The availability and error text are for display: fromState sets them from its validator, not
    // from these members.
    v["available"] = available;
    v["errorString"] = errorString;
    v["dawState"] = isDAWSaveState;
    return v;
}

Preset Preset::fromState (const Value& state, bool isHostState, velmora::Processor* validator)
{
    Preset preset (isHostState);

    // A value that is not an object, null included, gives the freshly constructed preset, without
    // validation, instead of throwing.
    if (! state.is_object())
        return preset;

    preset.isDAWSaveState = velmora::getMember (state, "dawState", false);
    preset.name = velmora::getMember (state, "name", "init");
    preset.description = velmora::getMember (state, "description", "");

    const auto states = state.find ("paramStates");

    // "data" and "modMatrix" may be missing, "paramStates" may not, though it may be empty.
    if (states == state.end())
        throw std::runtime_error ("a preset state needs \"paramStates\"");

    for (const auto* element : elementsOf (*states, "\"paramStates\""))
        preset.addParamState (ParamState::fromValue (*element));

    const auto data = state.find ("data");
    preset.data = data != state.end() ? *data : Value();

    if (const auto matrix = state.find ("modMatrix"); matrix != state.end())
        preset.modMatrix = ModMatrixEntry::listFromValue (*matrix);

    // Runs last because the validator is handed the whole preset. No error means available with an
    // empty text; without a validator both members keep their initial values.
    if (validator != nullptr)
    {
        const auto error = validator->validatePreset (preset);
        preset.available = ! error.has_value();
        preset.errorString = error.value_or ("");
    }

    return preset;
}

void Preset::removeParamState (const juce::String& uid)
{
    // remove_if moves the kept states forward in their order and erase cuts off the rest, so every
    // state with this uid goes and an unknown uid changes nothing.
    paramStates.erase (std::remove_if (paramStates.begin(), paramStates.end(),
                                       [&uid] (const ParamState& s) { return juce::String (s.uid) == uid; }),
                       paramStates.end());
}
