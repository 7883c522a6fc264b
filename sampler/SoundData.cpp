/*
 * Holds one sound's settings, its file reader and the samples preloaded around the positions where
 * playback may start. setSoundInfo opens the reader and marks the preload stale when needed, but
 * reads no samples; load then works out the range, reads it and tells the listeners. Separately, a
 * registry lets jobs reuse ranges that others already hold in memory. Three locks divide the work:
 * one for settings and reader, one for the registry, and one that keeps loads apart.
 */
#include "sampler/SoundData.h"

#include "sampler/AudioFileReaderCache.h"
#include "sampler/PreparedRange.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sampler2
{
namespace
{
    // Saturates instead of wrapping, so positions can be computed in 64 bits and narrowed only at
    // the end.
    int clampToInt (juce::int64 value) noexcept
    {
        return static_cast<int> (std::clamp<juce::int64> (value,
                                                          std::numeric_limits<int>::lowest(),
                                                          std::numeric_limits<int>::max()));
    }
} // namespace

//==============================================================================
SoundData::SoundData (const PreloadSettings& preloadSettings, std::shared_ptr<AudioFileReaderCache> cache)
    : settings (preloadSettings), readerCache (std::move (cache))
{
}

SoundData::~SoundData() = default;

//==============================================================================
void SoundData::setSoundInfo (SoundInfo info, bool queueLoad)
{
    const juce::ScopedWriteLock sl (lock);

    // An earlier call without queueLoad left its reload pending; this call makes it due, even if
    // nothing changes now.
    if (reloadPending && queueLoad)
    {
        loaded = false;
        reloadPending = false;
    }

    const auto previous = soundInfo;
    const auto fileChanged = ! previous.has_value() || previous->file != info.file;

    if (fileChanged)
        reader.reset();

    // Stored before the reader is opened, because openReaderLocked takes the file from soundInfo;
    // stored again below once the file length has been applied.
    soundInfo = info;

    if (reader == nullptr || ! reader->isOpen())
        openReaderLocked();

    if (reader != nullptr && reader->isOpen())
        info = info.withFileLength (reader->getLengthInSamples());

    // With no previous info fileChanged is true, and the short circuit keeps previous from being
    // dereferenced.
    const auto needsReload = fileChanged
                             || previous->playbackStartSample != info.playbackStartSample
                             || previous->playbackOffset != info.playbackOffset
                             || previous->reverse != info.reverse;

    soundInfo = std::move (info);

    if (needsReload)
        invalidate (! queueLoad);
}

std::optional<SoundInfo> SoundData::getSoundInfo() const
{
    const juce::ScopedReadLock sl (lock);
    return soundInfo;
}

// Deferred leaves loaded as it is and only notes the reload, which the next setSoundInfo with
// queueLoad picks up. The caller holds the write lock.
void SoundData::invalidate (bool deferred)
{
    if (deferred)
        reloadPending = true;
    else
        loaded = false;
}

void SoundData::openReader()
{
    const juce::ScopedWriteLock sl (lock);
    openReaderLocked();
}

// The caller must hold the write lock, since this replaces reader.
void SoundData::openReaderLocked()
{
    if (readerCache == nullptr || ! soundInfo.has_value() || ! soundInfo->file.existsAsFile())
        return;

    // A reader that failed to open is asked for again: the cache reopens it once the file changed.
    if (reader == nullptr || ! reader->isOpen())
        reader = readerCache->getReader (soundInfo->file);

    if (reader != nullptr)
    {
        numChannels = reader->getNumChannels();
        sampleRate = reader->getSampleRate();
    }
}

std::shared_ptr<AudioFileReader> SoundData::getReader() const
{
    const juce::ScopedReadLock sl (lock);
    return reader;
}

juce::int64 SoundData::getFileLength() const
{
    const juce::ScopedReadLock sl (lock);
    return reader != nullptr && reader->isOpen() ? reader->getLengthInSamples() : 0;
}

//==============================================================================
std::shared_ptr<PreparedRange> SoundData::findSharedRange (int start, int end) const
{
    // getReader releases its lock before the registry's is taken, so the two are never held
    // together here.
    const auto current = getReader();

    if (current == nullptr)
        return {};

    const std::lock_guard<std::mutex> guard (sharedRangesLock);
    const auto entry = sharedRanges.find ({ start, end });

    if (entry == sharedRanges.end())
        return {};

    // A range read before the sound moved to another file or reopened it holds other samples.
    auto range = entry->second.lock();
    return range != nullptr && range->wasReadFrom (current) ? range : nullptr;
}

void SoundData::shareRange (const std::shared_ptr<PreparedRange>& range)
{
    if (range == nullptr)
        return;

    const std::lock_guard<std::mutex> guard (sharedRangesLock);
    // The map holds weak references, so it keeps no samples alive; a newer range with the same
    // bounds replaces the older entry.
    sharedRanges.insert_or_assign ({ range->getStart(), range->getEnd() }, range);

    // Entries of ranges no job holds any more go once they are as many as the live ones.
    if (sharedRanges.size() >= sweepSharedRangesAt)
    {
        for (auto it = sharedRanges.begin(); it != sharedRanges.end();)
            it = it->second.expired() ? sharedRanges.erase (it) : std::next (it);

        // Doubling keeps sweeps rare: 50 survivors put the next sweep at 100 entries, 10 survivors
        // at 64.
        sweepSharedRangesAt = std::max<size_t> (64, 2 * sharedRanges.size());
    }
}

//==============================================================================
int SoundData::getStartPosition (double ratio) const
{
    const juce::ScopedReadLock sl (lock);

    if (! soundInfo.has_value())
        return 0;

    // The ratio scales only the offset, not the start sample. With start 1000, an offset of 0.1 s
    // at 48000 Hz and ratio 2, the result is 1000 + 9600 = 10600, held at least 4 samples before
    // the playback end.
    const auto offsetSamples = std::trunc (static_cast<double> (soundInfo->startOffsetTimeSeconds) * sampleRate.load());
    const auto start = juce::int64 { soundInfo->playbackStartSample } + static_cast<juce::int64> (std::trunc (offsetSamples * ratio));
    return clampToInt (std::min (juce::int64 { soundInfo->playbackEndSample } - 4, start));
}

std::pair<int, int> SoundData::computePreloadRange()
{
    const juce::ScopedReadLock sl (lock);

    if (! soundInfo.has_value())
        return {};

    const auto repitch = settings.maxRepitch.load();
    maxRepitch = repitch;

    const auto ratio = std::pow (2.0, static_cast<double> (repitch) / 12.0);
    // getStartPosition takes the read lock again, which JUCE's ReadWriteLock allows to a thread
    // already reading.
    const juce::int64 lo = getStartPosition (1.0 / ratio);
    const juce::int64 hi = getStartPosition (ratio);
    const auto e = std::max (lo - 4, hi + 4);
    const juce::int64 p = settings.preloadSize.load();
    const juce::int64 sourceEnd = soundInfo->sourceEndSample;

    juce::int64 s = 0, t = 0;

    // Covers the starts at both repitch extremes, plus p samples in the direction of play. With lo
    // 3400, hi 10600 and p 8192, e is 10604: forward gives 3394 to 18796, reverse gives -4800 to
    // 10606.
    if (! soundInfo->reverse)
    {
        s = std::min (e + p, lo - 4) - 2;
        t = std::max (e + p, s);
    }
    else
    {
        s = lo - p - 8;
        t = std::max (e, s) + 2;
    }

    // Shifts the range rather than cutting it, to keep its length: -4800 to 10606 becomes 0 to
    // 15406.
    if (s < 0)
    {
        t -= s;
        s = 0;
    }

    if (t > sourceEnd)
    {
        s -= t - sourceEnd;
        t = sourceEnd;
    }

    // If the shifted range is longer than the source, this cuts it to the source and keeps start
    // at or below end.
    auto start = std::max<juce::int64> (s, 0);
    const auto end = std::min (std::max (t, start), sourceEnd);
    start = std::min (start, end);
    return { clampToInt (start), clampToInt (end) };
}

bool SoundData::loadPreload()
{
    std::shared_ptr<AudioFileReader> fileReader;
    int sourceEnd = 0;

    {
        const juce::ScopedReadLock sl (lock);

        if (! soundInfo.has_value())
            return false;

        // The shared pointer keeps the reader alive, so the slow file read below runs without
        // blocking setSoundInfo.
        fileReader = reader;
        sourceEnd = soundInfo->sourceEndSample;
    }

    if (fileReader == nullptr || ! fileReader->isOpen() || fileReader->getLengthInSamples() < sourceEnd)
        return false;

    const auto [start, end] = computePreloadRange();
    const auto channels = fileReader->getNumChannels();

    if (preloadBuffer.getNumChannels() != channels || preloadBuffer.getNumSamples() != end - start)
        preloadBuffer.setSize (channels, end - start);

    // computePreloadRange locks anew and may see newer settings than sourceEnd came from, so its
    // end is checked as well.
    if (fileReader->getLengthInSamples() < end)
        return false;

    // An empty range needs no read and counts as loaded.
    if (end > start && ! fileReader->read (preloadBuffer, 0, end - start, start))
        return false;

    preloadStart = start;
    preloadEnd = end;
    ready = true;
    return true;
}

void SoundData::load (std::function<void()> callback)
{
    {
        // Loads of one data object run one at a time, from whichever thread pushed them.
        const std::lock_guard<std::mutex> guard (loadLock);
        // Stays false while the preload buffer is being resized and filled.
        loaded = false;
        loaded = loadPreload();
        loadFailed = ! loaded;
    }

    // Runs after loadLock is released, so a listener may call load again without deadlock.
    // Listeners and callback are also called when the load failed.
    listeners.call ([this] (Listener& l) { l.soundDataLoaded (*this); });

    if (callback)
        callback();
}

//==============================================================================
juce::AudioBuffer<float> SoundData::readRange (int start, int end, int maxChannels) const
{
    const juce::ScopedReadLock sl (lock);

    // An end of 0 stands for the source length and a maxChannels of 0 for all channels; the result
    // has at least one sample.
    const auto sourceLength = soundInfo.has_value() ? soundInfo->sourceEndSample - soundInfo->sourceStartSample : 0;
    const auto numSamples = std::max (1, (end == 0 ? sourceLength : end) - start);
    const auto available = getNumChannels();
    const auto channels = maxChannels == 0 ? available : std::min (maxChannels, available);

    juce::AudioBuffer<float> buffer (std::max (channels, 0), numSamples);
    // Without a reader the caller gets silence, not uninitialised memory.
    buffer.clear();

    if (reader != nullptr && channels > 0)
    {
        if (channels == reader->getNumChannels())
        {
            reader->read (buffer, 0, numSamples, start);
        }
        else
        {
            // The reader is handed a buffer with all its channels, of which the first ones are
            // kept: maxChannels 1 on a stereo file returns channel 0.
            juce::AudioBuffer<float> all (reader->getNumChannels(), numSamples);
            all.clear();
            reader->read (all, 0, numSamples, start);

            for (int ch = 0; ch < channels; ++ch)
                buffer.copyFrom (ch, 0, all, ch, 0, numSamples);
        }
    }

    return buffer;
}

} // namespace sampler2
