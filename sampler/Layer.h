#pragma once

#include "sampler/ADSRParams.h"
#include "sampler/LayerNoteGroup.h"
#include "sampler/LayerType.h"

#include <string>

namespace sampler2
{
//==============================================================================
/** One layer of a mapping: its note groups and how they are played. Copies share the groups
    and the texts, so copying never allocates. */
class Layer
{
public:
    /** A visible note-on layer without groups; an empty colour becomes a random "rgb(r,g,b)". */
    Layer (std::string name, std::string color);

    //==============================================================================
    const std::string& getName() const noexcept                     { return *name; }
    const std::string& getColor() const noexcept                    { return *color; }
    const std::vector<LayerNoteGroup>& getNoteGroups() const noexcept   { return *noteGroups; }
    int getNumNoteGroups() const noexcept                           { return static_cast<int> (noteGroups->size()); }

    /** The group at an index inside 0..getNumNoteGroups() - 1. RT. */
    const LayerNoteGroup& getNoteGroup (int index) const noexcept;

    /** False for ambience layers, which are never repitched; otherwise repitch. RT. */
    bool effectiveRepitch() const noexcept;

    /** The sound for a note: group 0's nearest point, replaced by alternate group
        alternateGroup + 1's when that one is not clearly further away (by less than 0.14).
        -1 uses group 0 alone; values below -1 select nothing. RT. */
    std::optional<SoundPoint> findSoundPoint (int note, float toneOffset, float velocity, int alternateGroup,
                                              SoundPoint::PlayableCheck isPlayable = &SoundPoint::isPlayable) const noexcept;

    /** Calls the function for every point, group by group in order. */
    template <typename Function>
    void visitSoundPoints (Function&& function) const
    {
        for (const auto& group : *noteGroups)
            group.visitSoundPoints (function);
    }

    /** A layer with the same settings whose points are the function's results. CT. */
    Layer transformSoundPoints (const std::function<SoundPoint (SoundPoint)>& function) const;

    /** A copy with other note groups. CT. */
    Layer withNoteGroups (std::vector<LayerNoteGroup> groups) const;

    //==============================================================================
    /** The JSON form, members in the order the files use. CT. */
    velmora::Value toJSON (const JSONWriteOptions& options) const;

    /** Reads a layer; missing members take the file defaults ("new layer", "#83af80", ignoring
        the sustain pedal). Throws std::runtime_error naming what could not be read. CT. */
    static Layer fromJSON (const velmora::Value& json, const juce::File& baseFile);

    //==============================================================================
    std::shared_ptr<const std::vector<LayerNoteGroup>> noteGroups;
    std::shared_ptr<const std::string> name;
    std::shared_ptr<const std::string> color;     // CSS colour text
    bool visible = true;
    int type = static_cast<int> (LayerType::noteOn);
    float maxNoteOnTime = 0.0f;                   // seconds, note-off layers; 0: no limit
    ADSRParams adsr { 0.01f, 0.4f, 1.0f, 0.04f };
    int groupMode = 0;                            // 0 round robin, otherwise random
    bool repitch = true;
    bool useNoteOnVelocity = true;
    float layerGainDB = 0.0f;
    float layerGainPlaybackDB = 0.0f;
    float minVelocityThreshold = 0.0f;
    bool ignoreSustain = false;
    int retriggerMode = 0;                        // 0 off; 1 and 2 stop other players
};

} // namespace sampler2
