#pragma once

#include "instrument/MappingFileManager.h"
#include "sampler/Sampler.h"
#include "webui/UIAttachment.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

//==============================================================================
/**
    The page's view of the mapping library: lists, loads and deletes mapping files and reads or
    chooses the mappings folder. It also keeps the sampler in step with the library: the first
    mapping loads by itself while nothing is loaded, and the loaded mapping is unloaded when
    its file leaves the library.

    News from the library arrives on the scan thread; every engine call it leads to is made on
    the message thread.
*/
class MappingFileAttachment : public velmora::UIAttachment,
                              private juce::Timer,
                              private juce::AsyncUpdater,
                              private MappingFileManager::Listener
{
public:
    /** Turns a mapping into what the product plays; run before every load. */
    using Transform = std::function<sampler2::MappingState (sampler2::MappingState)>;

    /** The sampler and the manager are not owned and outlive the attachment. UI. */
    MappingFileAttachment (velmora::UIConnection* connection, sampler2::Sampler& sampler,
                           MappingFileManager& manager, bool autoLoad, Transform transform);
    ~MappingFileAttachment() override;

    /** Starts following the library; the owner registers the attachment once it can serve the
        transform. */
    void init() override;
    void addBindings() override;

    //==============================================================================
    /** Runs the transform over the mapping and hands it to the sampler to load; returns at
        once. UI. */
    void loadMapping (const juce::String& name, sampler2::FileBackedMapping mapping);

    /** Builds the page's mapping list from the library and sends it. UI. */
    void sendAvailableMappings();

    /** Applies library news that arrived since the last call (auto-load, unloads, reloads of
        changed files). The attachment calls it itself soon after the news; exposed so a caller
        that must not wait for the message loop can do it now. UI. */
    void processLibraryNews();

    /** True while library news waits for processLibraryNews. Any thread. */
    bool hasLibraryNews() const noexcept        { return newsPending.load(); }

    /** The file of the mapping the sampler holds, if any. UI. */
    std::optional<juce::File> getActiveMappingFile() const;

    /** The page's mapping list as last built (null before the first build). UI. */
    const velmora::Value& getMappingList() const noexcept   { return mappingList; }

    static constexpr int timerRateHz = 10;

private:
    //==============================================================================
    void timerCallback() override;
    void handleAsyncUpdate() override;

    void mappingsChanged() override;
    void mappingChanged (sampler2::FileBackedMapping mapping) override;
    void mappingRemoved (const juce::File& file) override;

    velmora::Value getAvailableMappings (const velmora::Value& args);
    void chooseMappingsPath();
    void deleteMappingFile (const juce::File& file);
    void forgetAudioFile (const juce::File& mappingFile);

    //==============================================================================
    sampler2::Sampler& sampler;
    MappingFileManager& manager;
    bool autoLoad;
    Transform transform;

    velmora::Value mappingList;
    bool folderFoundSent = true;        // what the page was last told of the mappings folder
    std::unique_ptr<juce::FileChooser> chooser;
    std::atomic<bool> mappingsChangedFlag { false };

    // Library news, from the scan thread to the message thread.
    std::mutex newsLock;
    bool autoLoadCheckWanted = false;
    std::vector<sampler2::FileBackedMapping> changedMappings;
    std::vector<juce::File> removedFiles;
    std::atomic<bool> newsPending { false };

    JUCE_DECLARE_NON_COPYABLE (MappingFileAttachment)
};
