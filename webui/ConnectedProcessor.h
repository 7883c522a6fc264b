#pragma once

#include "framework/Processor.h"
#include "webui/UIAttachment.h"
#include "webui/UIConnection.h"
#include "webui/UIDataEntry.h"
#include "webui/attachments/ModMatrixAttachment.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora
{
//==============================================================================
/**
    A processor with a page connection: it owns the connection, the attachments' registration
    and the page's data (the UI-data map), and calls every attachment's audio hook after each
    block.

    The map is read and written whole under a lock by every thread but the audio thread. A
    preset applied on the audio thread hands its map to the message thread instead, which
    installs it within a tick of its 30 Hz timer.
*/
class ConnectedProcessor : public Processor,
                           private juce::Timer
{
public:
    /** Takes the connection, then loads the parameters (see Processor). */
    ConnectedProcessor (std::unique_ptr<UIConnection> connection, juce::String parameterYaml,
                        ParameterLoader& loader, BusesProperties buses);

    /** The attachments must be gone by now; the connection goes last. */
    ~ConnectedProcessor() override;

    //==============================================================================
    /** The framework's block, then every attachment's processCallback() in registration order. RT. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using Processor::processBlock;

    //==============================================================================
    /** Calls the attachment's init(), then its addBindings(), then lists it. The caller keeps
        ownership and keeps it alive until this processor is destroyed. Construction time only. */
    void addUIAttachment (UIAttachment* attachment);

    /** The attachments in the order they were registered. */
    const std::vector<UIAttachment*>& getUIAttachments() const noexcept    { return attachments; }

    UIConnection& getConnection() const noexcept                          { return *connection; }

    //==============================================================================
    /** A copy of the whole map. Any thread except RT. */
    UIDataMap getUIData() const;

    /** One entry, or nothing. Any thread except RT. */
    std::optional<UIDataEntry> getUIDataEntry (const std::string& key) const;

    /** Adds or replaces one entry. Any thread except RT. */
    void setUIDataEntry (const std::string& key, UIDataEntry entry);

protected:
    /** Replaces the map with a new one (or keeps it, when there is none), then sends
        "window.ui.processorValueUpdated" (key, value) for every entry in key order. On the audio
        thread both happen later, on the message thread. Any thread. */
    void applyUIData (std::optional<UIDataMap> newMap);

private:
    //==============================================================================
    struct PendingUIData
    {
        std::optional<UIDataMap> map;
    };

    void installUIData (std::optional<UIDataMap> newMap);
    bool isAudioThread() const noexcept;
    void takePendingUIData();
    void timerCallback() override;

    //==============================================================================
    std::unique_ptr<UIConnection> connection;

    mutable std::mutex uiDataLock;
    UIDataMap uiData;

    ModMatrixAttachment modMatrixAttachment;

    std::vector<UIAttachment*> attachments;

    std::atomic<juce::Thread::ThreadID> audioThread { nullptr };
    std::atomic<PendingUIData*> pendingUIData { nullptr };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConnectedProcessor)
};

} // namespace velmora
