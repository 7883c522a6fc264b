#pragma once

#include "framework/SegmentCurve.h"
#include "sampler/Layer.h"

namespace sampler2
{
//==============================================================================
/** A mapping snapshot: its layers, name, velocity curve and gain. Copies share everything,
    so the audio thread can take one per block and voices one per note. */
class MappingState
{
public:
    /** No layers, named "init", the default curve. */
    MappingState();

    /** The given layers and name; an empty name stays empty. */
    MappingState (std::vector<Layer> layers, std::string name);

    //==============================================================================
    const std::string& getName() const noexcept                 { return *name; }
    const std::vector<Layer>& getLayers() const noexcept        { return *layers; }
    int getNumLayers() const noexcept                           { return static_cast<int> (layers->size()); }

    /** The layer at an index inside 0..getNumLayers() - 1. RT. */
    const Layer& getLayer (int index) const noexcept;

    /** A copy with other layers. CT. */
    MappingState withLayers (std::vector<Layer> newLayers) const;

    //==============================================================================
    /** The "Mapping" JSON form; with includeRuntimeInfo and an existing relativeTo file also
        "mappingPath". CT. */
    velmora::Value toJSON (const JSONWriteOptions& options) const;

    /** Reads a whole mapping. A mapping that cannot be read completely is refused: throws
        std::runtime_error naming the layer, group or point and what was wrong with it. CT. */
    static MappingState fromJSON (const velmora::Value& json, const juce::File& baseFile);

    //==============================================================================
    std::shared_ptr<const std::vector<Layer>> layers;
    std::shared_ptr<const std::string> name;
    std::shared_ptr<const SegmentCurve> velocityCurve;
    int nextSoundID = 0;                    // one more than the highest sound ID once loaded
    float gainDB = 0.0f;
};

//==============================================================================
/** Calls the function for every point: layers, then groups, then points, in order. */
template <typename Function>
void visitSoundPoints (const MappingState& state, Function&& function)
{
    for (const auto& layer : state.getLayers())
        layer.visitSoundPoints (function);
}

/** A state whose points are the function's results, visited in the same order; every other
    field is kept. CT (rebuilds every layer). */
MappingState transformSoundPoints (const MappingState& state, const std::function<SoundPoint (SoundPoint)>& function);

} // namespace sampler2
