#include "webui/ConnectedProcessor.h"

namespace velmora
{
namespace
{
// How often the message thread looks for page data that a preset left on the audio thread.
constexpr int pendingUIDataCheckHz = 30;
} // namespace

ConnectedProcessor::ConnectedProcessor (std::unique_ptr<UIConnection> connectionToUse, juce::String parameterYaml,
                                        ParameterLoader& loader, BusesProperties buses)
    : Processor (std::move (parameterYaml), loader, std::move (buses)),
      connection (std::move (connectionToUse)),
      modMatrixAttachment (connection.get(), getModMatrix())
{
    jassert (connection != nullptr);

    addUIAttachment (&modMatrixAttachment);
    startTimerHz (pendingUIDataCheckHz);
}

ConnectedProcessor::~ConnectedProcessor()
{
    stopTimer();
    delete pendingUIData.exchange (nullptr);
}

//==============================================================================
void ConnectedProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // A preset deferred to this block is applied inside the framework's block; it needs to know
    // that it runs on the audio thread.
    audioThread.store (juce::Thread::getCurrentThreadId(), std::memory_order_relaxed);

    Processor::processBlock (buffer, midi);

    for (auto* attachment : attachments)
        attachment->processCallback();
}

void ConnectedProcessor::addUIAttachment (UIAttachment* attachment)
{
    jassert (attachment != nullptr);

    attachment->init();
    attachment->addBindings();
    attachments.push_back (attachment);
}

//==============================================================================
UIDataMap ConnectedProcessor::getUIData() const
{
    // A map handed over by the audio thread and not yet installed is the newest one.
    if (juce::MessageManager::existsAndIsCurrentThread())
        const_cast<ConnectedProcessor*> (this)->takePendingUIData();

    const std::lock_guard<std::mutex> lock (uiDataLock);
    return uiData;
}

std::optional<UIDataEntry> ConnectedProcessor::getUIDataEntry (const std::string& key) const
{
    const std::lock_guard<std::mutex> lock (uiDataLock);
    const auto found = uiData.find (key);

    if (found == uiData.end())
        return std::nullopt;

    return found->second;
}

void ConnectedProcessor::setUIDataEntry (const std::string& key, UIDataEntry entry)
{
    // The entry is written into the newest map, never into one a late hand-over then replaces.
    if (juce::MessageManager::existsAndIsCurrentThread())
        takePendingUIData();

    const std::lock_guard<std::mutex> lock (uiDataLock);
    uiData[key] = std::move (entry);
}

//==============================================================================
bool ConnectedProcessor::isAudioThread() const noexcept
{
    // A host that renders on the message thread is not real-time there; the map is then
    // replaced directly, as for any other caller on that thread.
    return juce::Thread::getCurrentThreadId() == audioThread.load (std::memory_order_relaxed)
            && ! juce::MessageManager::existsAndIsCurrentThread();
}

void ConnectedProcessor::applyUIData (std::optional<UIDataMap> newMap)
{
    if (! isAudioThread())
    {
        // Installed directly, this map is newer than any hand-over still waiting: that one is dropped.
        delete pendingUIData.exchange (nullptr, std::memory_order_acq_rel);
        installUIData (std::move (newMap));
        return;
    }

    // The audio thread never takes the map's lock. It only gets here inside a deferred preset
    // load, which allocates anyway; the newest hand-over replaces one not yet taken.
    delete pendingUIData.exchange (new PendingUIData { std::move (newMap) }, std::memory_order_acq_rel);
}

void ConnectedProcessor::installUIData (std::optional<UIDataMap> newMap)
{
    UIDataMap current;

    {
        const std::lock_guard<std::mutex> lock (uiDataLock);

        if (newMap.has_value())
            uiData.swap (*newMap);

        current = uiData;
    }

    for (const auto& [key, entry] : current)
        connection->eventCallback ("window.ui.processorValueUpdated", { Value (key), Value (entry.value) });
}

void ConnectedProcessor::takePendingUIData()
{
    if (std::unique_ptr<PendingUIData> pending { pendingUIData.exchange (nullptr, std::memory_order_acq_rel) })
        installUIData (std::move (pending->map));
}

void ConnectedProcessor::timerCallback()
{
    takePendingUIData();
}

} // namespace velmora
