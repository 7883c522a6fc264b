#pragma once

#include "sampler/AudioFileReaderCache.h"
#include "sampler/SoundData.h"
#include "sampler/SoundDataLoader.h"
#include "sampler/SoundPoint.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sampler2
{
//==============================================================================
/** Shares one SoundData between all points that play the same region the same way, loads
    them on its loader and drops those that only the pool still holds, five times a second.
    Created and destroyed on the message thread. */
class SoundDataPool : private SoundData::Listener,
                      private juce::Timer
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /** Some data finished loading. Called on the thread that loaded it. */
        virtual void soundDataLoaded (SoundData&) {}
    };

    /** Starts the load thread and the clean-up timer. The settings must outlive the pool and
        every data it made. UI. */
    explicit SoundDataPool (const PreloadSettings& settings);

    /** Stops the load thread, letting a load in progress finish. Data still held elsewhere
        keeps its readers. UI. */
    ~SoundDataPool() override;

    //==============================================================================
    /** The shared data for the point's region, given the point's sound information; with
        forceNew a fresh object that does not replace the shared one. CT. */
    std::shared_ptr<SoundData> getSoundData (const SoundPoint& point, bool forceNew, bool queueLoad);

    /** The soundID of the entry that holds this data. CT. */
    std::optional<int> findSoundID (const SoundData* data) const;

    /** Forgets every entry; data still held elsewhere stays usable. CT. */
    void clear();

    /** Marks every entry stale and queues it for loading (a preload-size change while the
        engine is silent). UI. */
    void reloadAll();

    /** Removes entries that only the pool still holds; the timer calls it. UI. */
    void purgeUnused();

    /** The entries held. CT. */
    size_t size() const;

    //==============================================================================
    /** Listeners are called on the loading thread. CT. */
    void addListener (Listener* listener)           { listeners.add (listener); }
    void removeListener (Listener* listener)        { listeners.remove (listener); }

    /** The loader, whose asynchronous mode the sampler switches. */
    SoundDataLoader& getLoader() noexcept           { return loader; }
    const SoundDataLoader& getLoader() const noexcept   { return loader; }

    /** The readers of the pool's data; the mapping-file attachment removes replaced files. */
    AudioFileReaderCache& getReaderCache() noexcept { return *readerCache; }

    /** How often unused data is dropped. */
    static constexpr int purgeRateHz = 5;

private:
    void stopListeningTo (const std::vector<std::shared_ptr<SoundData>>& removed);

    struct Key
    {
        int soundID = 0;
        juce::String path;
        int playbackStartSample = 0;
        int playbackOffset = 0;     // the preload starts there: data shared with another offset would be reloaded under its notes
        float startOffsetTimeSeconds = 0.0f;
        bool reverse = false;
        int loopMode = 0;

        static Key of (const SoundPoint& point);
        bool operator== (const Key& other) const noexcept;
    };

    struct KeyHash
    {
        size_t operator() (const Key& key) const noexcept;
    };

    void soundDataLoaded (SoundData& data) override;
    void timerCallback() override;
    std::shared_ptr<SoundData> getOrCreate (const SoundPoint& point, bool forceNew);

    const PreloadSettings& settings;
    const std::shared_ptr<AudioFileReaderCache> readerCache = std::make_shared<AudioFileReaderCache>();
    std::unordered_map<Key, std::shared_ptr<SoundData>, KeyHash> entries;
    juce::ReadWriteLock entriesLock;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    SoundDataLoader loader;

    JUCE_DECLARE_NON_COPYABLE (SoundDataPool)
};

} // namespace sampler2
