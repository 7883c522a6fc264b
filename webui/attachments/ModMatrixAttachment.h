#pragma once

#include "framework/ModMatrix.h"
#include "webui/UIAttachment.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <limits>
#include <utility>
#include <vector>

namespace velmora
{
//==============================================================================
/**
    The page's side of the modulation matrix: it edits connections, reads the connection list
    and every source's and target's values, and hears "window.ui.modMatrixUpdated" after a
    change.

    The page reads snapshots, not the live matrix, and they follow the audio thread: they are
    taken on the message thread by a 30 Hz tick when a block ran since the last tick, so before
    the first block (and while no audio runs) the page sees no connections and no values. The
    audio hook only flips atomic flags; the copies, their allocations and the matrix's edit lock
    all stay on the message thread.
*/
class ModMatrixAttachment : public UIAttachment,
                            public ModMatrix::Listener,
                            private juce::Timer
{
public:
    /** The matrix (not owned) must outlive the attachment. Starts listening and the 30 Hz tick. UI. */
    ModMatrixAttachment (UIConnection* connection, ModMatrix& matrix);
    ~ModMatrixAttachment() override;

    void addBindings() override;

    /** Notes that a block ran, and whether the matrix changed before it. RT: two atomic
        exchanges and a store, nothing else. */
    void processCallback() override;

    /** What the timer does: when a block ran since the last tick, takes new snapshots; when
        that block followed a change, sends the connection list to the page. UI. */
    void deliverUpdates();

    //==============================================================================
    /** Marks the connections as changed; the next block passes it on. Any thread. */
    void connectionsChanged() override;

    /** Sends "window.ui.onRecentVoiceUpdated" with the voice: at once on the message thread,
        else at the next tick (only the newest voice of a burst). Any thread; RT-safe. */
    void recentVoiceUpdated (int voice) override;

    static constexpr int timerRateHz = 30;

private:
    //==============================================================================
    struct ValuesSnapshot
    {
        float global = 0.0f;
        std::vector<std::pair<int, float>> voices;   // the active ones, ascending
    };

    // The matrix's maps are fixed once the processor is built, so their records can be pointed at.
    struct SourceSnapshot
    {
        const std::string* id;
        const ModMatrix::SourceState* source;
        ValuesSnapshot values;
    };

    struct TargetSnapshot
    {
        const std::string* id;
        const ModMatrix::TargetState* target;
        ValuesSnapshot values;
    };

    void timerCallback() override;
    void takeSnapshots();
    Value makeSourceValues() const;
    Value makeTargetValues() const;
    static ValuesSnapshot readValues (const ModMatrix::Values& values);
    static Value toValue (const ValuesSnapshot& values);

    //==============================================================================
    static constexpr int noVoice = std::numeric_limits<int>::min();

    ModMatrix& matrix;

    std::vector<ModMatrixEntry> connections;
    std::vector<SourceSnapshot> sources;
    std::vector<TargetSnapshot> targets;

    std::atomic<bool> changed { false };          // set by the matrix's listener, taken by the audio hook
    std::atomic<bool> pending { false };          // set by the audio hook, taken by the tick
    std::atomic<bool> blockProcessed { false };   // set by the audio hook, taken by the tick
    std::atomic<int> recentVoice { noVoice };     // a voice reported off the message thread

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModMatrixAttachment)
};

} // namespace velmora
