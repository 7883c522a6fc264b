#pragma once

#include "sampler/MappingLoadJob.h"
#include "sampler/PreloadSettings.h"

#include <juce_events/juce_events.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace sampler2
{
class SoundDataPool;

//==============================================================================
/** Prepares mapping states for the engine: sound IDs made unique, every point linked to the
    pool's shared data, the repitch limit chosen before any data loads, loads queued.
    Asynchronous requests are prepared by a 30 Hz timer on the message thread. */
class MappingLoader : private juce::Timer
{
public:
    /** Called for every queued request in request order, with its sequence: with the prepared
        job, or with nothing when a later request was loaded synchronously first (see overtake). UI. */
    using PreparedCallback = std::function<void (std::optional<MappingLoadJob>, juce::uint64 sequence)>;

    /** Starts the timer. The settings and the pool must outlive the loader. UI. */
    MappingLoader (PreloadSettings& settings, SoundDataPool& pool, PreparedCallback onPrepared);
    ~MappingLoader() override;

    /** A synchronous job is prepared with its data loaded and returned, and overtakes every
        request queued before it; any other job is queued for the timer with its sequence (the
        order it was asked for in) and nothing is returned. UI. */
    std::optional<MappingLoadJob> load (MappingLoadJob job, juce::uint64 sequence);

    /** Queued requests asked for before this sequence are dropped unprepared: a load or reset
        that took effect at once is not undone by an older request prepared after it. UI. */
    void overtake (juce::uint64 sequence) noexcept        { overtakenBefore = std::max (overtakenBefore, sequence); }

    /** The job's state with unique sound IDs and every point linked to shared data; with
        queueLoads also sets the repitch limit first and queues the loads of data not loaded
        yet. A synchronous job also has its data loaded on this thread. UI. */
    MappingState prepareState (const MappingLoadJob& job, bool queueLoads);

    /** Queues every linked point's data that is not loaded yet on the pool's loader. CT. */
    void queueDataLoadJobs (const MappingState& state);

    /** Prepares every waiting request now, as the timer does. UI. */
    void prepareRequests();

    /** The request the timer took last; an empty state before the first. UI. */
    const MappingLoadJob& getCurrentJob() const noexcept    { return currentJob; }

    /** The limit for a mapping of this many points, with or without a reversed sound and
        with this largest start offset. */
    static float repitchLimitFor (int numPoints, bool anyReverse, float maxStartOffsetSeconds) noexcept;

    static constexpr int timerRateHz = 30;

private:
    void timerCallback() override;

    PreloadSettings& settings;
    SoundDataPool& pool;
    PreparedCallback onPrepared;
    struct Request
    {
        MappingLoadJob job;
        juce::uint64 sequence = 0;
    };

    moodycamel::ReaderWriterQueue<Request> requestQueue { 64 };
    juce::uint64 overtakenBefore = 0;
    MappingLoadJob currentJob { {}, MappingState ({}, {}), false, false };

    JUCE_DECLARE_NON_COPYABLE (MappingLoader)
};

} // namespace sampler2
