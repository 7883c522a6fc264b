/*
 * Holds a group's points in a shared const vector, searches them for the one to play and converts
 * them to and from JSON. The search drops the points its predicate refuses and ranks the rest by
 * distance; it returns the distance with the point, so that a layer can weigh one group against
 * another. A transformation fills a new vector and leaves the old one to whoever shares it.
 */
#include "sampler/LayerNoteGroup.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sampler2
{
namespace
{
    const std::shared_ptr<const std::vector<SoundPoint>>& getNoPoints()
    {
        static const auto empty = std::make_shared<const std::vector<SoundPoint>>();
        return empty;
    }
} // namespace

LayerNoteGroup::LayerNoteGroup()
    : soundPoints (getNoPoints())
{
}

LayerNoteGroup::LayerNoteGroup (std::vector<SoundPoint> points, bool isVisible)
    : soundPoints (std::make_shared<const std::vector<SoundPoint>> (std::move (points))),
      visible (isVisible)
{
}

const SoundPoint& LayerNoteGroup::getSoundPoint (int index) const noexcept
{
    jassert (juce::isPositiveAndBelow (index, getNumSoundPoints()));
    return (*soundPoints)[static_cast<size_t> (index)];
}

// One pass keeps two candidates, the nearest point at or above the shifted note and the nearest
// below it. The null pointers mark a side as still empty, so the initial zero distances are not
// compared.
std::optional<std::pair<SoundPoint, float>> LayerNoteGroup::findNearestSoundPoint (int note, float toneOffset, float velocity,
                                                                                   SoundPoint::PlayableCheck isPlayable) const noexcept
{
    const auto played = static_cast<float> (note);
    const auto shifted = played - toneOffset;

    const SoundPoint* above = nullptr;
    const SoundPoint* below = nullptr;
    auto aboveDistance = 0.0f, belowDistance = 0.0f;

    for (const auto& point : *soundPoints)
    {
        // Widened before the subtraction, since extreme note numbers from a file could overflow an
        // int; the result is then capped to fit the predicate's int parameter.
        const auto semitonesAway = std::abs (static_cast<juce::int64> (note) - point.pointMidiNote);

        if (! isPlayable (point, static_cast<int> (std::min<juce::int64> (semitonesAway, std::numeric_limits<int>::max()))))
            continue;

        const auto distance = point.distanceTo (shifted, velocity);

        // The side depends on the shifted note, not the played one. Note 60 with a toneOffset of
        // -0.5 becomes 60.5, so a point at 60 counts as below and one at 61 is preferred to it.
        if (shifted > static_cast<float> (point.pointMidiNote))
        {
            if (below == nullptr || distance < belowDistance)
            {
                below = &point;
                belowDistance = distance;
            }
        }
        else if (above == nullptr || distance < aboveDistance)
        {
            above = &point;
            aboveDistance = distance;
        }
    }

    // The distances of the two sides are not compared: for note 60 without an offset, a playable
    // point at 67 beats one at 59.
    if (above != nullptr)
        return std::pair<SoundPoint, float> { *above, aboveDistance };

    if (below != nullptr)
        return std::pair<SoundPoint, float> { *below, belowDistance };

    return std::nullopt;
}

LayerNoteGroup LayerNoteGroup::transformSoundPoints (const std::function<SoundPoint (SoundPoint)>& function) const
{
    std::vector<SoundPoint> points;
    points.reserve (soundPoints->size());

    for (const auto& point : *soundPoints)
        points.push_back (function (point));

    return { std::move (points), visible };
}

//==============================================================================
velmora::Value LayerNoteGroup::toJSON (const JSONWriteOptions& options) const
{
    auto points = velmora::Value::array();

    for (const auto& point : *soundPoints)
        points.push_back (point.toJSON (options));

    auto json = velmora::Value::object();
    json["soundPoints"] = std::move (points);
    json["visible"] = visible;
    return json;
}

LayerNoteGroup LayerNoteGroup::fromJSON (const velmora::Value& json, const juce::File& baseFile)
{
    if (! json.is_object())
        throw std::runtime_error ("not an object");

    std::vector<SoundPoint> points;

    if (const auto member = json.find ("soundPoints"); member != json.end())
    {
        if (! member->is_array())
            throw std::runtime_error ("\"soundPoints\" is not an array");

        points.reserve (member->size());

        for (const auto& point : *member)
        {
            try
            {
                points.push_back (SoundPoint::fromJSON (point, baseFile));
            }
            catch (const std::runtime_error& e)
            {
                // The size equals the index of the failing point, as only points already read have
                // been appended.
                throw std::runtime_error ("sound point " + std::to_string (points.size()) + ": " + e.what());
            }
        }
    }

    // A group without the "soundPoints" member is valid and gets an empty vector, not a null
    // pointer.
    return { std::move (points), velmora::getMember (json, "visible", true) };
}

} // namespace sampler2
