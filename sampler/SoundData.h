#pragma once

#include "sampler/AudioFileReader.h"
#include "sampler/Prefetch.h"
#include "sampler/PreloadSettings.h"
#include "sampler/SoundInfo.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sampler2
{
class AudioFileReaderCache;
class PreparedRange;

//==============================================================================
/** The engine's handle on one region of an audio file: its region, its file's reader and a
    preloaded block that covers every possible start of a note, so that a note can start at
    once while the rest is streamed. Shared between the pool, points, players and streams. */
class alignas (64) SoundData
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /** A load finished, successfully or not. Called on the thread that loaded. */
        virtual void soundDataLoaded (SoundData&) {}
    };

    /** Data without a region; the settings must outlive it. */
    SoundData (const PreloadSettings& settings, std::shared_ptr<AudioFileReaderCache> readerCache);
    ~SoundData();

    //==============================================================================
    /** Stores the region, opening the file's reader when there is none and fitting the
        region into the file's real length. A change of file, playback start, offset or
        direction invalidates the preload: at once when queueLoad is set, else it is marked
        for the next queued update. CT. */
    void setSoundInfo (SoundInfo info, bool queueLoad);

    /** The region as fitted to the file, if one was set. CT. */
    std::optional<SoundInfo> getSoundInfo() const;

    /** The first source sample a note at this playback-rate ratio starts from. CT. */
    int getStartPosition (double ratio) const;

    /** The source range [start, end) the preload must hold; (0, 0) without a region. CT. */
    std::pair<int, int> computePreloadRange();

    /** Reads the preload range from the file; false when the file is missing, too short or
        unreadable. CT (the loader). */
    bool loadPreload();

    /** Loads the preload, tells the listeners and then calls the callback, also on failure.
        CT (the loader). */
    void load (std::function<void()> callback = {});

    /** Marks the preload stale: at the next queued update when deferred, else at once. CT. */
    void invalidate (bool deferred);

    /** Asks the reader cache for the region's file when it exists. CT. */
    void openReader();

    /** A copy of end - start source samples (end 0: the whole source range) with at most
        maxChannels channels (0: all), or silence without a reader. CT. */
    juce::AudioBuffer<float> readRange (int start, int end, int maxChannels) const;

    //==============================================================================
    /** The preload holds the current region. RT. */
    bool isLoaded() const noexcept                      { return loaded.load(); }

    /** A preload was read at least once. RT. */
    bool isReady() const noexcept                       { return ready.load(); }

    /** The last load could not read the region: its file is missing, of no known format or
        shorter than the region. Voices skip such data; the page and the log say why. Any thread. */
    bool hasLoadFailed() const noexcept                 { return loadFailed.load(); }

    /** A change waits for the next queued update. Any thread. */
    bool isReloadPending() const noexcept               { return reloadPending.load(); }

    /** Marks the preload stale without touching the region (reloads of everything). CT. */
    void clearLoaded() noexcept                         { loaded = false; }

    /** The source positions the preload buffer holds. RT. */
    int getPreloadStart() const noexcept                { return preloadStart.load(); }
    int getPreloadEnd() const noexcept                  { return preloadEnd.load(); }

    /** Asks for what a block reads here: the flags, the preload's range and its buffer's
        header. A hint, as prefetchBytes. RT. */
    void prefetchPlaybackState() const noexcept
    {
        // The buffer's channel count, length and channel list pointer lie in its first 32 bytes.
        prefetchStartOf (this, static_cast<size_t> (reinterpret_cast<const char*> (&preloadBuffer) + 32 - reinterpret_cast<const char*> (this)));
    }

    /** The preloaded samples; read only while isLoaded(). RT. */
    const juce::AudioBuffer<float>& getPreloadBuffer() const noexcept  { return preloadBuffer; }

    /** From the reader; 0 until one is open. RT. */
    int getNumChannels() const noexcept                 { return numChannels.load(); }
    double getSampleRate() const noexcept               { return sampleRate.load(); }

    /** The repitch the preload covers, in semitones. RT. */
    float getMaxRepitch() const noexcept                { return maxRepitch.load(); }

    /** The file's shared reader, or none. CT, never RT. */
    std::shared_ptr<AudioFileReader> getReader() const;

    /** The file's length in frames; 0 without an open reader. CT, never RT. */
    juce::int64 getFileLength() const;

    //==============================================================================
    /** A range of exactly [start, end) that a stream job read from this sound's current
        reader and some job still holds, or null. Notes of one sound that overlap in time
        then read and convert its samples once. CT, never RT. */
    std::shared_ptr<PreparedRange> findSharedRange (int start, int end) const;

    /** Lets later jobs find a range that loaded from this sound. The sound keeps no range
        alive: a range goes when the last job holding it lets go. CT, never RT. */
    void shareRange (const std::shared_ptr<PreparedRange>& range);

    //==============================================================================
    /** Listeners are called on the loading thread. CT. */
    void addListener (Listener* listener)               { listeners.add (listener); }
    void removeListener (Listener* listener)            { listeners.remove (listener); }

private:
    void openReaderLocked();

    // What a block reads first, in its first lines: prefetchPlaybackState asks for these.
    std::atomic<int> preloadStart { 0 }, preloadEnd { 0 };
    std::atomic<bool> loaded { false }, ready { false }, reloadPending { false }, loadFailed { false };
    std::atomic<int> numChannels { 0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<float> maxRepitch { 36.0f };
    juce::AudioBuffer<float> preloadBuffer;

    const PreloadSettings& settings;
    const std::shared_ptr<AudioFileReaderCache> readerCache;

    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    juce::ReadWriteLock lock;
    std::mutex loadLock;

    std::optional<SoundInfo> soundInfo;
    std::shared_ptr<AudioFileReader> reader;

    mutable std::mutex sharedRangesLock;
    std::map<std::pair<int, int>, std::weak_ptr<PreparedRange>> sharedRanges;
    size_t sweepSharedRangesAt = 64;

    JUCE_DECLARE_NON_COPYABLE (SoundData)
};

} // namespace sampler2
