#pragma once

#include "framework/Parameter.h"
#include "framework/Preset.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora
{
//==============================================================================
/**
    Carries deferred preset loads to the audio thread and back.

    A load is prepared on the message thread: the preset is kept there, and its parameter states
    become plain values. The audio thread takes the newest load with one atomic exchange at the
    start of a block and sets those values; it never allocates, frees, locks or calls anything
    but the parameters' sync listeners. The message thread then finishes the load (modulation,
    page data, listeners, the host's notifications) from a timer that runs while loads are out.

    A load the audio thread has not taken after stallTimeout (the audio stopped) is taken back
    and applied on the message thread, so no load waits for a block that never comes.
*/
class PresetHandOver : private juce::Timer
{
public:
    //==============================================================================
    /** One parameter's part of a load. */
    struct Setting
    {
        Parameter* parameter = nullptr;
        Parameter::PreparedState state;
        Parameter::PreparedChange change;   // written when the values are set
    };

    /** A prepared load. */
    struct Load
    {
        Preset preset;
        std::vector<Setting> settings;

        /** Set once the values are in place: from then on the load belongs to the message thread again. */
        std::atomic<bool> valuesSet { false };
        juce::uint32 postedAt = 0;
    };

    /** Finishes a load whose values are set. Called on the message thread, oldest load first. */
    using Finisher = std::function<void (Load&)>;

    //==============================================================================
    /** A block that ran longer ago than this means the audio is not running. */
    static constexpr int stallTimeout = 500;

    explicit PresetHandOver (Finisher finisher);

    /** Drops every load; the audio thread must not be running. */
    ~PresetHandOver() override;

    //==============================================================================
    /** True when a block started within the last stallTimeout milliseconds. Any thread. */
    bool isAudioRunning() const noexcept;

    /** Hands a load to the audio thread. A load it has not taken yet is dropped: only the
        newest survives. UI. */
    void post (std::unique_ptr<Load> load);

    /** Notes that a block runs, takes the newest load, if any, and sets its values. RT. */
    void processBlock();

    /** Before a load applied at once: finishes every load whose values were set, waiting for one
        the audio thread is setting now, and drops the one it has not taken. UI. */
    void settle();

    /** Sets a load's values on the calling thread, as the audio thread does. */
    static void setValues (Load& load);

private:
    //==============================================================================
    /** The oldest load, once it can be finished; nothing when none can be yet. With a wait,
        a load being set is waited for and an untaken one dropped. */
    std::unique_ptr<Load> takeFinishable (bool wait);
    void timerCallback() override;

    //==============================================================================
    const Finisher finish;
    std::atomic<Load*> pending { nullptr };
    std::atomic<juce::int64> lastBlockTicks { 0 };

    std::mutex loadsLock;                      // the message thread's side only
    std::vector<std::unique_ptr<Load>> loads;  // every load not finished yet, oldest first

    JUCE_DECLARE_NON_COPYABLE (PresetHandOver)
};

} // namespace velmora
