#pragma once

#include "framework/SegmentCurve.h"
#include "sampler/MappingLoadRecord.h"
#include "sampler/MappingManager.h"
#include "sampler/NoteTracker.h"
#include "sampler/PedalPlayerPool.h"
#include "sampler/PortamentoManager.h"
#include "sampler/StreamJobWorker.h"
#include "sampler/TuningManager.h"
#include "sampler/Voice.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <array>
#include <memory>
#include <optional>

namespace sampler2
{
//==============================================================================
/** The instrument engine: turns MIDI into voices that play the current mapping, with the
    sustain and sostenuto pedals, pedal and ambience layers, MPE and the reset cycle.

    All notes off (123) lets every key of its channel go up, so the pedals still hold their
    notes, as they would under a pianist's hands; reset all controllers (121) centres the bends
    and lifts both pedals; all sound off (120) fades everything out over the stop time.

    Rendering and MIDI run on the audio thread, which takes no lock another thread holds for
    long and allocates and frees nothing. Setters run on the message thread; those that change
    what the audio thread walks are queued and applied at the start of the next block. */
/** Holds the note tracker so that it exists before the synthesiser base that uses it. */
struct SamplerNoteTrackerHolder
{
    NoteTracker noteTracker;
};

class Sampler : private SamplerNoteTrackerHolder,
                public juce::MPESynthesiserBase,
                private MappingManager::Listener,
                private juce::Timer,
                private NoteSoundPlayer::Engine,
                private Voice::Owner
{
public:
    static constexpr int maxVoices = 128;
    static constexpr int numLayerPlayers = 8;       // ambience players and pedal pools per kind

    explicit Sampler (bool streamingEnabled = true);
    ~Sampler() override;

    //==============================================================================
    /** Sizes every buffer and player. Host thread, while not rendering. */
    void prepareToPlay (double sampleRate, int samplesPerBlock, int numOutputChannels);

    /** Applies queued settings, then renders the block with its MIDI. RT. */
    void processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept;

    void setCurrentPlaybackSampleRate (double sampleRate) override;
    void handleMidiEvent (const juce::MidiMessage& message) override;

    //==============================================================================
    MappingManager& getMappingManager() noexcept                { return mappingManager; }

    /** Remembers the record as the last saved mapping and loads its job. UI. */
    void loadMapping (const MappingLoadRecord& record);

    /** Loads a job; a forced reload first stops every player at once. UI. */
    void setMapping (const MappingLoadJob& job);

    /** An empty mapping, at once, with the data pool cleared. UI. */
    void resetMapping();

    const std::optional<MappingLoadRecord>& getLastSavedMapping() const noexcept    { return lastSavedMapping; }

    /** True while a requested mapping is being prepared or sound data is loading. Any thread. */
    bool isLoadingMapping() const noexcept
    {
        return mappingManager.hasJobsInFlight() || ! mappingManager.getPool().getLoader().isIdle();
    }
    const std::optional<MappingLoadJob>& getActiveJob() const noexcept              { return activeJob; }

    //==============================================================================
    /** MPE zone layout or legacy channels; a change resets the engine. UI. */
    void setMPESettings (bool enabled, int pitchBendRange, int perNotePitchBendRange);
    void setMPEEnabled (bool enabled)               { setMPESettings (enabled, pitchBendRange, perNotePitchBendRange); }
    void setPitchBendRange (int range)              { setMPESettings (mpeEnabled, range, perNotePitchBendRange); }
    void setPerNotePitchBendRange (int range)       { setMPESettings (mpeEnabled, pitchBendRange, range); }
    bool isMPEEnabled() const noexcept              { return mpeEnabled; }
    int getPitchBendRange() const noexcept          { return pitchBendRange; }
    int getPerNotePitchBendRange() const noexcept   { return perNotePitchBendRange; }

    /** Re-applies the zone layout, e.g. after a midiChannel change. UI. */
    void updateMPELayout();

    /** Voices the engine may use, at most 128; applied once the engine is silent. UI. */
    void setMaxVoices (int count);
    int getVoiceCount() const noexcept              { return voiceCount.load(); }

    /** Samples preloaded beyond the start window; every sound is reloaded once silent. UI. */
    void setPreloadSize (int samples);

    /** Streaming on (real time) or off (offline rendering). RT (called every block). */
    void setStreamingEnabled (bool shouldStream) noexcept;
    bool isStreamingEnabled() const noexcept        { return streamingEnabled.load(); }

    /** Samples per streamed range. UI. */
    void setStreamJobSize (int samples);

    /** Forces streaming off. UI. */
    void setForceSync (bool shouldForce) noexcept   { forceSync = shouldForce; }
    bool getForceSync() const noexcept              { return forceSync; }

    /** Replaces the user's velocity curve; the audio thread takes it at its next block. UI. */
    void setVelocityCurve (std::shared_ptr<const SegmentCurve> curve);
    std::shared_ptr<const SegmentCurve> getVelocityCurve() const    { return messageVelocityCurve; }

    /** The voice display's record as the page reads it. UI. */
    velmora::Value getVoiceState() const;

    //==============================================================================
    std::atomic<int> interpolationQuality { 1 };
    std::atomic<int> tone { 0 };
    std::atomic<int> midiChannel { 0 };
    std::atomic<float> ambienceHoldTime { 3.0f };
    std::atomic<int> streamJobSize { 8192 };
    std::atomic<float> glideAmount { 0.0f };       // seconds; nothing in this product changes it

    PreloadSettings& getPreloadSettings() noexcept  { return preloadSettings; }
    TuningManager& getTuningManager() noexcept      { return tuning; }
    PortamentoManager& getPortamentoManager() noexcept  { return portamento; }

    //==============================================================================
    /** For tests and the voice display. */
    int getNumActiveVoices() const noexcept         { return numActiveVoices; }
    Voice& getVoice (int index) noexcept            { return *voices[static_cast<size_t> (index)]; }
    NoteSoundPlayer& getAmbiencePlayer (int index) noexcept  { return *ambiencePlayers[static_cast<size_t> (index)]; }
    PedalPlayerPool& getSustainDownPool (int index) noexcept { return *sustainDownPools[static_cast<size_t> (index)]; }
    PedalPlayerPool& getSustainUpPool (int index) noexcept   { return *sustainUpPools[static_cast<size_t> (index)]; }
    bool isResetPending() const noexcept            { return resetPending; }
    bool isSustainDown() const noexcept             { return sustainDown; }

protected:
    void renderNextSubBlock (juce::AudioBuffer<float>& output, int start, int count) override;

private:
    using juce::MPESynthesiserBase::renderNextSubBlock;

    enum class CommandType { zoneLayout, voiceCount, preloadChanged, hardReset, softStopAll };

    struct Command
    {
        CommandType type;
        int value = 0;
        bool mpe = false;
        int bendRange = 2, perNoteBendRange = 48, channel = 0;
    };

    //==============================================================================
    void noteAdded (juce::MPENote note) override;
    void notePitchbendChanged (juce::MPENote note) override;
    void noteKeyStateChanged (juce::MPENote note) override;
    void noteReleased (juce::MPENote note) override;

    void mappingChanged (const MappingLoadJob&) override {}
    void soundDataLoaded (SoundData*) override;

    float getTuningOffset (int note, int midiChannel) noexcept override;
    void retrigger (NoteSoundPlayer& starting) noexcept override;

    void voiceStarted (Voice& voice) noexcept override;
    void voiceStopped (Voice& voice) noexcept override;

    //==============================================================================
    PlayedNote makePlayedNote (const juce::MPENote& note) const noexcept;
    Voice* findFreeVoice() noexcept;
    void sustainPedalPressed() noexcept;
    void sustainPedalReleased() noexcept;
    void triggerPedalLayers (LayerType type) noexcept;
    void startAmbience (const PlayedNote& note) noexcept;
    void restartAmbiencePlayers() noexcept;
    void updatePlayersForMapping (const MappingState& state) noexcept;
    void stopAllPlayers (bool hard) noexcept;
    void requestReset (bool hard) noexcept;
    void setVoiceCount (int count) noexcept;
    void applyCommands() noexcept;
    bool isSilent() const noexcept;
    void finishReset() noexcept;
    void applyZoneLayout (const Command& command) noexcept;
    void applyVoiceCount (int count) noexcept;
    void adoptVelocityCurve() noexcept;
    /** Reports the oldest generation still played, given the oldest the voices played in the
        sub-block's last piece (none when nothing was rendered). RT. */
    void reportGenerationsInUse (std::optional<juce::uint64> oldestOfVoices) noexcept;
    void queue (Command command);
    void timerCallback() override;
    template <typename Function> void forEachPlayer (Function&& function);

    //==============================================================================
    std::atomic<bool> streamingEnabled { true };
    std::atomic<bool> forceSync { false };
    int pitchBendRange = 2, perNotePitchBendRange = 48;
    bool mpeEnabled = false;

    StreamJobWorker streamWorker;
    PreloadSettings preloadSettings;
    PlayerContext context;
    MappingManager mappingManager { preloadSettings, true };
    std::optional<MappingLoadRecord> lastSavedMapping;
    std::optional<MappingLoadJob> activeJob;
    std::array<int, Voice::maxLayerCounters> layerCounters {};
    TuningManager tuning;
    PortamentoManager portamento;

    juce::AudioBuffer<float> mixBuffer;
    int blockSize = 0;
    double currentRate = 48000.0;

    // The user's curve: the message thread's copy, the audio thread's, and the way between.
    std::shared_ptr<const SegmentCurve> messageVelocityCurve;
    std::shared_ptr<const SegmentCurve> audioVelocityCurve;
    moodycamel::ReaderWriterQueue<std::shared_ptr<const SegmentCurve>> curveToAudio { 8 };
    moodycamel::ReaderWriterQueue<std::shared_ptr<const SegmentCurve>> curveFromAudio { 8 };

    int noteCounter = 0;
    std::atomic<int> voiceCount { maxVoices };
    int requestedVoiceCount = maxVoices;            // the last count asked for, on the message thread
    int pendingVoiceCount = -1;
    bool preloadChanged = false;
    std::atomic<bool> resetPending { false };
    std::atomic<bool> hardReset { false };
    bool resetInProgress = false;
    std::atomic<bool> reloadWanted { false };      // the engine went silent with a preload change waiting
    std::atomic<bool> reloadInProgress { false };  // MIDI waits until the reload is under way
    bool sustainDown = false;
    int silenceSamples = 0;
    std::atomic<bool> soundDataArrived { false };

    std::array<std::unique_ptr<Voice>, maxVoices> voices;
    std::array<Voice*, maxVoices> activeVoices {};
    int numActiveVoices = 0;

    std::array<std::unique_ptr<NoteSoundPlayer>, numLayerPlayers> ambiencePlayers;
    std::array<std::unique_ptr<PedalPlayerPool>, numLayerPlayers> sustainDownPools, sustainUpPools;

    moodycamel::ReaderWriterQueue<Command> commands { 64 };

    JUCE_DECLARE_NON_COPYABLE (Sampler)
};

} // namespace sampler2
