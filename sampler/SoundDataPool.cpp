/*
 * Hands out sound data by key, so points whose key matches get the same object as long as the pool
 * or someone else holds it. A request finds or makes the entry under the entries lock, then passes
 * the point's region to the data with that lock released. A timer drops entries that nobody
 * outside the map holds. Finished loads come back through soundDataLoaded on the loading thread,
 * so listeners and the loader are always called outside the entries lock, except in the
 * destructor, which stops the loader first.
 */
#include "sampler/SoundDataPool.h"

#include <functional>
#include <vector>

namespace sampler2
{
// The key is taken from the point as stored, before the region is fitted to the file, so it stays
// the same when the data later adjusts its own copy. Playback end and loop points are not part of
// it: points that differ only there get one data.
SoundDataPool::Key SoundDataPool::Key::of (const SoundPoint& point)
{
    const auto& info = point.getSoundInfo();
    return { point.soundID, info.file.getFullPathName(), info.playbackStartSample, info.playbackOffset,
             info.startOffsetTimeSeconds, info.reverse, info.loopMode };
}

bool SoundDataPool::Key::operator== (const Key& other) const noexcept
{
    return soundID == other.soundID
           && path == other.path
           && playbackStartSample == other.playbackStartSample
           && playbackOffset == other.playbackOffset
           && std::equal_to<float>() (startOffsetTimeSeconds, other.startOffsetTimeSeconds)
           && reverse == other.reverse
           && loopMode == other.loopMode;
}

// Must cover no field that operator== ignores, or equal keys could land in different buckets and
// be stored twice. Each step mixes in the running hash, so the order of the fields matters.
size_t SoundDataPool::KeyHash::operator() (const Key& key) const noexcept
{
    auto hash = key.path.hash();
    const auto combine = [&hash] (size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
    combine (std::hash<int>() (key.soundID));
    combine (std::hash<int>() (key.playbackStartSample));
    combine (std::hash<int>() (key.playbackOffset));
    combine (std::hash<float>() (key.startOffsetTimeSeconds));
    // Apart: a loop mode read from a file can be any int, and doubling it could overflow.
    combine (std::hash<int>() (key.loopMode));
    combine (key.reverse ? 1u : 0u);
    return hash;
}

//==============================================================================
SoundDataPool::SoundDataPool (const PreloadSettings& preloadSettings)
    : settings (preloadSettings)
{
    // Room for 300 entries before the map has to rehash.
    entries.reserve (300);
    loader.startLoading();
    startTimerHz (purgeRateHz);
}

SoundDataPool::~SoundDataPool()
{
    stopTimer();
    // No load may call back into a pool that is going away.
    loader.stopLoading();

    const juce::ScopedWriteLock sl (entriesLock);

    for (auto& entry : entries)
        entry.second->removeListener (this);

    entries.clear();
}

//==============================================================================
std::shared_ptr<SoundData> SoundDataPool::getSoundData (const SoundPoint& point, bool forceNew, bool queueLoad)
{
    auto data = getOrCreate (point, forceNew);
    data->setSoundInfo (point.getSoundInfo(), queueLoad);
    return data;
}

// Looks up under the read lock first, so that requests for known data do not block each other, and
// takes the write lock only to insert. The returned pointer is a second reference, which keeps a
// purge from dropping the entry while the caller sets it up.
std::shared_ptr<SoundData> SoundDataPool::getOrCreate (const SoundPoint& point, bool forceNew)
{
    const auto key = Key::of (point);

    if (! forceNew)
    {
        const juce::ScopedReadLock sl (entriesLock);

        if (const auto found = entries.find (key); found != entries.end())
            return found->second;
    }

    const juce::ScopedWriteLock sl (entriesLock);

    // Looked up again: another thread may have inserted the same key between the release of the
    // read lock and the write lock.
    if (! forceNew)
        if (const auto found = entries.find (key); found != entries.end())
            return found->second;

    auto data = std::make_shared<SoundData> (settings, readerCache);
    // Registered before the data leaves this method, so no load of it can finish unheard.
    data->addListener (this);
    // Leaves an existing entry in place, so forced data becomes the shared one only when its key
    // was still free.
    entries.emplace (key, data);
    return data;
}

// Compares addresses over all entries, so the cost grows with the pool. Forced data that did not
// enter the map has no id here.
std::optional<int> SoundDataPool::findSoundID (const SoundData* data) const
{
    const juce::ScopedReadLock sl (entriesLock);

    for (const auto& entry : entries)
        if (entry.second.get() == data)
            return entry.first.soundID;

    return std::nullopt;
}

void SoundDataPool::clear()
{
    std::vector<std::shared_ptr<SoundData>> removed;

    {
        const juce::ScopedWriteLock sl (entriesLock);
        removed.reserve (entries.size());

        // Moved out rather than erased, so that the listeners are removed, and the last references
        // let go, after the lock is released.
        for (auto& entry : entries)
            removed.push_back (std::move (entry.second));

        entries.clear();
    }

    stopListeningTo (removed);
}

void SoundDataPool::stopListeningTo (const std::vector<std::shared_ptr<SoundData>>& removed)
{
    // Outside the entries lock: a load calls its listeners holding the data's listener lock,
    // and they ask the pool for the data's sound id under the entries lock.
    for (const auto& data : removed)
        data->removeListener (this);
}

void SoundDataPool::reloadAll()
{
    std::vector<std::shared_ptr<SoundData>> all;

    {
        const juce::ScopedReadLock sl (entriesLock);
        all.reserve (entries.size());

        for (const auto& entry : entries)
            all.push_back (entry.second);
    }

    // Pushed outside the lock: a synchronous loader loads right here and calls listeners.
    for (auto& data : all)
    {
        // Cleared before the push, since the loader skips data that is both loaded and ready.
        data->clearLoaded();
        loader.push (data);
    }
}

void SoundDataPool::purgeUnused()
{
    std::vector<std::shared_ptr<SoundData>> removed;

    {
        const juce::ScopedWriteLock sl (entriesLock);

        for (auto it = entries.begin(); it != entries.end();)
        {
            // A count of one is the map's own reference. Under the write lock nobody can copy
            // another out of the map, and a loader that locks its weak reference meanwhile keeps
            // the data alive by itself.
            if (it->second.use_count() == 1)
            {
                removed.push_back (std::move (it->second));
                it = entries.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    stopListeningTo (removed);
}

size_t SoundDataPool::size() const
{
    const juce::ScopedReadLock sl (entriesLock);
    return entries.size();
}

//==============================================================================
void SoundDataPool::soundDataLoaded (SoundData& data)
{
    listeners.call ([&data] (Listener& l) { l.soundDataLoaded (data); });
}

void SoundDataPool::timerCallback()
{
    purgeUnused();
}

} // namespace sampler2
