#pragma once

#include "framework/Processor.h"
#include "framework/Resources.h"
#include "framework/SegmentCurve.h"
#include "instrument/MappingFileManager.h"
#include "instrument/attachments/MappingFileAttachment.h"
#include "sampler/Sampler.h"
#include "webui/UIAttachment.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

//==============================================================================
/**
    The product's side of presets and host states: the mapping a preset was made with, the
    velocity curve and the tuning travel in the preset's data ("mappingName", "mappingPath",
    "mappingState", "velocityCurve", "fileTuning", "tuningMode"), and a preset is applied in
    order: its mapping first, then, once the sampler plays that mapping, its parameters, curve
    and tuning.

    A user preset waits until the mapping library has been scanned and its mapping has become
    current. A host state applies its parameters, curve and tuning at once and only its mapping
    follows, whenever the library can provide it; until then the next host save still names
    that mapping. Only the newest preset waits: a later one replaces it.

    Presets may arrive on any thread (hosts restore their states on their own threads); all
    engine work is done on the message thread, and the audio thread only takes a prepared tuning
    through processAudio. The maxVoices parameter is a setting of the machine ("maxVoices" in
    the settings file), never a preset's.
*/
class PresetManager : public velmora::UIAttachment,
                      private sampler2::MappingManager::Listener,
                      private MappingFileManager::Listener,
                      private juce::Timer,
                      private juce::AsyncUpdater
{
public:
    /** Turns a mapping into what the product plays; run over a mapping carried in a preset. */
    using Transform = std::function<sampler2::MappingState (sampler2::MappingState)>;

    /** Everything given is not owned and outlives the manager. Sets the maxVoices parameter
        from the settings, so the engine starts with the machine's voice count. */
    PresetManager (velmora::UIConnection* connection, velmora::Processor& processor, sampler2::Sampler& sampler,
                   MappingFileManager& mappingFileManager, MappingFileAttachment& mappingFileAttachment,
                   Transform transform);
    ~PresetManager() override;

    /** Starts following the sampler and the library and loads the user's default preset (the
        file of "defaultPresetPath", else the preset of "defaultPresetState"). Called when the
        processor registers the manager, once everything a preset touches exists. */
    void init() override;
    void addBindings() override;

    //==============================================================================
    /** The framework's preset of the current state with the product data; without
        keepMaxVoices the "maxVoices" state is left out. A host state made while a user preset
        is still on its way is that preset's. Off the message thread the product data is the
        one last seen there (at most one timer interval old), or that of a host state restored
        since. Any thread except RT. */
    Preset createPreset (const juce::String& name, bool isDAWSaveState, const std::string& description, bool keepMaxVoices);

    /** Loads a preset in order (see the class comment). Unavailable presets are ignored. Any
        thread except RT: off the message thread a host state's parameters are applied at once
        and the rest follows on the message thread. */
    void loadPreset (const Preset& preset);

    /** Nothing when the preset's mapping is here (or it names none), else "needs " and its
        name. The mapping is looked up by "mappingPath" (with allowPath: the file, or its
        folder and file name under the mappings folder), then by "mappingName" in the library,
        then (with allowState) as the "mappingState" it carries. Any thread except RT. */
    std::optional<std::string> validatePreset (const Preset& preset, bool allowPath, bool allowState) const;

    /** Hands a tuning prepared by a preset to the tuning manager. Call once per block, before
        the sampler renders. RT. */
    void processAudio() noexcept;

    //==============================================================================
    /** True while a preset or library news waits for the message thread. Any thread. */
    bool hasPendingWork() const noexcept;

    /** Does that work now, as the manager would soon after. UI. */
    void processPendingWork();

    /** While locked, presets leave the sampler's velocity curve alone. UI. */
    bool isVelocityCurveLocked() const noexcept         { return velocityCurveLocked.load(); }
    void setVelocityCurveLocked (bool shouldBeLocked)   { velocityCurveLocked = shouldBeLocked; }

    //==============================================================================
    /** Saves the current state as category/name.vlpreset, tells the page and loads the saved
        preset deferred to the audio thread. Answers {"path", "replaced"}: "replaced" says that
        a preset file of that name was overwritten. Throws for a name or category that cannot
        be a file name. UI. */
    velmora::Value savePreset (const std::string& name, const std::string& description,
                               const std::string& category, bool keepMaxVoices);

    /** Saves a preset object of the page into the category ("factory" when empty), never as a
        host state. Answers as savePreset. UI. */
    velmora::Value savePresetJSON (const std::string& category, const velmora::Value& state);

    static constexpr int timerIntervalMs = 100;
    static constexpr const char* defaultCategory = "factory";
    static constexpr int defaultMaxVoices = 64;

private:
    //==============================================================================
    /** What a preset's data asks of the product, read leniently. */
    struct ProductData
    {
        std::string mappingName, mappingPath;
        velmora::Value mappingState, velocityCurve, fileTuning;
        int tuningMode = 0;

        static ProductData read (const velmora::Value& data);
        bool namesMapping() const noexcept;
    };

    /** The identity of a mapping request, to know when it became current. */
    struct JobStamp
    {
        juce::uint32 requestTime = 0;
        std::string name, stateName;

        static JobStamp of (const sampler2::MappingLoadJob& job);
        bool matches (const sampler2::MappingLoadJob& job) const;
        bool isOlderThan (const sampler2::MappingLoadJob& job) const noexcept;
    };

    /** A preset on its way in. */
    struct Waiting
    {
        Preset preset;
        ProductData data;
        bool parametersApplied = false, productApplied = false;
        std::optional<JobStamp> requestedMapping;
        std::optional<juce::File> seenMappingFile;  // for a host state whose mapping is missing
    };

    /** What the product snapshot was last made from; held, so no address is reused. */
    struct SnapshotSource
    {
        std::shared_ptr<const velmora::Value> mappingJSON;
        juce::File mappingFile;
        std::shared_ptr<const SegmentCurve> curve;
        std::shared_ptr<const sampler2::TuningState> tuning;
        int tuningMode = -1;

        bool operator== (const SnapshotSource& other) const noexcept
        {
            return mappingJSON == other.mappingJSON && mappingFile == other.mappingFile && curve == other.curve
                   && tuning == other.tuning && tuningMode == other.tuningMode;
        }
    };

    /** A tuning and mode for the audio thread; released on the message thread. */
    struct AudioHandOver
    {
        std::shared_ptr<const sampler2::TuningState> tuning;  // none: keep the tuning
        int tuningMode = 0;
        std::atomic<bool> taken { false };
    };

    //==============================================================================
    void mappingChanged (const sampler2::MappingLoadJob& job) override;
    using MappingFileManager::Listener::mappingChanged;   // a changed file reaches us as library news
    void mappingsChanged() override;
    void timerCallback() override;
    void handleAsyncUpdate() override;

    void loadDefaultPreset();
    void requestWork() noexcept;
    void advance();
    void finishWaiting();
    void applyParameters (const Preset& preset);
    void applyProduct (const ProductData& data);
    void postToAudio (std::shared_ptr<const sampler2::TuningState> tuning, int tuningMode);
    void releaseTakenHandOvers();

    /** The mapping a preset asks for: the file of its path, else that path's folder and file
        under the mappings folder, else the library's last mapping of its name; for a host state
        whose path is gone, only the library's one mapping of that name. */
    std::optional<sampler2::FileBackedMapping> findMapping (const ProductData& data, bool isDAWSaveState) const;
    std::optional<sampler2::FileBackedMapping> readCarriedMapping (const ProductData& data) const;
    std::shared_ptr<const sampler2::TuningState> getLatestTuning() const;
    int getLatestTuningMode() const;
    void refreshProductSnapshot();
    /** The mapping members a preset of what plays now holds. Message thread. */
    velmora::Value getPlayingMappingData() const;
    /** A host state restored on the message thread waits for a mapping that has not arrived. */
    bool waitsForHostStatesMapping() const;
    /** The product data after a preset's is applied over this. */
    velmora::Value expectProductAfter (velmora::Value current, const ProductData& data) const;
    int getMaxVoicesSetting() const;

    //==============================================================================
    velmora::Processor& processor;
    sampler2::Sampler& sampler;
    MappingFileManager& mappingFileManager;
    MappingFileAttachment& mappingFileAttachment;
    Transform transform;
    std::shared_ptr<Resources> resources;
    velmora::Parameter* const maxVoices;

    std::atomic<bool> presetLoaded { false };
    std::atomic<bool> velocityCurveLocked { false };

    // Taken by every thread a preset arrives on, and held for the message thread's work, so
    // presets are applied in the order they arrived. Recursive: applying a preset may finish
    // an earlier deferred load, which comes back here.
    mutable std::recursive_mutex lock;
    std::optional<Waiting> incoming;        // arrived, not yet seen by the message thread
    std::optional<Waiting> waiting;         // seen, waiting for the library or its mapping
    velmora::Value productSnapshot = velmora::Value::object();  // what a save writes
    SnapshotSource snapshotSource;
    bool scanSeen = false;

    std::atomic<juce::uint32> workRequested { 0 }, workDone { 0 };
    std::atomic<bool> libraryNews { false };

    // The newest hand-over not yet taken; the message thread owns every posted one.
    std::atomic<AudioHandOver*> pendingAudio { nullptr };
    std::vector<std::unique_ptr<AudioHandOver>> postedAudio;

    JUCE_DECLARE_NON_COPYABLE (PresetManager)
};
