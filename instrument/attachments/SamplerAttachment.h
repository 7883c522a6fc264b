#pragma once

#include "framework/Resources.h"
#include "instrument/AudioFileCache.h"
#include "instrument/MappingDef.h"
#include "instrument/MappingFileManager.h"
#include "sampler/SampleMapConverter.h"
#include "sampler/Sampler.h"
#include "webui/UIAttachment.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

//==============================================================================
/**
    The page's control of the sampler: the current mapping with undo and redo, recently loaded
    mapping files, legacy sets (converted, then loaded), the velocity curve, pitch bend, MPE,
    portamento, tuning, streaming and interpolation settings, and the waveform functions of
    the audio-file cache. The user's settings are restored from "config" when it is built and
    stored there whenever the page changes them.

    News from other threads (sound data loaded, conversions finished) crosses to the message
    thread through queues; the page's events are sent from a 60 Hz timer, at most one of each
    kind per tick. Nothing here runs on the audio thread.
*/
class SamplerAttachment : public velmora::UIAttachment,
                          private sampler2::MappingManager::Listener,
                          private sampler2::TuningManager::Listener,
                          private juce::Timer,
                          private sampler2::SampleMapConverter::Listener
{
public:
    /** Turns a mapping into what the product plays; run over every mapping loaded from a file. */
    using Transform = std::function<sampler2::MappingState (sampler2::MappingState)>;

    /** Everything given is not owned and outlives the attachment. Restores the stored settings
        and starts the timer. UI. */
    SamplerAttachment (velmora::UIConnection* connection, sampler2::Sampler& sampler, AudioFileCache& audioFileCache,
                       MappingFileManager& mappingFileManager, Transform transform);
    ~SamplerAttachment() override;

    void addBindings() override;

    //==============================================================================
    /** Reads a page mapping relative to the loaded file, prepares it and makes it current,
        remembering the state it replaces for undo. Returns the prepared state. Throws what the
        mapping reader throws for a mapping it refuses. UI. */
    sampler2::MappingState validateAndSetMapping (const std::string& name, const velmora::Value& mapping);

    /** Go back or forward one edit; true while more remain in that direction. UI. */
    bool undo();
    bool redo();
    bool canUndo()                              { forgetHistoriesOfAnotherMapping(); return ! undoHistory.empty(); }
    bool canRedo()                              { forgetHistoriesOfAnotherMapping(); return ! redoHistory.empty(); }

    /** The state the page edits: the last one this attachment made current while no other load
        replaced it, else the mapping manager's. Ahead of the manager's copy, which follows a
        block and a timer tick later. UI. */
    sampler2::MappingState getCurrentState() const;

    /** Appends a mapping file's layers to the current state, its points numbered on from the
        state's next sound ID. False when the file is not a readable mapping. UI. */
    bool appendMapping (const juce::File& file);

    /** Loads a mapping file (a legacy set is converted first) and forgets the edit history.
        Never throws. UI. */
    void loadMappingFromPath (const juce::File& file);

    //==============================================================================
    /** Makes the curve the user's velocity curve, stores it and tells the page. UI. */
    void setVelocityCurve (std::shared_ptr<const SegmentCurve> curve);

    /** The recent list as the settings hold it now (every instance adds to it), newest first. UI. */
    std::vector<MappingDef> getRecentMappings();

    /** Puts the entry at the front of the stored list, once, keeping at most maxRecentMappings. UI. */
    void addRecentMapping (MappingDef entry);
    void clearRecentMappings();

    //==============================================================================
    static constexpr int timerRateHz = 60;
    static constexpr size_t maxRecentMappings = 10;
    static constexpr int loadedSoundQueueSize = 1024;

    /** What the page may set; values outside are clamped. */
    static constexpr int minStreamingSize = 512, maxStreamingSize = 1 << 20;
    static constexpr int maxPitchBendRange = 96;
    static constexpr float maxAmbienceHoldSeconds = 60.0f;
    static constexpr size_t maxCurveSegments = 256;

private:
    //==============================================================================
    void mappingChanged (const sampler2::MappingLoadJob& job) override;
    void soundDataLoaded (sampler2::SoundData* data) override;
    void tuningLoaded() override;
    void conversionFinished (const juce::File& setFile, const sampler2::FileBackedMapping& result) override;
    void conversionFailed (const juce::File& setFile, const juce::String& reason) override;
    void timerCallback() override;

    void bindMappingFunctions();
    void bindPlayingFunctions();
    void bindTuningFunctions();
    void bindEngineFunctions();
    void bindWaveformFunctions();
    void bindAmbienceFunctions();

    void setMapping (const std::string& name, sampler2::MappingState state);
    bool step (std::deque<sampler2::MappingState>& from, std::deque<sampler2::MappingState>& to);
    void loadFileMapping (sampler2::FileBackedMapping mapping);
    void clearHistories();
    /** Edits belong to the mapping they were made on: one loaded past this attachment (from the
        library, a preset, a host's state) or a reset leaves nothing to undo into. */
    void forgetHistoriesOfAnotherMapping();
    /** The last load of a mapping file: its file and when it was asked for; none after a reset. UI. */
    std::optional<std::pair<juce::File, juce::uint32>> getLastLoad() const;
    velmora::Value toPageJSON (const sampler2::MappingState& state) const;
    void chooseMappingFile();

    void restoreSettings();
    void loadRecentMappings();
    velmora::Value getRecentMappingsValue() const;
    void saveRecentMappings();
    void storeSetting (const juce::String& key, const juce::var& value);
    void sendPendingEvents();
    /** Names the sample file in the error log, once per load of a mapping. UI. */
    void logUnreadableFile (const juce::File& file);

    //==============================================================================
    std::shared_ptr<Resources> resources;
    sampler2::Sampler& sampler;
    AudioFileCache& audioFileCache;
    MappingFileManager& mappingFileManager;
    Transform transform;

    // Filled on the loading threads one at a time (the manager calls its listeners under a
    // lock), emptied by the timer; never grows, so a load that finds it full sets the flag and
    // the timer reports every loaded point instead.
    moodycamel::ReaderWriterQueue<int> loadedSounds { loadedSoundQueueSize };
    struct FailedSound
    {
        int soundID = 0;
        juce::File file;
    };

    // Of those, the ones whose load failed, with their files for the log.
    moodycamel::ReaderWriterQueue<FailedSound> failedSounds { loadedSoundQueueSize };
    std::atomic<bool> loadedSoundsOverflowed { false };

    // The sample files the log named as missing or unreadable, and the load they belong to.
    std::set<juce::String> loggedUnreadableFiles;
    static constexpr size_t maxUnreadableFilesLogged = 10;     // per load of a mapping
    std::optional<std::pair<juce::File, juce::uint32>> loggedUnreadableLoad;

    std::deque<sampler2::MappingState> undoHistory, redoHistory;
    std::optional<std::pair<juce::File, juce::uint32>> historyMapping;    // the load the edits are of
    std::optional<sampler2::MappingState> lastEdit;

    std::unique_ptr<juce::FileChooser> fileChooser;
    sampler2::SampleMapConverter converter;

    std::mutex conversionLock;
    std::vector<sampler2::FileBackedMapping> finishedConversions;

    // The stored list as last read: the other instances in the host store theirs under the same key.
    std::vector<MappingDef> recentMappings;

    // Events waiting for the next tick.
    std::optional<std::vector<velmora::Value>> pendingMappingUpdate;
    std::optional<velmora::Value> pendingCurveUpdate;
    bool tuningLoadedPending = false;

    JUCE_DECLARE_NON_COPYABLE (SamplerAttachment)
};
