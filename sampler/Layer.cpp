/*
 * Builds layers, picks the sound for a played note and converts layers to and from JSON. Groups,
 * name and colour sit behind shared pointers to const data, so a changed layer is made by copying
 * it and replacing a pointer, which leaves other copies as they were. Selection asks up to two
 * groups for their nearest point and compares the distances. Loading hands each group's JSON down
 * and puts the group's index in front of any runtime error that comes back.
 */
#include "sampler/Layer.h"

#include <stdexcept>

namespace sampler2
{
namespace
{
    // Gives layers without groups one shared empty vector, so the pointer is not null and the
    // accessors can dereference it unchecked.
    const std::shared_ptr<const std::vector<LayerNoteGroup>>& getNoGroups()
    {
        static const auto empty = std::make_shared<const std::vector<LayerNoteGroup>>();
        return empty;
    }

    std::string createRandomColour()
    {
        // One generator per thread: layers are built on the loader's threads too, and
        // juce::Random is not safe to share.
        thread_local juce::Random random;
        return "rgb(" + std::to_string (random.nextInt (256)) + ","
                      + std::to_string (random.nextInt (256)) + ","
                      + std::to_string (random.nextInt (256)) + ")";
    }
} // namespace

Layer::Layer (std::string layerName, std::string layerColor)
    : noteGroups (getNoGroups()),
      name (std::make_shared<const std::string> (std::move (layerName))),
      color (std::make_shared<const std::string> (layerColor.empty() ? createRandomColour() : std::move (layerColor)))
{
}

const LayerNoteGroup& Layer::getNoteGroup (int index) const noexcept
{
    // Checked in debug builds only; in a release build an index out of range is undefined
    // behaviour.
    jassert (juce::isPositiveAndBelow (index, getNumNoteGroups()));
    return (*noteGroups)[static_cast<size_t> (index)];
}

bool Layer::effectiveRepitch() const noexcept
{
    return type != static_cast<int> (LayerType::ambience) && repitch;
}

std::optional<SoundPoint> Layer::findSoundPoint (int note, float toneOffset, float velocity, int alternateGroup,
                                                 SoundPoint::PlayableCheck isPlayable) const noexcept
{
    // This test also protects the front() call below, which needs at least one group.
    if (noteGroups->empty() || alternateGroup < -1)
        return std::nullopt;

    // Group 0 decides whether there is a sound at all: when it has no playable point, the
    // alternate is not tried.
    auto result = noteGroups->front().findNearestSoundPoint (note, toneOffset, velocity, isPlayable);

    if (! result.has_value())
        return std::nullopt;

    // The index is shifted by one because group 0 is the main set: alternateGroup 0 means group 1,
    // and with three groups a value of 2 would mean group 3, which does not exist, so group 0's
    // point stays. The margin favours the alternate: against a distance of 1.0 in group 0, one at
    // 1.1 still wins and one at 1.2 loses.
    if (const auto alternate = static_cast<size_t> (alternateGroup + 1); alternateGroup >= 0 && alternate < noteGroups->size())
        if (auto other = (*noteGroups)[alternate].findNearestSoundPoint (note, toneOffset, velocity, isPlayable);
            other.has_value() && other->second < result->second + 0.14f)
            result = std::move (other);

    return std::move (result->first);
}

// Groups keep their number and order, so an alternateGroup value refers to the same group before
// and after.
Layer Layer::transformSoundPoints (const std::function<SoundPoint (SoundPoint)>& function) const
{
    std::vector<LayerNoteGroup> groups;
    groups.reserve (noteGroups->size());

    for (const auto& group : *noteGroups)
        groups.push_back (group.transformSoundPoints (function));

    return withNoteGroups (std::move (groups));
}

Layer Layer::withNoteGroups (std::vector<LayerNoteGroup> groups) const
{
    // The copy still points to the old groups; only its own pointer is replaced, so this layer and
    // others sharing the vector do not change.
    auto layer = *this;
    layer.noteGroups = std::make_shared<const std::vector<LayerNoteGroup>> (std::move (groups));
    return layer;
}

//==============================================================================
velmora::Value Layer::toJSON (const JSONWriteOptions& options) const
{
    auto groups = velmora::Value::array();

    for (const auto& group : *noteGroups)
        groups.push_back (group.toJSON (options));

    auto json = velmora::Value::object();
    json["name"] = *name;
    json["type"] = type;
    json["color"] = *color;
    json["visible"] = visible;
    json["maxNoteOnTime"] = maxNoteOnTime;
    json["adsr"] = adsr.toJSON();
    json["groupMode"] = groupMode;
    json["retriggerMode"] = retriggerMode;
    json["repitch"] = repitch;
    json["layerGainDB"] = layerGainDB;
    json["layerGainPlaybackDB"] = layerGainPlaybackDB;
    json["useNoteOnVelocity"] = useNoteOnVelocity;
    json["minVelocityThreshold"] = minVelocityThreshold;
    json["ignoreSustain"] = ignoreSustain;
    json["noteGroups"] = std::move (groups);
    return json;
}

Layer Layer::fromJSON (const velmora::Value& json, const juce::File& baseFile)
{
    using velmora::getMember;

    if (! json.is_object())
        throw std::runtime_error ("not an object");

    // The colour is set directly: an empty stored colour stays empty rather than random.
    Layer layer (getMember (json, "name", "new layer"), "#83af80");
    layer.color = std::make_shared<const std::string> (getMember (json, "color", "#83af80"));
    layer.type = getMember (json, "type", 0);
    layer.visible = getMember (json, "visible", true);
    layer.maxNoteOnTime = getMember (json, "maxNoteOnTime", 0.0f);

    // An absent envelope and an empty one differ: without the member the struct's initialisers
    // apply (release 0.1), while an empty object takes the fallbacks of ADSRParams::fromJSON
    // (release 0.4).
    if (const auto adsr = json.find ("adsr"); adsr != json.end())
        layer.adsr = ADSRParams::fromJSON (*adsr);
    else
        layer.adsr = ADSRParams();

    layer.groupMode = getMember (json, "groupMode", 0);
    layer.retriggerMode = getMember (json, "retriggerMode", 0);
    layer.repitch = getMember (json, "repitch", true);
    layer.layerGainDB = getMember (json, "layerGainDB", 0.0f);
    layer.layerGainPlaybackDB = getMember (json, "layerGainPlaybackDB", 0.0f);
    layer.useNoteOnVelocity = getMember (json, "useNoteOnVelocity", true);
    layer.minVelocityThreshold = getMember (json, "minVelocityThreshold", 0.0f);
    // The fallback is the opposite of the class initialiser: a layer read without this member
    // ignores sustain, one built by the constructor does not.
    layer.ignoreSustain = getMember (json, "ignoreSustain", true);

    // Without the member the layer keeps the shared empty vector from its constructor.
    if (const auto member = json.find ("noteGroups"); member != json.end())
    {
        if (! member->is_array())
            throw std::runtime_error ("\"noteGroups\" is not an array");

        std::vector<LayerNoteGroup> groups;
        groups.reserve (member->size());

        for (const auto& group : *member)
        {
            try
            {
                groups.push_back (LayerNoteGroup::fromJSON (group, baseFile));
            }
            catch (const std::runtime_error& e)
            {
                // A group is appended only once it has been read, so the size is the index of the
                // failing one: after two good groups the text starts with "note group 2". A bad
                // point inside it adds its own index, as in "note group 2: sound point 5: ...".
                throw std::runtime_error ("note group " + std::to_string (groups.size()) + ": " + e.what());
            }
        }

        // Done last, because withNoteGroups copies the layer and so carries over the settings read
        // above.
        layer = layer.withNoteGroups (std::move (groups));
    }

    return layer;
}

} // namespace sampler2
