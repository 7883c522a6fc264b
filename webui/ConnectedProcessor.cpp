/*
 * Registers six attachments during construction, runs the attachments' audio hooks after each
 * block and keeps the page's key-value map. Registration order decides both binding order and hook
 * order. One mutex guards the map for short accesses, and messages to the page go out after it is
 * released.
 */
#include "webui/ConnectedProcessor.h"

#include "framework/RealtimeMark.h"

namespace velmora
{
ConnectedProcessor::ConnectedProcessor (std::unique_ptr<UIConnection> connectionToUse, juce::String parameterYaml,
                                        ParameterLoader& loader, BusesProperties buses)
    : Processor (std::move (parameterYaml), loader, std::move (buses)),
      connection (std::move (connectionToUse)),
      modMatrixAttachment (connection.get(), getModMatrix())
{
    jassert (connection != nullptr);

    addUIAttachment (&parameterAttachment);
    addUIAttachment (&presetAttachment);
    addUIAttachment (&pluginInfoAttachment);
    addUIAttachment (&fileIOAttachment);
    addUIAttachment (&utilAttachment);
    addUIAttachment (&modMatrixAttachment);
}

ConnectedProcessor::~ConnectedProcessor() = default;

//==============================================================================
void ConnectedProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Offline rendering passes false here. The mark stays in scope for the attachment hooks too.
    const ScopedRealtimeMark realtime (! isNonRealtime());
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
    const std::lock_guard<std::mutex> lock (uiDataLock);
    return uiData;
}

std::optional<UIDataEntry> ConnectedProcessor::getUIDataEntry (const std::string& key) const
{
    const std::lock_guard<std::mutex> lock (uiDataLock);
    const auto found = uiData.find (key);

    if (found == uiData.end())
        return std::nullopt;

    // The entry is copied out before the lock is released, so a later write cannot change what the
    // caller holds.
    return found->second;
}

void ConnectedProcessor::setUIDataEntry (const std::string& key, UIDataEntry entry)
{
    const std::lock_guard<std::mutex> lock (uiDataLock);
    uiData[key] = std::move (entry);
}

//==============================================================================
void ConnectedProcessor::applyUIData (std::optional<UIDataMap> newMap)
{
    UIDataMap current;

    {
        const std::lock_guard<std::mutex> lock (uiDataLock);

        // The swap leaves the old map in the parameter, so its entries are freed after the lock is
        // released.
        if (newMap.has_value())
            uiData.swap (*newMap);

        current = uiData;
    }

    // Sending from a copy keeps the mutex free: a handler that read or wrote an entry on this
    // thread would otherwise deadlock, as the lock is not recursive.
    for (const auto& [key, entry] : current)
        connection->eventCallback ("window.ui.processorValueUpdated", { Value (key), Value (entry.value) });
}

} // namespace velmora
