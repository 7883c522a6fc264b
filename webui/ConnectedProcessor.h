#pragma once

#include "framework/Processor.h"
#include "webui/UIAttachment.h"
#include "webui/UIConnection.h"
#include "webui/UIDataEntry.h"
#include "webui/attachments/FileIOAttachment.h"
#include "webui/attachments/ParameterAttachment.h"
#include "webui/attachments/PluginInfoAttachment.h"
#include "webui/attachments/PresetAttachment.h"
#include "webui/attachments/UtilAttachment.h"
#include "webui/attachments/ModMatrixAttachment.h"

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

    The map is read and written whole under a lock; the audio thread never touches it (presets,
    deferred ones too, are applied off the audio thread).
*/
class ConnectedProcessor : public Processor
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

    /** One entry, or nothing. Any thread except RT (on the message thread a map handed over by
        the audio thread is installed first). */
    std::optional<UIDataEntry> getUIDataEntry (const std::string& key) const;

    /** Adds or replaces one entry. Any thread except RT. */
    void setUIDataEntry (const std::string& key, UIDataEntry entry);

protected:
    /** Replaces the map with a new one (or keeps it, when there is none), then sends
        "window.ui.processorValueUpdated" (key, value) for every entry in key order. Any thread
        except RT. */
    void applyUIData (std::optional<UIDataMap> newMap);

private:
    //==============================================================================
    std::unique_ptr<UIConnection> connection;

    mutable std::mutex uiDataLock;
    UIDataMap uiData;

    ParameterAttachment parameterAttachment { connection.get(), this };
    PresetAttachment presetAttachment { connection.get(), this };
    PluginInfoAttachment pluginInfoAttachment { connection.get(), this };
    FileIOAttachment fileIOAttachment { connection.get() };
    UtilAttachment utilAttachment { connection.get(), this };
    ModMatrixAttachment modMatrixAttachment { connection.get(), getModMatrix() };

    std::vector<UIAttachment*> attachments;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConnectedProcessor)
};

} // namespace velmora
