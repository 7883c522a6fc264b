/*
 * Turns load requests into states the engine can play. Synchronous jobs are prepared inside load
 * and returned; the others wait in a queue that the timer drains through prepareRequests, which
 * reports each one through the callback. Both paths meet in prepareState, which sets the repitch
 * limit, links points to the pool's data and makes the sound IDs unique, in that order. Sequence
 * numbers let a synchronous load cancel the requests queued before it.
 */
#include "sampler/MappingLoader.h"

#include "sampler/SoundData.h"
#include "sampler/SoundDataPool.h"

#include <set>

namespace sampler2
{
MappingLoader::MappingLoader (PreloadSettings& preloadSettings, SoundDataPool& dataPool, PreparedCallback callback)
    : settings (preloadSettings), pool (dataPool), onPrepared (std::move (callback))
{
    startTimerHz (timerRateHz);
}

MappingLoader::~MappingLoader()
{
    stopTimer();
}

//==============================================================================
std::optional<MappingLoadJob> MappingLoader::load (MappingLoadJob job, juce::uint64 sequence)
{
    if (! job.loadSynchronously)
    {
        requestQueue.enqueue ({ std::move (job), sequence });
        return std::nullopt;
    }

    // Raises the mark before preparing, so prepareRequests drops the older requests still in the
    // queue.
    overtake (sequence);

    auto prepared = job;
    prepared.state = prepareState (job, true);
    return prepared;
}

float MappingLoader::repitchLimitFor (int numPoints, bool anyReverse, float maxStartOffsetSeconds) noexcept
{
    // Many reversed sounds have wide start windows; a smaller limit keeps their preloads affordable.
    if (numPoints > 170 && anyReverse)
        return maxStartOffsetSeconds > 3.0f ? 8.0f : 14.0f;

    if (numPoints > 50 && anyReverse)
        return 14.0f;

    return 36.0f;
}

MappingState MappingLoader::prepareState (const MappingLoadJob& job, bool queueLoads)
{
    // Must come before the points are linked below, or they would be linked to data from before
    // the reload.
    if (job.forceReload)
        pool.clear();

    if (queueLoads)
    {
        // Decided before anything is linked: a preload computed now must already use the new limit.
        int count = 0;
        bool anyReverse = false;
        float maxStartOffset = 0.0f;

        visitSoundPoints (job.state, [&] (const SoundPoint& point)
        {
            ++count;
            anyReverse = anyReverse || point.getSoundInfo().reverse;
            maxStartOffset = std::max (maxStartOffset, point.getSoundInfo().startOffsetTimeSeconds);
        });

        settings.maxRepitch.exchange (repitchLimitFor (count, anyReverse, maxStartOffset));
    }

    std::set<int> usedIDs;
    int maxID = 0;

    auto state = transformSoundPoints (job.state, [&] (SoundPoint point)
    {
        point.soundData = pool.getSoundData (point, job.forceReload, queueLoads);
        auto result = point.withValidRanges();

        // Points that share data load it once.
        if (job.loadSynchronously && result.soundData != nullptr && ! result.soundData->isLoaded())
            result.soundData->load();

        // A repeated ID becomes one more than the highest so far, which cannot be taken yet: 5, 5,
        // 6 become 5, 6, 7.
        if (usedIDs.count (result.soundID) > 0)
            result.soundID = maxID + 1;

        usedIDs.insert (result.soundID);
        maxID = std::max (maxID, result.soundID);
        return result;
    });

    state.nextSoundID = maxID + 1;

    // After a synchronous job only data that still reports itself as not loaded is queued here.
    if (queueLoads)
        queueDataLoadJobs (state);

    return state;
}

void MappingLoader::queueDataLoadJobs (const MappingState& state)
{
    visitSoundPoints (state, [this] (const SoundPoint& point)
    {
        if (point.soundData != nullptr && ! point.soundData->isLoaded())
            pool.getLoader().push (point.soundData);
    });
}

//==============================================================================
void MappingLoader::prepareRequests()
{
    Request queued { { {}, MappingState ({}, {}), false, false }, 0 };

    while (requestQueue.try_dequeue (queued))
    {
        // Not even prepared: a forced reload would clear the pool the newer state loads into.
        if (queued.sequence < overtakenBefore)
        {
            // A dropped request is reported too, so the owner can count it as finished.
            if (onPrepared)
                onPrepared (std::nullopt, queued.sequence);

            continue;
        }

        auto& request = queued.job;
        // Copied before preparation, so getCurrentJob shows the state as it was requested, without
        // the links made here.
        currentJob = request;

        MappingLoadJob fresh { request.name, request.state, request.forceReload, false };
        request.state = prepareState (fresh, true);

        if (onPrepared)
            onPrepared (std::move (request), queued.sequence);
    }
}

void MappingLoader::timerCallback()
{
    prepareRequests();
}

} // namespace sampler2
