#pragma once

#include "sampler/SoundPoint.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sampler2
{
//==============================================================================
/** One set of a layer's sounds: group 0 is the main set, the others are alternatives chosen
    per note. Copies share the points. */
class LayerNoteGroup
{
public:
    /** No points, visible. */
    LayerNoteGroup();

    LayerNoteGroup (std::vector<SoundPoint> points, bool isVisible = true);

    //==============================================================================
    const std::vector<SoundPoint>& getSoundPoints() const noexcept     { return *soundPoints; }
    int getNumSoundPoints() const noexcept                              { return static_cast<int> (soundPoints->size()); }

    /** The point at an index inside 0..getNumSoundPoints() - 1. RT. */
    const SoundPoint& getSoundPoint (int index) const noexcept;

    /** The playable point nearest to (note - toneOffset, velocity), preferring points at or
        above that note, so that a sound is pitched down rather than up; ties keep the earlier
        point. The repitch limit is measured from the played note itself. RT. */
    std::optional<std::pair<SoundPoint, float>> findNearestSoundPoint (int note, float toneOffset, float velocity,
                                                                       SoundPoint::PlayableCheck isPlayable = &SoundPoint::isPlayable) const noexcept;

    /** Calls the function for every point in order. */
    template <typename Function>
    void visitSoundPoints (Function&& function) const
    {
        for (const auto& point : *soundPoints)
            function (point);
    }

    /** A group whose points are the function's results, in order. CT (allocates). */
    LayerNoteGroup transformSoundPoints (const std::function<SoundPoint (SoundPoint)>& function) const;

    //==============================================================================
    /** The JSON form {"soundPoints", "visible"}. CT. */
    velmora::Value toJSON (const JSONWriteOptions& options) const;

    /** Reads a group; throws std::runtime_error naming the point that could not be read. CT. */
    static LayerNoteGroup fromJSON (const velmora::Value& json, const juce::File& baseFile);

    //==============================================================================
    std::shared_ptr<const std::vector<SoundPoint>> soundPoints;
    bool visible = true;
};

} // namespace sampler2
