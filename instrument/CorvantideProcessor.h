#pragma once

#include "framework/EnvelopeFollower.h"
#include "instrument/AudioFileCache.h"
#include "instrument/BinaryDataAssetServer.h"
#include "instrument/MappingFileManager.h"
#include "instrument/PresetManager.h"
#include "instrument/attachments/DownloadAttachment.h"
#include "instrument/attachments/KeyboardStateAttachment.h"
#include "instrument/attachments/MappingFileAttachment.h"
#include "instrument/attachments/SamplerAttachment.h"
#include "sampler/Sampler.h"
#include "webui/WebProcessor.h"

#include <atomic>

/**
    The product's audio processor, created by every deliverable through createPluginFilter: the
    sampler with its mapping library and page attachments, and the audio path from MIDI to the
    output (sampler, stereo width, level meters, output gain).
    Aligned to 64 bytes so its audio state shares no cache line with other allocations.
*/
class alignas (64) CorvantideProcessor : public velmora::WebProcessor
{
public:
    CorvantideProcessor();
    ~CorvantideProcessor() override;

    const juce::String getName() const override;

    /** Shorter names for hosts with narrow displays. */
    juce::StringArray getAlternateDisplayNames() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;

    /** MIDI to the keyboard display, the sampler, stereo width, the level followers and the
        output gain ramp. Offline it first waits, within a bound, for a mapping that is still
        being found or loaded. RT when not offline. */
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** Presets and host states carry the product's data (mapping, velocity curve, tuning) and
        no page data; the preset manager makes and applies them. */
    Preset createPreset (juce::String name, bool isDAWSaveState) override;
    void loadPreset (Preset preset) override;
    using velmora::WebProcessor::loadPreset;

    /** Refuses a preset whose mapping is not here. */
    std::optional<std::string> validatePreset (const Preset& preset) override;

    /** 800 by 646, resizable from 400 by 300 to 1200 by 900 in that aspect ratio. */
    WindowSize getDefaultWindowSize() const override;
    WindowSize getMinWindowSize() const override;
    WindowSize getMaxWindowSize() const override;
    int getResizeMode() const override;

    /** The mapping as the product plays it: note-off layers get the hammer noise gain (never
        above 0 dB unless they ignore the sustain pedal), pedal layers the pedal noise gain, and
        note-on layers the release time. */
    sampler2::MappingState transformMapping (sampler2::MappingState state) const;

    /** The output levels of the last processed block, left and right. Any thread. */
    std::array<float, 2> getOutputLevels() const noexcept   { return { leftLevel.load(), rightLevel.load() }; }

    sampler2::Sampler& getSampler() noexcept                            { return sampler; }
    AudioFileCache& getAudioFileCache() noexcept                        { return audioFileCache; }
    MappingFileManager& getMappingFileManager() noexcept                { return mappingFileManager; }
    SamplerAttachment& getSamplerAttachment() noexcept                  { return samplerAttachment; }
    MappingFileAttachment& getMappingFileAttachment() noexcept          { return mappingFileAttachment; }
    KeyboardStateAttachment& getKeyboardStateAttachment() noexcept      { return keyboardStateAttachment; }
    DownloadAttachment& getDownloadAttachment() noexcept                { return downloadAttachment; }
    PresetManager& getPresetManager() noexcept                          { return presetManager; }

    /** The embedded parameter text. */
    static juce::String getParameterText();

    /** The longest an offline block waits for a mapping being found or loaded. */
    static constexpr int maxOfflineWaitMs = 30000;

    /** Reloads caused by the noise gains and the release time come at most this often. */
    static constexpr int reloadIntervalMs = 100;

protected:
    void parameterChanged (velmora::Parameter* parameter) override;
    void parameterChangedSync (velmora::Parameter* parameter) override;

private:
    //==============================================================================
    /** Calls a function at most once per interval, the last request always included. UI. */
    class CoalescedCall : private juce::Timer
    {
    public:
        CoalescedCall (std::function<void()> function, int intervalMs);
        ~CoalescedCall() override;

        void request();

    private:
        void timerCallback() override;
        void run();

        std::function<void()> function;
        const int intervalMs;
        juce::uint32 lastRunMs = 0;
        bool hasRun = false;
    };

    bool isLoadInProgress() const;
    void waitForLoadsWhenOffline();
    void reloadCurrentMapping();
    void applyParameter (velmora::Parameter* parameter, bool messageThread);

    //==============================================================================
    // Built after the base, which only keeps its address until an editor asks for a page.
    velmora::BinaryDataAssetServer assetServer;

    // Looked up first: the base made the parameters, and the members below may call back into
    // this processor from other threads as soon as they exist.
    velmora::Parameter* const outputWidth;
    velmora::Parameter* const tone;
    velmora::Parameter* const outputGain;
    velmora::Parameter* const maxVoices;
    velmora::Parameter* const detune;
    velmora::Parameter* const midiChannel;
    velmora::Parameter* const hammerGain;
    velmora::Parameter* const pedalGain;
    velmora::Parameter* const releaseTime;

    sampler2::Sampler sampler { true };
    AudioFileCache audioFileCache;
    MappingFileManager mappingFileManager { juce::StringArray { "piano" } };
    SamplerAttachment samplerAttachment;
    MappingFileAttachment mappingFileAttachment;
    KeyboardStateAttachment keyboardStateAttachment;
    DownloadAttachment downloadAttachment;
    EnvelopeFollower leftFollower { 50.0f, 1000.0f }, rightFollower { 50.0f, 1000.0f };
    std::atomic<float> leftLevel { 0.0f }, rightLevel { 0.0f };
    PresetManager presetManager;

    // Room for a dense block of host MIDI plus the page's notes.
    static constexpr int pageMidiBytes = 65536;
    juce::MidiBuffer pageMidi;

    CoalescedCall mappingReload;
    bool offlineWaitGaveUp = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CorvantideProcessor)
};
