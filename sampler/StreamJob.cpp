#include "sampler/StreamJob.h"

#include "sampler/SoundData.h"
#include "sampler/StreamJobWorker.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sampler2
{
namespace
{
    constexpr auto noSerial = std::numeric_limits<std::uint64_t>::max();
}

//==============================================================================
bool StreamJob::PointQueue::push (const SoundPoint& point, std::uint64_t generation) noexcept
{
    const auto t = tail.load (std::memory_order_relaxed);

    if (t - head.load (std::memory_order_acquire) >= pointQueueCapacity)
        return false;

    // The consumer moved this slot's point out, so the assignment releases nothing.
    auto& slot = slots[t % pointQueueCapacity];
    slot.point = point;
    slot.generation = generation;
    tail.store (t + 1, std::memory_order_release);
    return true;
}

bool StreamJob::PointQueue::pop (PointRequest& request) noexcept
{
    const auto h = head.load (std::memory_order_relaxed);

    if (h == tail.load (std::memory_order_acquire))
        return false;

    request = std::move (slots[h % pointQueueCapacity]);
    head.store (h + 1, std::memory_order_release);
    return true;
}

//==============================================================================
StreamJob::StreamJob (StreamJobWorker& owner, bool preparesEveryBlock)
    : preparesBlocks (preparesEveryBlock), worker (owner)
{
    needed.reserve (16);
    oldestPublishedSerial = noSerial;
    workerSlot = &worker.addJob (this);
}

StreamJob::~StreamJob()
{
    worker.removeJob (*workerSlot);
}

//==============================================================================
void StreamJob::setPoint (const SoundPoint& point, double startPosition)
{
    dropAudioMap();
    ++generation;
    audioData = point.soundData.get();
    travelled = requestedTravel = 0.0;

    // The position goes first: a planner that takes the point sees this position or a newer one.
    position.store (startPosition, std::memory_order_release);
    sharedTravel.store (0.0, std::memory_order_release);
    inLoop.store (false, std::memory_order_release);

    // A full queue means the planner has not run for many starts: this note then streams
    // nothing past its preload, and never another point's data.
    pointQueue.push (point, generation);
    active = true;
    markMayNeedWork();

    if (streaming.load())
        return;

    // The preload carries the first blocks while the worker reads what follows, as far as it
    // reaches in the playing direction. A loop may jump out of it: such a sound plans at once.
    const auto& info = point.getSoundInfo();
    preloadTravel = -1.0;

    if (audioData != nullptr && audioData->isLoaded() && ! (info.loopMode == 1 && info.loopEndSample > info.loopStartSample))
        preloadTravel = info.reverse ? startPosition - audioData->getPreloadStart() : audioData->getPreloadEnd() - startPosition;

    coveredTravel = preloadTravel;

    if (coveredTravel < 0.0 || (! preparesBlocks && coveredTravel < getNextBlockReach()))
        planHere();
    else
        requestReadAhead();
}

void StreamJob::reset()
{
    dropAudioMap();
    ++generation;
    audioData = nullptr;
    resetGeneration.store (generation, std::memory_order_release);
    active = false;

    // Offline the worker releases the ranges: the audio thread frees nothing here either.
    if (! streaming.load())
        requestReadAhead();
}

void StreamJob::update (double newPosition, int samples, bool isInLoop, double speed)
{
    position.store (newPosition, std::memory_order_release);
    inLoop.store (isInLoop, std::memory_order_release);

    if (streaming.load())
        return;

    // After the position: a planner that reads this travel sees this position or a newer one,
    // so a plan never claims to reach further than it does.
    travelled += std::max (samples, 0) * std::clamp (speed, 0.0, PlaybackLimits::maxPlaybackRatio);
    sharedTravel.store (travelled, std::memory_order_release);

    if (! preparesBlocks && travelled + getNextBlockReach() > coveredTravel)
        planHere();
    else if (travelled >= requestedTravel + size.load() * 0.25)
        requestReadAhead();
}

void StreamJob::prepareBlock (int samples, double speed)
{
    preparesBlocks = true;

    if (streaming.load())
    {
        streamSpeed.store (static_cast<float> (std::clamp (2.0 * speed, 1.0, PlaybackLimits::maxPlaybackRatio)),
                           std::memory_order_relaxed);
        takeUpdates();
        return;
    }

    if (! active)
        return;

    // Plans reach for twice this speed: a bend up stays within them, and the ranges a faster
    // speed would need are not read for a note that never gets there (stolen notes are many).
    planSpeed.store (std::clamp (2.0 * speed, 1.0, PlaybackLimits::maxPlaybackRatio), std::memory_order_relaxed);

    const auto reach = std::ceil (std::max (samples, 0) * std::clamp (speed, 0.0, PlaybackLimits::maxPlaybackRatio))
                       + PlaybackLimits::readGuardSamples;

    if (travelled + reach > coveredTravel)
        planHere();
}

void StreamJob::planHere()
{
    requestedTravel = travelled;
    plan (true);
    takeUpdates();
}

void StreamJob::requestReadAhead() noexcept
{
    requestedTravel = travelled;
    workerSlot->readAheadAsked.store (true, std::memory_order_release);

    if (! readAheadWanted.exchange (true))
        worker.wake();
}

double StreamJob::getNextBlockReach() const noexcept
{
    return std::ceil (maxBlockSize.load() * PlaybackLimits::maxPlaybackRatio) + PlaybackLimits::readGuardSamples;
}

void StreamJob::takeUpdates() noexcept
{
    // Maps from this serial on stay alive until this thread moves past them (see dropAudioMap).
    const auto serial = latestSerial.load (std::memory_order_acquire);

    if (serial == lastSeenSerial || serial < audioSerial.load (std::memory_order_relaxed))
        return;

    const auto* map = latestMap.load (std::memory_order_acquire);

    if (map == nullptr)
        return;

    lastSeenSerial = map->getSerial();

    if (map->getGeneration() != generation)
    {
        if (audioMap == nullptr)
            audioSerial.store (lastSeenSerial, std::memory_order_release);

        return;
    }

    audioMap = map;
    cachedRange = -1;
    cachedSpan = {};
    audioSerial.store (lastSeenSerial, std::memory_order_release);

    // The plan lasts until the player has travelled as far as its reach. Only this map's: an
    // earlier one may have reached further, for a faster speed, with ranges this one dropped.
    coveredTravel = std::max (preloadTravel, map->getPlannedTravel() + map->getReach());
}

void StreamJob::dropAudioMap() noexcept
{
    audioMap = nullptr;
    cachedRange = -1;
    cachedSpan = {};

    // Holding no map, this thread reads only maps published from now on: the planner may
    // release every earlier one, the newest included.
    const auto next = latestSerial.load (std::memory_order_acquire) + 1;

    if (next > audioSerial.load (std::memory_order_relaxed))
        audioSerial.store (next, std::memory_order_release);
}

//==============================================================================
const PreparedRange* StreamJob::findRange (int sourcePosition) noexcept
{
    if (audioMap == nullptr)
        return nullptr;

    const auto index = audioMap->find (sourcePosition, cachedRange);

    if (index < 0)
        return nullptr;

    cachedRange = index;
    return &audioMap->getRange (index);
}

const StreamJob::Span* StreamJob::findSpan (int sourcePosition) noexcept
{
    if (cachedSpan.contains (sourcePosition, 1))
        return &cachedSpan;

    const auto* range = findRange (sourcePosition);

    if (range == nullptr)
        return nullptr;

    const auto& buffer = range->getBuffer();
    cachedSpan.start = range->getStart();
    cachedSpan.end = range->getStart() + std::min (range->getLength(), buffer.getNumSamples());
    cachedSpan.numChannels = std::min (buffer.getNumChannels(), Span::maxChannels);

    for (int ch = 0; ch < cachedSpan.numChannels; ++ch)
        cachedSpan.channels[static_cast<size_t> (ch)] = buffer.getReadPointer (ch);

    return &cachedSpan;
}

bool StreamJob::read (juce::AudioBuffer<float>& destination, int destStart, int sourceStart, int numSamples) noexcept
{
    if (numSamples <= 0)
        return true;

    if (audioData == nullptr || destStart < 0 || destStart + numSamples > destination.getNumSamples())
        return false;

    const auto preloadUsable = audioData->isLoaded();
    const auto preloadStart = audioData->getPreloadStart();
    const auto preloadEnd = audioData->getPreloadEnd();
    auto sourcePosition = sourceStart;

    for (int done = 0; done < numSamples;)
    {
        const juce::AudioBuffer<float>* source = nullptr;
        int offset = 0, available = 0;

        if (preloadUsable && sourcePosition >= preloadStart && sourcePosition < preloadEnd)
        {
            source = &audioData->getPreloadBuffer();
            offset = sourcePosition - preloadStart;
            available = preloadEnd - sourcePosition;
        }
        else if (const auto* range = findRange (sourcePosition))
        {
            source = &range->getBuffer();
            offset = sourcePosition - range->getStart();
            available = range->getEnd() - sourcePosition;
        }
        else
        {
            return false;
        }

        const auto n = std::min (available, numSamples - done);
        const auto channels = std::min (destination.getNumChannels(), source->getNumChannels());

        if (channels == 0 || offset + n > source->getNumSamples())
            return false;

        for (int ch = 0; ch < channels; ++ch)
            destination.copyFrom (ch, destStart + done, *source, ch, offset, n);

        sourcePosition += n;
        done += n;
    }

    return true;
}

//==============================================================================
void StreamJob::setStreamingEnabled (bool shouldStream)
{
    if (streaming.exchange (shouldStream) == shouldStream)
        return;

    // Offline from here: travel counts from now, and a plan now gives this block its data.
    if (! shouldStream)
    {
        coveredTravel = requestedTravel = preloadTravel = travelled;
        planHere();
    }
}

void StreamJob::setSize (int samplesPerRange) noexcept
{
    size = std::max (samplesPerRange, 4 * PlaybackLimits::readGuardSamples);
}

void StreamJob::setMaxBlockSize (int samples) noexcept
{
    maxBlockSize = std::clamp (samples, 1, PlaybackLimits::maxBlockSize);
}

void StreamJob::setOutputRate (double samplesPerSecond) noexcept
{
    outputRate = samplesPerSecond > 0.0 ? samplesPerSecond : 48000.0;
}

int StreamJob::getAheadSamples() const noexcept
{
    const auto rangeSize = size.load();

    // In real time the player moves on while the worker waits for its next pass and while a
    // block renders: a plan reaches past the range by both, or large blocks and fast notes
    // outrun it.
    if (streaming.load())
    {
        const auto waitSamples = outputRate.load() * StreamJobWorker::pollIntervalMs / 1000.0;
        return rangeSize + static_cast<int> (std::ceil ((maxBlockSize.load() + waitSamples) * streamSpeed.load (std::memory_order_relaxed)))
               + PlaybackLimits::readGuardSamples;
    }

    return rangeSize + static_cast<int> (std::ceil (maxBlockSize.load() * planSpeed.load (std::memory_order_relaxed)))
           + PlaybackLimits::readGuardSamples;
}

//==============================================================================
bool StreamJob::needsWork() const noexcept
{
    return active.load()
           || plannerHasPoint.load()
           || oldestPublishedSerial.load() < audioSerial.load (std::memory_order_acquire);
}

void StreamJob::plan (bool force)
{
    const std::lock_guard<std::mutex> guard (planLock);

    releaseRetiredMaps();

    // New points and resets come before the movement check: a new point always plans.
    const auto pointChanged = takeNewestPoint();

    if (plannerPoint.has_value() && resetGeneration.load (std::memory_order_acquire) > plannerPoint->generation)
    {
        dropPlannerPoint();
        return;
    }

    if (! plannerPoint.has_value() || plannerPoint->point.soundData == nullptr)
        return;

    // The travel first: the position read after it is as new or newer (see update).
    const auto travelAtPlan = sharedTravel.load (std::memory_order_acquire);
    const auto x = position.load (std::memory_order_acquire);

    if (! std::isfinite (x))
        return;

    if (! force && ! pointChanged && hasPlanned && std::abs (lastPlannedPosition - x) < size.load() * 0.25)
        return;

    lastPlannedPosition = x;
    hasPlanned = true;

    const auto& data = *plannerPoint->point.soundData;
    const auto info = data.getSoundInfo();

    if (! info.has_value())
        return;

    placePreloadPlaceholder (data);
    const auto ahead = getAheadSamples();
    walk (*info, x, ahead);

    for (auto it = ranges.begin(); it != ranges.end();)
    {
        if (it->second != placeholder && needed.count (it->second.get()) == 0)
            it = ranges.erase (it);
        else
            ++it;
    }

    publish (travelAtPlan, ahead);
    releaseRetiredMaps();
}

bool StreamJob::takeNewestPoint()
{
    auto changed = false;
    PointRequest request;

    while (pointQueue.pop (request))
    {
        if (plannerPoint.has_value() && request.generation <= plannerPoint->generation)
            continue;

        // Ranges read for another sound must never serve this one.
        if (! plannerPoint.has_value() || plannerPoint->point.soundData != request.point.soundData)
        {
            ranges.clear();
            placeholder.reset();
            longestRange = 0;
        }

        plannerPoint = std::move (request);
        hasPlanned = false;
        changed = true;
    }

    plannerHasPoint = plannerPoint.has_value();
    return changed;
}

void StreamJob::dropPlannerPoint()
{
    ranges.clear();
    placeholder.reset();
    longestRange = 0;
    plannerPoint.reset();
    plannerHasPoint = false;
    hasPlanned = false;
    releaseRetiredMaps();
}

void StreamJob::placePreloadPlaceholder (const SoundData& data)
{
    const auto preloadStart = data.getPreloadStart();
    const auto preloadEnd = data.getPreloadEnd();

    if (placeholder != nullptr && (placeholder->getStart() != preloadStart || placeholder->getEnd() != preloadEnd))
    {
        for (auto [it, end] = ranges.equal_range (placeholder->getStart()); it != end; ++it)
        {
            if (it->second == placeholder)
            {
                ranges.erase (it);
                break;
            }
        }

        placeholder.reset();
    }

    // Never read: players take these positions from the preload. It makes streamed ranges
    // begin where the preload ends.
    if (placeholder == nullptr)
    {
        placeholder = std::make_shared<PreparedRange> (plannerPoint->point.soundData, preloadStart,
                                                       preloadEnd - preloadStart, true);
        ranges.emplace (preloadStart, placeholder);
        longestRange = std::max (longestRange, placeholder->getLength());
    }
}

void StreamJob::walk (const SoundInfo& info, double x, int ahead)
{
    needed.clear();

    const auto reverse = info.reverse;
    const juce::int64 sourceStart = info.sourceStartSample;
    const juce::int64 sourceEnd = info.sourceEndSample;
    const juce::int64 loopStart = info.loopStartSample;
    const juce::int64 loopEnd = info.loopEndSample;
    const juce::int64 crossfade = info.loopCrossfadeSamples;
    const auto loopLength = loopEnd - loopStart - crossfade;
    const auto looping = info.loopMode == 1 && loopLength >= SoundInfo::minimumLoopJump;
    const auto fadeStart = loopEnd - crossfade;

    const auto isInLoopBody = [&] (juce::int64 a)
    {
        return reverse ? (a >= loopStart && a < fadeStart) : (a > loopStart + crossfade && a < loopEnd);
    };

    // The window starts a few samples behind the position: an interpolating read reaches back.
    const auto px = static_cast<juce::int64> (std::floor (x));
    const juce::int64 guard = PlaybackLimits::readGuardSamples;
    auto a = reverse ? std::min (px + guard, sourceEnd - 1) : std::max (px - guard, sourceStart);
    const auto target = reverse ? a - (px - ahead) : px + ahead - a;
    auto walkInLoop = looping && (inLoop.load (std::memory_order_acquire) || isInLoopBody (a));

    // A loop path is walked to its full length: it may wrap before the straight window's end.
    // One whole turn visits every range a loop needs; a second wrap ends the walk.
    int wraps = 0;

    for (juce::int64 walked = 0; walked < target && a >= sourceStart && a < sourceEnd && wraps < 2;)
    {
        auto* range = findOrCreateRange (static_cast<int> (a), info);

        if (range == nullptr)
            break;

        needed.insert (range);
        auto gap = reverse ? a - range->getStart() : range->getEnd() - a;

        if (looping && walkInLoop)
        {
            gap = std::min (gap, reverse ? a - loopStart - crossfade : (a < fadeStart ? fadeStart - a : loopEnd - a));

            if (a >= fadeStart && a < loopEnd)
            {
                // The cross-fade mixes in the material at the loop's start.
                const auto partner = a + loopStart - fadeStart;

                if (auto* partnerRange = findOrCreateRange (static_cast<int> (partner), info))
                {
                    needed.insert (partnerRange);
                    gap = std::min (gap, reverse ? partner - partnerRange->getStart() : partnerRange->getEnd() - partner);
                }
            }
        }
        else if (looping)
        {
            // Stop just inside the loop body, so the wrap starts where the player's does.
            if (! reverse && a <= loopStart + crossfade)
                gap = std::min (gap, loopStart + crossfade + 1 - a);
            else if (reverse && a >= fadeStart)
                gap = std::min (gap, a - fadeStart + 1);
        }

        const auto step = gap >= 2 ? gap : juce::int64 { 1 };
        walked += step;
        a += reverse ? -step : step;

        if (looping && walkInLoop)
        {
            if (! reverse && a >= loopEnd)
            {
                a -= loopLength;
                ++wraps;
            }
            else if (reverse && a < loopStart + crossfade)
            {
                a += loopLength;
                ++wraps;
            }
        }

        walkInLoop = walkInLoop || (looping && isInLoopBody (a));
    }
}

PreparedRange* StreamJob::findOrCreateRange (int sourcePosition, const SoundInfo& info)
{
    for (auto it = ranges.upper_bound (sourcePosition); it != ranges.begin();)
    {
        --it;

        if (it->second->contains (sourcePosition))
            return it->second.get();

        if (it->first < sourcePosition - longestRange)
            break;
    }

    const auto [start, end] = rangeBounds (sourcePosition, info);

    if (sourcePosition < start || sourcePosition >= end)
        return nullptr;

    const auto& data = plannerPoint->point.soundData;
    auto range = data != nullptr ? data->findSharedRange (start, end) : nullptr;

    if (range == nullptr)
    {
        range = std::make_shared<PreparedRange> (data, start, end - start);

        // A failed read leaves silence, which plays as such; only samples the file gave are shared.
        if (range->load() && data != nullptr)
            data->shareRange (range);
    }

    longestRange = std::max (longestRange, range->getLength());
    return ranges.emplace (start, std::move (range))->second.get();
}

std::pair<int, int> StreamJob::rangeBounds (int a, const SoundInfo& info) const
{
    const juce::int64 rangeSize = size.load();
    juce::int64 start = 0, end = 0;

    if (info.reverse)
    {
        // The end of the range below, so a new range does not overlap it.
        const auto above = ranges.upper_bound (a);
        const auto below = above == ranges.begin() ? juce::int64 { a } - rangeSize
                                                   : juce::int64 { std::prev (above)->second->getEnd() };
        start = std::max (below, a - rangeSize);
        end = std::max (start, juce::int64 { a } + 5);
    }
    else
    {
        const auto above = ranges.upper_bound (a);
        const auto next = above == ranges.end() ? juce::int64 { a } + rangeSize : juce::int64 { above->first };
        start = juce::int64 { a } - 2;
        end = std::max (start, std::min (juce::int64 { a } + rangeSize, next) + 1);
    }

    end = std::min (end, juce::int64 { info.sourceEndSample });
    start = std::min (start, end);
    start = std::max (start, juce::int64 { info.sourceStartSample });
    end = std::max (end, start);
    return { static_cast<int> (start), static_cast<int> (end) };
}

void StreamJob::publish (double travelAtPlan, int reach)
{
    std::vector<RangeMap::RangePointer> list;
    list.reserve (ranges.size());

    for (const auto& entry : ranges)
        list.push_back (entry.second);

    auto map = std::make_shared<const RangeMap> (std::move (list), plannerPoint->generation, ++nextSerial, travelAtPlan, reach);

    // The pointer first, then its serial: a reader that sees the serial sees this map or a newer one.
    latestMap.store (map.get(), std::memory_order_release);
    latestSerial.store (map->getSerial(), std::memory_order_release);
    publishedMaps.push_back (std::move (map));
    oldestPublishedSerial = publishedMaps.front()->getSerial();
}

void StreamJob::releaseRetiredMaps()
{
    const auto lowestInUse = audioSerial.load (std::memory_order_acquire);

    while (! publishedMaps.empty() && publishedMaps.front()->getSerial() < lowestInUse)
    {
        if (latestMap.load (std::memory_order_relaxed) == publishedMaps.front().get())
            latestMap.store (nullptr, std::memory_order_release);

        publishedMaps.pop_front();
    }

    oldestPublishedSerial = publishedMaps.empty() ? noSerial : publishedMaps.front()->getSerial();
}

} // namespace sampler2
