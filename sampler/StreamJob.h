#pragma once

#include "sampler/PlaybackLimits.h"
#include "sampler/Prefetch.h"
#include "sampler/PreparedRange.h"
#include "sampler/RangeMap.h"
#include "sampler/SoundPoint.h"
#include "sampler/StreamJobWorker.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace sampler2
{
class SoundData;

//==============================================================================
/**
    Keeps the source samples a player needs next loaded from disk: ranges of getSize() samples
    around and ahead of the player's position, beyond the sound's preload.

    The player (RT) hands over its point with setPoint, reports its position with update, adopts
    new range maps with takeUpdates and reads samples with read. With streaming on, planning and
    disk reads run on the worker's thread and the audio thread only stores atomics and swaps a
    pointer: it takes no lock, allocates nothing, frees nothing and reads no file.

    With streaming off (offline rendering) every plan reaches far enough ahead that no block of
    up to the prepared block size at any playback ratio runs out of data, and the job keeps count
    of how far its player has travelled since the plan it holds. Well before that plan runs out
    it asks the worker to read ahead; only when the worker has not delivered by then does the
    audio thread plan, and read, itself.

    Every point gets a new generation; a map planned for an earlier point is never adopted, so a
    reused player never reads another sound's samples.
*/
class StreamJob
{
public:
    /** Registers with the worker, which must outlive the job. A job whose player calls
        prepareBlock before every block says so here: offline, a note then starts on its preload
        when that holds the first block, instead of planning at once for the largest block at the
        largest speed. UI. */
    explicit StreamJob (StreamJobWorker& worker, bool preparesEveryBlock = false);

    /** Unregisters; the worker no longer touches the job once this returns. UI. */
    ~StreamJob();

    //==============================================================================
    /** Starts streaming the point from the source position, dropping everything planned for
        the previous one. With streaming off, plans and reads at once. RT. */
    void setPoint (const SoundPoint& point, double startPosition);

    /** The player stopped: the adopted map is dropped here and released by the planner. RT. */
    void reset();

    /** Reports the player's source position after rendering samples output samples (0 at its
        start) at speed source samples per output sample. With streaming off, asks the worker to
        read ahead, and plans on this thread when the data ahead may not last the next block, unless
        the player prepares its blocks. RT. */
    void update (double position, int samples, bool inLoop, double speed = PlaybackLimits::maxPlaybackRatio);

    /** Offline, gives the next block of samples output samples at speed its data: plans on this
        thread when the adopted plan and the preload may not reach. A player that calls this
        before every block sizes that check by the block it renders, rather than by the largest
        block at the largest speed, and update then leaves planning here to it; its plans then
        reach for twice its speed rather than for the largest. In real time it adopts the newest
        map, so a block reads what the worker planned since the last one, and the worker's plans
        reach for twice this speed. RT. */
    void prepareBlock (int samples, double speed);

    /** Adopts the newest map planned for the current point, if there is one. RT. */
    void takeUpdates() noexcept;

    /** Copies numSamples source samples from sourceStart into the destination from destStart,
        taking each from the preload when it holds it, else from the adopted ranges. Copies
        min (destination, sound) channels. False when some position has no data; the
        destination then holds whatever was copied before it. RT. */
    bool read (juce::AudioBuffer<float>& destination, int destStart, int sourceStart, int numSamples) noexcept;

    /** The adopted range that holds the source position, or null (the preload is not looked
        at). The range stays valid until the next takeUpdates, setPoint or reset. RT. */
    const PreparedRange* findRange (int position) noexcept;

    /** Where an adopted range's samples lie: source positions [start, end), from the pointer
        of each of its first channels. */
    struct Span
    {
        static constexpr int maxChannels = 2;

        int start = 0, end = 0, numChannels = 0;
        std::array<const float*, maxChannels> channels {};

        bool contains (int position, int length) const noexcept    { return position >= start && position + length <= end; }
    };

    /** The span of the adopted range that holds the source position, or null. The last span
        found is kept, so a player reading on through one range touches neither the map nor
        the range itself. Valid until the next takeUpdates, setPoint or reset. RT. */
    const Span* findSpan (int position) noexcept;

    /** The map adopted last, or null; valid until the next takeUpdates, setPoint or reset. RT. */
    const RangeMap* getAudioMap() const noexcept                { return audioMap; }

    /** Asks for the state that update, takeUpdates and findSpan read, ahead of the block, as
        they read it with streaming off (offline) or on. RT. */
    void prefetchAudioState (bool streamingOff) const noexcept;

    /** A point was set and not reset since. Any thread. */
    bool isActive() const noexcept                              { return active.load(); }

    //==============================================================================
    /** Switches between planning on the worker (on) and on the audio thread (off). Call at the
        start of a block; switching off plans at once so the block has its data. RT. */
    void setStreamingEnabled (bool shouldStream);
    bool isStreamingEnabled() const noexcept                    { return streaming.load(); }

    /** Samples per newly created range; existing ranges keep their size. Any thread. */
    void setSize (int samplesPerRange) noexcept;
    int getSize() const noexcept                                { return size.load(); }

    /** The largest block the player renders, which sets how far offline planning reaches.
        Clamped to 1..PlaybackLimits::maxBlockSize, which is also the default. Before rendering. */
    void setMaxBlockSize (int samples) noexcept;

    /** The output sample rate: in real time plans also reach as far as a player travels
        while the worker waits between passes. */
    void setOutputRate (double samplesPerSecond) noexcept;

    //==============================================================================
    /** Whether plan has something to do: the job is active, the planner still holds a point
        (a reset to process) or maps wait for release. CT. */
    bool needsWork() const noexcept;

    /** Whether the job, streaming off, asked for a plan since the last call; clears the
        request. CT (the worker). */
    bool takeReadAheadRequest() noexcept                        { return readAheadWanted.exchange (false); }

    /** Whether a request waits, without taking it: the worker reads this of every job on each
        pass, and a read leaves the flag's cache line with the audio thread. CT. */
    bool hasReadAheadRequest() const noexcept                   { return readAheadWanted.load (std::memory_order_relaxed); }

    /** Takes new points and resets, and when the position has moved by a quarter of the size
        since the last plan (or always, when forced) re-plans, reads new ranges and publishes
        a map. Releases maps the audio thread has moved past. CT (the worker), or RT with
        streaming off. */
    void plan (bool force = false);

    /** Samples per range at construction. */
    static constexpr int defaultSize = 8192;

    /** Points that can wait for the planner; a player restarts at most once per block. */
    static constexpr size_t pointQueueCapacity = 32;

private:
    //==============================================================================
    struct PointRequest
    {
        SoundPoint point;
        std::uint64_t generation = 0;
    };

    /** Single-producer (audio thread), single-consumer (planner) ring of points. The consumer
        moves a point out, so the producer only ever overwrites empty slots and frees nothing. */
    class PointQueue
    {
    public:
        bool push (const SoundPoint& point, std::uint64_t generation) noexcept;
        bool pop (PointRequest& request) noexcept;

    private:
        std::array<PointRequest, pointQueueCapacity> slots;
        std::atomic<size_t> head { 0 }, tail { 0 };
    };

    using Ranges = std::multimap<int, std::shared_ptr<PreparedRange>>;

    //==============================================================================
    // Planner side, under planLock.
    bool takeNewestPoint();
    void dropPlannerPoint();
    void placePreloadPlaceholder (const SoundData& data);
    void walk (const SoundInfo& info, double x, int ahead);
    PreparedRange* findOrCreateRange (int position, const SoundInfo& info);
    std::pair<int, int> rangeBounds (int position, const SoundInfo& info) const;
    void publish (double travelAtPlan, int reach);
    void releaseRetiredMaps();
    int getAheadSamples() const noexcept;

    // Audio side.
    void dropAudioMap() noexcept;
    void planHere();
    void requestReadAhead() noexcept;

    /** Tells the worker's next pass to look at this job. Only a start can wake a resting job:
        every pass that finds a job needing work sets the flag again, so it stays set while the
        job plays and until its stop is planned. Not every block: the slot's line is the
        worker's too. */
    void markMayNeedWork() noexcept     { workerSlot->mayNeedWork.store (true, std::memory_order_release); }

    double getNextBlockReach() const noexcept;

    //==============================================================================
    // What a block reads comes first and together, in as few cache lines as possible; the
    // planner's state and the point queue, rarely touched by the audio thread, follow.

    // Every block in real time reads only this first line: the span it read last, whether the
    // planner published a newer map, and its position and loop state stored for the planner.
    alignas (64) Span cachedSpan;
    std::uint64_t lastSeenSerial = 0;                   // audio thread only
    std::atomic<std::uint64_t> latestSerial { 0 };      // the newest map's, stored after it (below)
    std::atomic<double> position { 0.0 };
    std::atomic<bool> streaming { true };
    std::atomic<bool> inLoop { false };
    bool preparesBlocks = false;    // whether the player checks each block's reach itself; audio thread only
    std::atomic<float> streamSpeed { 2.0f };    // real-time plans reach for it; set by prepareBlock

    // Audio thread only.
    std::uint64_t generation = 0;
    const RangeMap* audioMap = nullptr;
    int cachedRange = -1;
    std::atomic<bool> active { false };
    std::atomic<bool> readAheadWanted { false };
    const SoundData* audioData = nullptr;

    // Audio thread only, streaming off: source samples travelled since the point, how far the
    // data held reaches (the preload alone, and with the adopted map), and where the worker was
    // last asked to read ahead.
    double travelled = 0.0, preloadTravel = 0.0, coveredTravel = 0.0, requestedTravel = 0.0;

    std::atomic<int> size { defaultSize };
    std::atomic<int> maxBlockSize { PlaybackLimits::maxBlockSize };
    std::atomic<double> outputRate { 48000.0 };
    std::atomic<double> sharedTravel { 0.0 };      // source samples travelled since the point, for the planner
    std::atomic<double> planSpeed { PlaybackLimits::maxPlaybackRatio };   // offline plans reach for it

    // Planner to audio thread: the newest map (latestSerial above is stored after it), and back
    // the lowest serial the audio thread may still read; the planner frees only maps below it.
    std::atomic<const RangeMap*> latestMap { nullptr };
    std::atomic<std::uint64_t> audioSerial { 0 };

    // Audio thread to planner: the generation of the latest reset (points go through the queue).
    std::atomic<std::uint64_t> resetGeneration { 0 };

    StreamJobWorker& worker;
    StreamJobWorker::Slot* workerSlot = nullptr;     // set last in the constructor, once the job is whole

    // Read without the lock by needsWork.
    std::atomic<bool> plannerHasPoint { false };
    std::atomic<bool> anyPublished { false };
    std::atomic<std::uint64_t> oldestPublishedSerial { 0 };

    std::mutex planLock;
    std::optional<PointRequest> plannerPoint;
    Ranges ranges;
    std::shared_ptr<PreparedRange> placeholder;
    std::unordered_set<const PreparedRange*> needed;
    std::deque<std::shared_ptr<const RangeMap>> publishedMaps;
    std::uint64_t nextSerial = 0;
    double lastPlannedPosition = 0.0;
    bool hasPlanned = false;
    int longestRange = 0;

    // 2.3 KB, written once per new point: last, out of the lines a block reads.
    PointQueue pointQueue;

    JUCE_DECLARE_NON_COPYABLE (StreamJob)
};

//==============================================================================
// Inline: called for every player ahead of every block.
inline void StreamJob::prefetchAudioState (bool streamingOff) const noexcept
{
    // The per-block fields come first, from the object's start; in real time its first line.

    if (streamingOff)
        prefetchStartOf (this, static_cast<size_t> (reinterpret_cast<const char*> (&resetGeneration + 1)
                                                    - reinterpret_cast<const char*> (this)));
    else
        prefetchStartOf (this, 64);
}

} // namespace sampler2
