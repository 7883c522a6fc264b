#include "sampler/PreparedRange.h"

#include "sampler/AudioFileReader.h"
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
    // Not cleared here: load writes every sample, and clears them when it fails.
    if (! placeholder && soundData != nullptr && end > start)
        buffer.setSize (soundData->getNumChannels(), end - start, false, false, true);
}

PreparedRange::~PreparedRange() = default;

bool PreparedRange::load()
{
    if (soundData == nullptr || buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return false;

    const auto reader = soundData->getReader();

    if (reader != nullptr && reader->read (buffer, 0, buffer.getNumSamples(), start))
    {
        // Sized before the sound moved to a file of another channel count, the range serves
        // only the job that made it: another note would look in it for channels it lacks.
        if (buffer.getNumChannels() == reader->getNumChannels())
            readFrom = reader;

        return true;
    }

    buffer.clear();
    return false;
}

bool PreparedRange::wasReadFrom (const std::shared_ptr<AudioFileReader>& reader) const noexcept
{
    // Compares owners, not addresses: a reader freed since cannot pass for a new one at its address.
    return reader != nullptr && ! readFrom.owner_before (reader) && ! reader.owner_before (readFrom);
}

} // namespace sampler2
