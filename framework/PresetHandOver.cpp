#include "framework/PresetHandOver.h"

#include <algorithm>
#include <thread>

namespace velmora
{
namespace
{
// How often the message thread looks for loads the audio thread has set.
constexpr int finishCheckMilliseconds = 10;
} // namespace

PresetHandOver::PresetHandOver (Finisher finisher)
    : finish (std::move (finisher))
{
}

PresetHandOver::~PresetHandOver()
{
    stopTimer();
    pending.store (nullptr);
}

//==============================================================================
bool PresetHandOver::isAudioRunning() const noexcept
{
    const auto last = lastBlockTicks.load (std::memory_order_acquire);

    if (last == 0)
        return false;

    const auto elapsed = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - last);
    return elapsed * 1000.0 < stallTimeout;
}

void PresetHandOver::post (std::unique_ptr<Load> load)
{
    jassert (load != nullptr);
    load->postedAt = juce::Time::getMillisecondCounter();
    auto* newest = load.get();

    const std::lock_guard<std::mutex> lock (loadsLock);
    loads.push_back (std::move (load));

    // A displaced load was never seen by the audio thread, so it can go at once.
    if (auto* displaced = pending.exchange (newest, std::memory_order_acq_rel))
        loads.erase (std::find_if (loads.begin(), loads.end(), [displaced] (const auto& l) { return l.get() == displaced; }));

    startTimer (finishCheckMilliseconds);
}

void PresetHandOver::processBlock()
{
    lastBlockTicks.store (juce::Time::getHighResolutionTicks(), std::memory_order_release);

    if (auto* load = pending.exchange (nullptr, std::memory_order_acq_rel))
        setValues (*load);
}

void PresetHandOver::setValues (Load& load)
{
    // A parameter locked since the load was prepared keeps its value too.
    for (auto& setting : load.settings)
        if (load.preset.isDAWSaveState || ! setting.parameter->isLocked())
            setting.change = setting.parameter->applyPreparedState (setting.state);

    load.valuesSet.store (true, std::memory_order_release);
}

//==============================================================================
std::unique_ptr<PresetHandOver::Load> PresetHandOver::takeFinishable (bool wait)
{
    const std::lock_guard<std::mutex> lock (loadsLock);

    while (! loads.empty())
    {
        auto* oldest = loads.front().get();

        if (! oldest->valuesSet.load (std::memory_order_acquire))
        {
            // The load still waiting is always the newest one, so it is the only one left here.
            if (pending.load (std::memory_order_acquire) == oldest)
            {
                const auto stalled = juce::Time::getMillisecondCounter() - oldest->postedAt > static_cast<juce::uint32> (stallTimeout);

                if (! wait && ! stalled)
                    return nullptr;

                auto expected = oldest;

                if (pending.compare_exchange_strong (expected, nullptr, std::memory_order_acq_rel))
                {
                    if (wait)
                    {
                        // A load applied at once supersedes it.
                        loads.erase (loads.begin());
                        continue;
                    }

                    // No block came: it is applied here instead.
                    setValues (*oldest);
                }
            }

            if (! wait && ! oldest->valuesSet.load (std::memory_order_acquire))
                return nullptr;

            // Taken by the audio thread, which sets a handful of atomics and is done.
            while (! oldest->valuesSet.load (std::memory_order_acquire))
                std::this_thread::yield();
        }

        auto finishable = std::move (loads.front());
        loads.erase (loads.begin());
        return finishable;
    }

    return nullptr;
}

void PresetHandOver::settle()
{
    while (auto load = takeFinishable (true))
        finish (*load);
}

void PresetHandOver::timerCallback()
{
    while (auto load = takeFinishable (false))
        finish (*load);

    const std::lock_guard<std::mutex> lock (loadsLock);

    if (loads.empty())
        stopTimer();
}

} // namespace velmora
