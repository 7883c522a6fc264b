/*
 * Holds a mapping as shared pointers to constant data, so an edit builds a new state and leaves
 * those already handed out untouched. Reading starts from a constructed state with defaults, fills
 * in what the JSON holds and puts the layers in last through withLayers(), the same path
 * transformSoundPoints() takes. Errors met while reading a member or layer are rethrown with its
 * place in front, so the message leads to the faulty part.
 */
#include "sampler/MappingState.h"

#include <stdexcept>

namespace sampler2
{
namespace
{
    // One empty list serves every default-made state; the pointer is made on the first call and
    // only copied after that.
    const std::shared_ptr<const std::vector<Layer>>& getNoLayers()
    {
        static const auto empty = std::make_shared<const std::vector<Layer>>();
        return empty;
    }

    const std::shared_ptr<const std::string>& getInitName()
    {
        static const auto initName = std::make_shared<const std::string> ("init");
        return initName;
    }
} // namespace

MappingState::MappingState()
    : layers (getNoLayers()),
      name (getInitName()),
      velocityCurve (SegmentCurve::getDefault())
{
}

MappingState::MappingState (std::vector<Layer> newLayers, std::string newName)
    : layers (std::make_shared<const std::vector<Layer>> (std::move (newLayers))),
      name (std::make_shared<const std::string> (std::move (newName))),
      velocityCurve (SegmentCurve::getDefault())
{
}

const Layer& MappingState::getLayer (int index) const noexcept
{
    // The assertion is gone in release builds and the access itself is unchecked, so the caller
    // must keep the index in range.
    jassert (juce::isPositiveAndBelow (index, getNumLayers()));
    return (*layers)[static_cast<size_t> (index)];
}

MappingState MappingState::withLayers (std::vector<Layer> newLayers) const
{
    // This copies pointers and two numbers, not layers. The name, curve, gain and nextSoundID
    // carry over as they are.
    auto state = *this;
    state.layers = std::make_shared<const std::vector<Layer>> (std::move (newLayers));
    return state;
}

//==============================================================================
velmora::Value MappingState::toJSON (const JSONWriteOptions& options) const
{
    auto layerList = velmora::Value::array();

    for (const auto& layer : *layers)
        layerList.push_back (layer.toJSON (options));

    auto json = velmora::Value::object();
    json["layers"] = std::move (layerList);
    json["name"] = *name;
    json["nextSoundID"] = nextSoundID;
    json["velocityCurve"] = velocityCurve->toValue();
    json["gainDB"] = gainDB;

    // Written for information only: fromJSON() does not read it back.
    if (options.includeRuntimeInfo && options.relativeTo.exists())
        json["mappingPath"] = options.relativeTo.getFullPathName().toStdString();

    return json;
}

MappingState MappingState::fromJSON (const velmora::Value& json, const juce::File& baseFile)
{
    using velmora::getMember;

    if (! json.is_object())
        throw std::runtime_error ("the mapping is not a JSON object");

    MappingState state ({}, getMember (json, "name", "mapping"));
    state.nextSoundID = getMember (json, "nextSoundID", 0);
    state.gainDB = getMember (json, "gainDB", 0.0f);

    // Without this member the default curve set by the constructor stays.
    if (const auto curve = json.find ("velocityCurve"); curve != json.end())
    {
        try
        {
            state.velocityCurve = SegmentCurve::fromValue (*curve);
        }
        catch (const std::exception& e)
        {
            throw std::runtime_error (std::string ("\"velocityCurve\": ") + e.what());
        }
    }

    if (const auto member = json.find ("layers"); member != json.end())
    {
        if (! member->is_array())
            throw std::runtime_error ("\"layers\" is not an array");

        std::vector<Layer> layerList;
        layerList.reserve (member->size());

        for (const auto& layer : *member)
        {
            try
            {
                layerList.push_back (Layer::fromJSON (layer, baseFile));
            }
            catch (const std::runtime_error& e)
            {
                // The list holds only the layers read so far, so its size is the zero-based index
                // of the failing one: if the third fails, two are stored and the message says
                // "layer 2".
                throw std::runtime_error ("layer " + std::to_string (layerList.size()) + ": " + e.what());
            }
        }

        // The list is reached through a pointer to const, so it is replaced whole; the name, curve
        // and gain read above are kept.
        state = state.withLayers (std::move (layerList));
    }

    return state;
}

//==============================================================================
MappingState transformSoundPoints (const MappingState& state, const std::function<SoundPoint (SoundPoint)>& function)
{
    std::vector<Layer> layers;
    layers.reserve (state.layers->size());

    // One result per layer in the same order, so layer indices stay valid across the change.
    for (const auto& layer : *state.layers)
        layers.push_back (layer.transformSoundPoints (function));

    return state.withLayers (std::move (layers));
}

} // namespace sampler2
