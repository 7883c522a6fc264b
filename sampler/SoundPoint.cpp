/*
 * Builds points, cleans them, measures their distance to a note and converts them to and from
 * JSON. A region is held through a pointer to const, so a changed region always means a new one in
 * a new point, and copies made earlier keep theirs. fromJSON takes note and velocity as stored;
 * withValidRanges is the step that limits them and fits the region to an open file.
 */
#include "sampler/SoundPoint.h"

#include "sampler/SoundData.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sampler2
{
namespace
{
    const std::shared_ptr<const SoundInfo>& getEmptySoundInfo()
    {
        // One empty region serves each default-built point, so soundInfo starts non-null and
        // getSoundInfo can dereference it.
        static const auto empty = std::make_shared<const SoundInfo>();
        return empty;
    }
} // namespace

SoundPoint::SoundPoint()
    : soundInfo (getEmptySoundInfo())
{
}

SoundPoint::SoundPoint (int id, SoundInfo info)
    : soundInfo (std::make_shared<const SoundInfo> (std::move (info))),
      soundID (id)
{
}

SoundPoint SoundPoint::withSoundInfo (SoundInfo info) const
{
    auto point = *this;
    point.soundInfo = std::make_shared<const SoundInfo> (std::move (info));
    return point;
}

SoundPoint SoundPoint::withValidRanges() const
{
    auto info = soundInfo->withValidRanges();

    // With its file open the region is known: ranges left out cover the whole file, and the
    // data plays the same region as the point.
    if (soundData != nullptr)
    {
        if (const auto length = soundData->getFileLength(); length > 0)
        {
            info = info.withFileLength (length);
            // The data is shared by the copies of this point, so this reaches beyond the returned
            // copy even though the method is const.
            soundData->setSoundInfo (info, true);
        }
    }

    auto point = withSoundInfo (std::move (info));
    point.pointMidiNote = std::clamp (pointMidiNote, 0, 127);
    // A velocity that is not a number ends as 0, because both comparisons fail and max keeps its
    // first argument.
    point.pointVelocity = std::max (0.0f, std::min (pointVelocity, 1.0f));
    return point;
}

float SoundPoint::distanceTo (float note, float velocity) const noexcept
{
    // An octave counts 12 / 127 * 10, about 0.94, nearly as much as the whole velocity range of 1.
    return std::abs (note - static_cast<float> (pointMidiNote)) / 127.0f * 10.0f
           + std::abs (velocity - pointVelocity);
}

bool SoundPoint::isPlayable (const SoundPoint& point, int semitonesAway) noexcept
{
    const auto* data = point.soundData.get();
    // The limit is inclusive in both directions: at 36, a note 36 semitones away passes and one 37
    // away does not.
    return data != nullptr && data->isLoaded() && data->isReady()
           && static_cast<float> (std::abs (semitonesAway)) <= data->getMaxRepitch();
}

//==============================================================================
velmora::Value SoundPoint::toJSON (const JSONWriteOptions& options) const
{
    auto json = velmora::Value::object();
    json["playbackLevelDb"] = playbackLevelDb;
    json["pointVelocity"] = pointVelocity;
    json["shouldRepitch"] = shouldRepitch;
    json["detuneCents"] = detuneCents;
    json["pointMidiNote"] = pointMidiNote;
    json["velocityThreshold"] = velocityThreshold;
    // Writes a cleaned copy of the region; the point itself keeps its ranges.
    json["soundInfo"] = soundInfo->withValidRanges().toJSON (options);
    json["soundID"] = soundID;

    if (options.includeRuntimeInfo)
    {
        const auto* data = soundData.get();
        json["loaded"] = data != nullptr && data->isLoaded() && data->isReady();
        json["sourceSampleRate"] = data != nullptr ? data->getSampleRate() : 0.0;
        json["sourceChannels"] = data != nullptr ? data->getNumChannels() : 0;
        json["loadFailed"] = data != nullptr && data->hasLoadFailed();
    }

    return json;
}

SoundPoint SoundPoint::fromJSON (const velmora::Value& json, const juce::File& baseFile)
{
    using velmora::getMember;

    if (! json.is_object())
        throw std::runtime_error ("not an object");

    const auto info = json.find ("soundInfo");

    if (info == json.end())
        throw std::runtime_error ("\"soundInfo\" is missing");

    SoundPoint point (getMember (json, "soundID", 0), SoundInfo::fromJSON (*info, baseFile));
    // A missing member does not get the constructor's value: the note reads as 60, the velocity as
    // 0.5 and the level as 0 dB.
    point.playbackLevelDb = getMember (json, "playbackLevelDb", 0.0f);
    point.pointVelocity = getMember (json, "pointVelocity", 0.5f);
    point.shouldRepitch = getMember (json, "shouldRepitch", true);
    point.detuneCents = getMember (json, "detuneCents", 0.0f);
    point.pointMidiNote = getMember (json, "pointMidiNote", 60);
    point.velocityThreshold = getMember (json, "velocityThreshold", 0.0f);
    return point;
}

} // namespace sampler2
