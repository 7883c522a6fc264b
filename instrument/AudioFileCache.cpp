/*
 * Decodes audio files into per-block minima and maxima and draws waveforms from them, keeping
 * recently used regions in a list with the latest at the front. A query goes through findOrDecode:
 * getFacts settles the file's length and drops regions of a rewritten file, normalise clamps the
 * bounds, and getOrLoad returns the cached entry or decodes a new one. makeWaveform then picks
 * samples, a summary level or a fresh read of the file, depending on how many frames fall on a
 * point. Entry pointers passed between these methods last only until the entry is evicted or
 * removed. Nothing here takes a lock, and even getFileInfo reorders the list, so queries on one
 * cache must not overlap.
 */
#include "instrument/AudioFileCache.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace
{
// Decoding and close-up reads go through a buffer of this many frames, a whole number of blocks.
constexpr int chunkFrames = 65536;
// Makes each chunk in decode begin on a block boundary. Otherwise a block split between two chunks
// would be written twice, and the second part would overwrite the range of the first.
static_assert (chunkFrames % AudioFileCache::summaryBlockFrames == 0);

// The coarsest level that gives every point at least this many blocks draws the waveform; a bin
// then differs from an exact one by less than an eighth of its width.
constexpr juce::int64 minBlocksPerPoint = 8;

// For a >= 0 and b > 0: 1000 frames in blocks of 256 give (1000 + 255) / 256 = 4 blocks, the last
// one partly filled, and 0 frames give 0 blocks.
juce::int64 divideRoundingUp (juce::int64 a, juce::int64 b) noexcept
{
    return (a + b - 1) / b;
}

//==============================================================================
/** The minimum and maximum of each of numBins bins over a run of numFrames values, bin j
    covering [j * numFrames / numBins, (j + 1) * numFrames / numBins). Fed in order. */
class BinAccumulator
{
public:
    // The bins start at the opposite extremes so that the first value fed replaces them. A bin
    // without values would keep those extremes, so callers must pass numFrames >= numBins and feed
    // the whole run.
    BinAccumulator (int numBinsToUse, int numChannelsToUse, juce::int64 numFramesToUse)
        : numBins (numBinsToUse), numChannels (numChannelsToUse), numFrames (numFramesToUse),
          mins (static_cast<size_t> (numBins * numChannels), std::numeric_limits<float>::max()),
          maxs (static_cast<size_t> (numBins * numChannels), std::numeric_limits<float>::lowest())
    {
    }

    /** Values [first, first + count) of every channel; minima are read from minData and
        maxima from maxData (both the samples, or a summary level's columns). */
    void add (const float* const* minData, const float* const* maxData, juce::int64 first, int count)
    {
        // Each pass handles the longest stretch that lies in a single bin, so the vectorised
        // minimum and maximum run over whole stretches instead of single values.
        for (int offset = 0; offset < count;)
        {
            const auto position = first + offset;

            // The bin only moves forward, and it survives from one call to the next. A chunk may
            // therefore end in the middle of a bin and the next one carries on there, but a chunk
            // out of order would land in the wrong bin.
            while (getBinEnd (bin) <= position)
                ++bin;

            const auto length = static_cast<int> (std::min (getBinEnd (bin), first + count) - position);
            const auto index = static_cast<size_t> (bin * numChannels);

            for (int c = 0; c < numChannels; ++c)
            {
                auto& low = mins[index + static_cast<size_t> (c)];
                auto& high = maxs[index + static_cast<size_t> (c)];
                low = std::min (low, juce::FloatVectorOperations::findMinimum (minData[c] + offset, length));
                high = std::max (high, juce::FloatVectorOperations::findMaximum (maxData[c] + offset, length));
            }

            offset += length;
        }
    }

    // Moves the result out, so it is called once, after the last add.
    std::vector<float> takeMins()   { return std::move (mins); }
    std::vector<float> takeMaxs()   { return std::move (maxs); }

private:
    juce::int64 getBinEnd (int index) const noexcept
    {
        // Multiplies in 64 bits before dividing, so rounding does not pile up and the last bin
        // ends exactly at numFrames. Ten frames in four bins end at 2, 5, 7 and 10.
        return (static_cast<juce::int64> (index) + 1) * numFrames / numBins;
    }

    // Declared before mins and maxs because members are initialised in declaration order and the
    // sizes of those vectors are computed from these.
    const int numBins, numChannels;
    const juce::int64 numFrames;
    std::vector<float> mins, maxs;
    int bin = 0;
};
} // namespace

//==============================================================================
velmora::Value AudioFileCache::FileInfo::toValue() const
{
    return { { "length", length }, { "filename", filename }, { "maxSample", maxSample } };
}

// Turns the flat, channel-interleaved vectors into one list per point: stereo values a0, b0, a1,
// b1 become [[a0, b0], [a1, b1]]. A mono frame is still a list, with one element.
velmora::Value AudioFileCache::Waveform::toValue() const
{
    const auto numPoints = getNumPoints();
    const auto frames = [&] (const std::vector<float>& values)
    {
        auto list = velmora::Value::array();
        list.get_ref<velmora::Value::array_t&>().reserve (static_cast<size_t> (numPoints));

        for (int p = 0; p < numPoints; ++p)
        {
            auto frame = velmora::Value::array();

            for (int c = 0; c < numChannels; ++c)
                frame.push_back (values[static_cast<size_t> (p * numChannels + c)]);

            list.push_back (std::move (frame));
        }

        return list;
    };

    return { { "min", frames (min) }, { "max", frames (max) }, { "mag", mag }, { "micro", micro }, { "bufferSize", bufferSize } };
}

//==============================================================================
AudioFileCache::FileStamp AudioFileCache::FileStamp::of (const juce::File& file)
{
    // Size and modification time stand in for the contents, so a cached file can be checked on
    // each query without opening it.
    return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
}

AudioFileCache::AudioFileCache (size_t memoryLimitBytes)
    : memoryLimit (memoryLimitBytes)
{
    // createReaderFor only tries registered formats; before this, no file would get a reader.
    formats.registerBasicFormats();
}

// Takes effect at once: a lower limit drops the least recently used regions straight away, though
// evict leaves the front one in place.
void AudioFileCache::setMemoryLimit (size_t bytes)
{
    memoryLimit = bytes;
    evict();
}

//==============================================================================
std::optional<AudioFileCache::FileInfo> AudioFileCache::getFileInfo (const juce::File& file)
{
    // Bounds 0 and 0 normalise to the whole file, so the peak covers all of it. The price is a
    // full decode when that region is not cached, and a std::length_error when its summary would
    // be too large.
    const auto* entry = findOrDecode (file, 0, 0);

    if (entry == nullptr)
        return std::nullopt;

    return FileInfo { entry->fileLength, file.getFileNameWithoutExtension().toStdString(), entry->peak };
}

// The view from start to end is given in frames of the file, like the region, and is clamped to
// the region. Returns nullopt when the file is missing or unreadable; throws for a bad number of
// points, or for a region too large to summarise.
std::optional<AudioFileCache::Waveform> AudioFileCache::getWaveform (const juce::File& file, juce::int64 regionStart,
                                                                     juce::int64 regionEnd, juce::int64 start,
                                                                     juce::int64 end, int points)
{
    if (points < 1 || points > maxPoints)
        throw std::invalid_argument ("a waveform has 1 to " + std::to_string (maxPoints) + " points");

    const auto* entry = findOrDecode (file, regionStart, regionEnd);

    if (entry == nullptr)
        return std::nullopt;

    // From here on positions count from the region's start. An end at or before that start means
    // the region's end: for region 1000 to 5000, start 2000 and end 0 give frames 1000 to 4000. A
    // reversed view becomes empty through the std::max below.
    const auto first = entry->regionStart;
    const auto length = entry->getLength();
    const auto from = start <= first ? 0 : std::min (length, start - first);
    const auto to = end <= first ? length : std::min (length, end - first);
    return makeWaveform (*entry, from, std::max (from, to), points);
}

//==============================================================================
std::list<AudioFileCache::Entry>::const_iterator AudioFileCache::findNormalised (const juce::File& file, juce::int64 regionStart,
                                                                                juce::int64 regionEnd) const
{
    // Any region of the file knows its length, so no reader is needed to settle the name.
    const auto sameFile = std::find_if (entries.begin(), entries.end(), [&] (const Entry& e) { return e.file == file; });

    if (sameFile == entries.end())
        return entries.end();

    const auto [first, last] = normalise (regionStart, regionEnd, sameFile->fileLength);

    // The bindings are captured by name with initialisers because C++17 does not let a lambda
    // capture a structured binding directly.
    return std::find_if (entries.begin(), entries.end(), [&, first = first, last = last] (const Entry& e)
    {
        return e.file == file && e.regionStart == first && e.regionEnd == last;
    });
}

// Answers from the list alone: it neither opens the file, compares its stamp nor counts as a use
// that would move the region to the front.
bool AudioFileCache::isCached (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd) const
{
    return findNormalised (file, regionStart, regionEnd) != entries.end();
}

void AudioFileCache::remove (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd)
{
    if (const auto e = findNormalised (file, regionStart, regionEnd); e != entries.end())
    {
        // Subtracted before the erase, which destroys the entry holding the number.
        memoryUsage -= e->bytes;
        entries.erase (e);
    }
}

void AudioFileCache::removeFile (const juce::File& file)
{
    for (auto e = entries.begin(); e != entries.end();)
    {
        if (e->file == file)
        {
            memoryUsage -= e->bytes;
            e = entries.erase (e);
        }
        else
        {
            ++e;
        }
    }
}

//==============================================================================
const AudioFileCache::Entry* AudioFileCache::findOrDecode (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd)
{
    if (! file.existsAsFile())
        return nullptr;

    // Filled by getFacts only when it had to open the file; getOrLoad then decodes with the same
    // reader instead of opening the file twice.
    std::unique_ptr<juce::AudioFormatReader> reader;
    const auto facts = getFacts (file, reader);

    if (! facts.has_value())
        return nullptr;

    const auto [first, last] = normalise (regionStart, regionEnd, facts->length);
    return getOrLoad (file, first, last, *facts, reader);
}

std::optional<AudioFileCache::FileFacts> AudioFileCache::getFacts (const juce::File& file,
                                                                   std::unique_ptr<juce::AudioFormatReader>& reader)
{
    // Taken before the file is opened, so a write that arrives during decoding leaves a stamp that
    // no longer matches, and the next query decodes again.
    const auto stamp = FileStamp::of (file);

    for (const auto& entry : entries)
    {
        if (entry.file != file)
            continue;

        // Any region will do, since the length and channel count belong to the file. The reader
        // stays null here.
        if (entry.stamp == stamp)
            return FileFacts { entry.fileLength, entry.numChannels, stamp };

        // Rewritten since it was decoded: none of its regions is what the file holds now.
        removeFile (file);
        // removeFile has erased the entry this loop stands on, so the loop must not advance.
        break;
    }

    reader.reset (formats.createReaderFor (file));

    if (reader == nullptr || reader->numChannels == 0 || reader->lengthInSamples < 0)
        return std::nullopt;

    // The cap below is loose because the file size includes the header: a 16-bit stereo file of
    // 40,044 bytes has 4 bytes per frame and is held to 10,011 frames, even if its header claims a
    // million.
    auto length = reader->lengthInSamples;

    // An uncompressed file holds no more frames than its bytes do, whatever a damaged header says.
    if (const auto format = reader->getFormatName(); format == "WAV file" || format == "AIFF file")
        if (const auto bytesPerFrame = static_cast<juce::int64> (reader->numChannels) * std::max (1u, reader->bitsPerSample / 8); bytesPerFrame > 0)
            length = std::min (length, file.getSize() / bytesPerFrame);

    // Channels after the second are ignored; the two-element pointer arrays in forEachChunk and
    // makeWaveform rely on this limit.
    return FileFacts { length, static_cast<int> (std::min (reader->numChannels, 2u)), stamp };
}

// Expects bounds that are already normalised, as it compares them exactly. A hit becomes the most
// recently used entry; splice relinks the list node without copying the samples, so pointers to it
// stay valid.
AudioFileCache::Entry* AudioFileCache::find (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd)
{
    for (auto e = entries.begin(); e != entries.end(); ++e)
    {
        if (e->file == file && e->regionStart == regionStart && e->regionEnd == regionEnd)
        {
            entries.splice (entries.begin(), entries, e);
            return &entries.front();
        }
    }

    return nullptr;
}

AudioFileCache::Entry* AudioFileCache::getOrLoad (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd,
                                                  const FileFacts& facts, std::unique_ptr<juce::AudioFormatReader>& reader)
{
    if (auto* cached = find (file, regionStart, regionEnd))
        return cached;

    // Computed before anything is allocated, so an oversized region is refused before the decoding
    // starts.
    const auto bytes = getPlannedBytes (regionEnd - regionStart, facts.numChannels);

    if (bytes > maxRegionBytes)
        throw std::length_error ("the waveform of " + file.getFullPathName().toStdString() + " from "
                                 + std::to_string (regionStart) + " to " + std::to_string (regionEnd)
                                 + " would need more than " + std::to_string (maxRegionBytes >> 20) + " MiB");

    // Null when the facts came from another cached region of the same file.
    if (reader == nullptr)
        reader.reset (formats.createReaderFor (file));

    if (reader == nullptr)
        return nullptr;

    Entry entry;
    entry.file = file;
    entry.regionStart = regionStart;
    entry.regionEnd = regionEnd;
    entry.fileLength = facts.length;
    entry.stamp = facts.stamp;
    entry.numChannels = facts.numChannels;
    entry.bytes = bytes;
    // Decoded before it joins the list, so an exception here leaves the entries and memoryUsage as
    // they were.
    decode (entry, *reader);

    // Nothing reads the file again unless a close-up of a long region needs it.
    reader.reset();

    entries.push_front (std::move (entry));
    memoryUsage += bytes;
    // Runs after the new entry is at the front; evict removes from the back and stops at one
    // entry, so the pointer returned below is valid.
    evict();
    return &entries.front();
}

void AudioFileCache::evict()
{
    // The region in use stays, even alone over the limit.
    while (memoryUsage > memoryLimit && entries.size() > 1)
    {
        memoryUsage -= entries.back().bytes;
        entries.pop_back();
    }
}

// Must follow the same steps as decode, or memoryUsage drifts from what the entries hold. With a
// level factor of 16, 1000 finest blocks would lead to levels of 1000, 63 and 4 blocks: 1067 in
// all, or 2134 floats per channel for minima and maxima, plus the samples of a region short enough
// to keep them.
size_t AudioFileCache::getPlannedBytes (juce::int64 length, int numChannels) noexcept
{
    juce::int64 blocks = divideRoundingUp (length, summaryBlockFrames), totalBlocks = 0;

    for (;;)
    {
        totalBlocks += blocks;

        if (blocks <= summaryLevelFactor)
            break;

        blocks = divideRoundingUp (blocks, summaryLevelFactor);
    }

    auto frames = totalBlocks * 2;

    if (length <= maxKeptFrames)
        frames += length;

    return sizeof (Entry) + static_cast<size_t> (frames) * static_cast<size_t> (numChannels) * sizeof (float);
}

// Gives equal regions equal bounds, so they share one entry. In a file of 1000 frames, (-5, 0)
// becomes (0, 1000), since an end of 0 or less means the end of the file, and (300, 200) becomes
// the empty (300, 300).
std::pair<juce::int64, juce::int64> AudioFileCache::normalise (juce::int64 regionStart, juce::int64 regionEnd,
                                                               juce::int64 fileLength) noexcept
{
    const auto first = juce::jlimit<juce::int64> (0, fileLength, regionStart);
    const auto last = regionEnd <= 0 ? fileLength : juce::jlimit<juce::int64> (first, fileLength, regionEnd);
    return { first, last };
}

//==============================================================================
void AudioFileCache::decode (Entry& entry, juce::AudioFormatReader& reader) const
{
    const auto length = entry.getLength();
    const auto numChannels = entry.numChannels;

    // Levels are stored channel after channel, block b of channel c at c * numBlocks + b, unlike a
    // Waveform, which interleaves its channels. This lets makeWaveform pass a channel's blocks on
    // as one contiguous run.
    Level finest;
    finest.blockFrames = summaryBlockFrames;
    finest.numBlocks = divideRoundingUp (length, summaryBlockFrames);
    finest.min.resize (static_cast<size_t> (finest.numBlocks * numChannels));
    finest.max.resize (finest.min.size());

    const auto keepSamples = length <= maxKeptFrames;

    if (keepSamples)
        entry.samples.setSize (numChannels, static_cast<int> (length));

    juce::AudioBuffer<float> chunk (numChannels, chunkFrames);
    float peak = 0.0f;

    for (juce::int64 position = 0; position < length; position += chunkFrames)
    {
        const auto count = static_cast<int> (std::min<juce::int64> (chunkFrames, length - position));

        // A read that fails part-way leaves silence, not old data.
        chunk.clear();
        reader.read (chunk.getArrayOfWritePointers(), numChannels, entry.regionStart + position, count);

        for (int c = 0; c < numChannels; ++c)
        {
            const auto* data = chunk.getReadPointer (c);

            if (keepSamples)
                entry.samples.copyFrom (c, static_cast<int> (position), data, count);

            for (int i = 0; i < count; i += summaryBlockFrames)
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (data + i, std::min (summaryBlockFrames, count - i));
                const auto block = static_cast<size_t> (c * finest.numBlocks + (position + i) / summaryBlockFrames);
                finest.min[block] = range.getStart();
                finest.max[block] = range.getEnd();
                // The negated minimum makes the peak an absolute value: a block from -0.9 to 0.4
                // raises it to 0.9.
                peak = std::max ({ peak, -range.getStart(), range.getEnd() });
            }
        }
    }

    entry.peak = peak;
    entry.levels.push_back (std::move (finest));

    // Each coarser level is built from the one before it, without going back to the samples; the
    // extremes stay exact, because the minimum of minima is the minimum of the whole group. The
    // last group may be short, hence the std::min on its end.
    while (entry.levels.back().numBlocks > summaryLevelFactor)
    {
        const auto& finer = entry.levels.back();
        Level coarser;
        coarser.blockFrames = finer.blockFrames * summaryLevelFactor;
        coarser.numBlocks = divideRoundingUp (finer.numBlocks, summaryLevelFactor);
        coarser.min.resize (static_cast<size_t> (coarser.numBlocks * numChannels));
        coarser.max.resize (coarser.min.size());

        for (int c = 0; c < numChannels; ++c)
        {
            for (juce::int64 b = 0; b < coarser.numBlocks; ++b)
            {
                const auto begin = static_cast<size_t> (c * finer.numBlocks + b * summaryLevelFactor);
                const auto end = static_cast<size_t> (c * finer.numBlocks + std::min (finer.numBlocks, (b + 1) * summaryLevelFactor));
                const auto index = static_cast<size_t> (c * coarser.numBlocks + b);
                coarser.min[index] = *std::min_element (finer.min.begin() + static_cast<std::ptrdiff_t> (begin),
                                                        finer.min.begin() + static_cast<std::ptrdiff_t> (end));
                coarser.max[index] = *std::max_element (finer.max.begin() + static_cast<std::ptrdiff_t> (begin),
                                                        finer.max.begin() + static_cast<std::ptrdiff_t> (end));
            }
        }

        // Comes last because push_back may reallocate the vector and leave the reference finer
        // dangling.
        entry.levels.push_back (std::move (coarser));
    }
}

// Calls fn with channel pointers, a position counted from the region's start and a frame count, in
// ascending order as BinAccumulator needs. Kept samples arrive in a single call, a long region in
// chunks.
template <typename Function>
void AudioFileCache::forEachChunk (const Entry& entry, juce::int64 from, juce::int64 to, Function&& fn)
{
    const auto numChannels = entry.numChannels;

    if (entry.samples.getNumSamples() > 0)
    {
        const float* channels[2] = {};

        for (int c = 0; c < numChannels; ++c)
            channels[c] = entry.samples.getReadPointer (c, static_cast<int> (from));

        fn (channels, from, static_cast<int> (to - from));
        return;
    }

    // A long region keeps only its summary; a close-up reads its few samples again.
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (entry.file));
    juce::AudioBuffer<float> chunk (numChannels, chunkFrames);

    for (auto position = from; position < to; position += chunkFrames)
    {
        const auto count = static_cast<int> (std::min<juce::int64> (chunkFrames, to - position));
        chunk.clear();

        // Without a reader the cleared chunk is still passed on, so the view shows silence and fn
        // receives the full number of frames.
        if (reader != nullptr)
            reader->read (chunk.getArrayOfWritePointers(), numChannels, entry.regionStart + position, count);

        fn (chunk.getArrayOfReadPointers(), position, count);
    }
}

AudioFileCache::Waveform AudioFileCache::makeWaveform (const Entry& entry, juce::int64 from, juce::int64 to, int points)
{
    Waveform waveform;
    waveform.numChannels = entry.numChannels;
    // The length of the whole region, not of the view being drawn.
    waveform.bufferSize = entry.getLength();

    const auto numChannels = entry.numChannels;
    const auto numFrames = to - from;

    if (numFrames <= points)
    {
        // Close enough to show every sample.
        waveform.micro = true;
        // One value per frame, so the result can hold fewer points than were asked for, and none
        // for an empty view.
        waveform.min.resize (static_cast<size_t> (numFrames * numChannels));

        if (numFrames > 0)
            forEachChunk (entry, from, to, [&] (const float* const* data, juce::int64 first, int count)
            {
                for (int i = 0; i < count; ++i)
                    for (int c = 0; c < numChannels; ++c)
                        waveform.min[static_cast<size_t> ((first - from + i) * numChannels + c)] = data[c][i];
            });

        waveform.max = waveform.min;
    }
    else
    {
        const Level* level = nullptr;
        juce::int64 firstBlock = 0, endBlock = 0;

        // Levels are stored finest first, so this goes from the coarsest down and stops at the
        // first with enough detail. For 100 points it needs 800 blocks in view: of levels with 57,
        // 900 and 14,400 there, it takes the one with 900.
        for (auto l = entry.levels.rbegin(); l != entry.levels.rend(); ++l)
        {
            firstBlock = from / l->blockFrames;
            endBlock = std::min (l->numBlocks, divideRoundingUp (to, l->blockFrames));

            if (endBlock - firstBlock >= minBlocksPerPoint * points)
            {
                level = &*l;
                break;
            }
        }

        if (level != nullptr)
        {
            // Here the bins divide blocks instead of frames. The pointers below already start at
            // firstBlock, which is why the run is fed from position 0.
            BinAccumulator bins (points, numChannels, endBlock - firstBlock);
            const float* mins[2] = {};
            const float* maxs[2] = {};

            for (int c = 0; c < numChannels; ++c)
            {
                mins[c] = level->min.data() + c * level->numBlocks + firstBlock;
                maxs[c] = level->max.data() + c * level->numBlocks + firstBlock;
            }

            bins.add (mins, maxs, 0, static_cast<int> (endBlock - firstBlock));
            waveform.min = bins.takeMins();
            waveform.max = bins.takeMaxs();
        }
        else
        {
            // Reached when even the finest level has too few blocks in view, so fewer than
            // minBlocksPerPoint * points * summaryBlockFrames frames are read. There are more
            // frames than points, so no bin stays empty.
            BinAccumulator bins (points, numChannels, numFrames);

            forEachChunk (entry, from, to, [&] (const float* const* data, juce::int64 first, int count)
            {
                bins.add (data, data, first - from, count);
            });

            waveform.min = bins.takeMins();
            waveform.max = bins.takeMaxs();
        }
    }

    // Channel by channel, point by point: a later value takes over only when strictly louder.
    const auto numPoints = waveform.getNumPoints();

    for (int c = 0; c < numChannels; ++c)
    {
        for (int p = 0; p < numPoints; ++p)
        {
            const auto index = static_cast<size_t> (p * numChannels + c);

            // The sign is kept, and the maximum is tried first: with nothing louder so far, 0.5
            // and -0.5 give 0.5, while 0.3 and -0.5 give -0.5.
            for (const auto value : { waveform.max[index], waveform.min[index] })
                if (std::abs (value) > std::abs (waveform.mag))
                    waveform.mag = value;
        }
    }

    return waveform;
}
