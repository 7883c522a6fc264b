#include "sampler/PreparedRange.h"

#include "sampler/SoundData.h"

#include <algorithm>

namespace sampler2
{
PreparedRange::PreparedRange (std::shared_ptr<SoundData> data, int rangeStart, int length, bool isPlaceholder)
    : soundData (std::move (data)),
      start (rangeStart),
      end (rangeStart + std::max (length, 0)),
      placeholder (isPlaceholder)
{
    if (! placeholder && soundData != nullptr && end > start)
    {
        buffer.setSize (soundData->getNumChannels(), end - start);
        buffer.clear();
    }
}

PreparedRange::~PreparedRange() = default;

bool PreparedRange::load()
{
    if (soundData == nullptr || buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return false;

    const auto reader = soundData->getReader();

    if (reader == nullptr)
        return false;

    return reader->read (buffer, 0, buffer.getNumSamples(), start);
}

} // namespace sampler2
