#pragma once

#include "framework/FileBackedPreset.h"
#include "framework/ModMatrix.h"
#include "framework/Parameter.h"
#include "framework/PresetHandOver.h"
#include "framework/ProcessorBase.h"
#include "framework/Resources.h"

#include <juce_dsp/juce_dsp.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora
{
class ParameterLoader;

//==============================================================================
/**
    The framework's processor: creates its parameters from a YAML parameter text, keeps them by
    uid, and runs the audio-block frame around the virtual process step: clear, start a block for
    every parameter, hand over a pending preset, track sample rate, tempo and play state, measure
    the load and cross-fade to the dry signal while bypassed.
*/
class Processor : public ProcessorBase,
                  public Parameter::Listener,
                  public juce::AudioProcessorListener
{
public:
    //==============================================================================
    /** Told about host tempo, sample rate and transport changes, on the audio thread. */
    class HostInfoListener
    {
    public:
        virtual void bpmChanged (double /*newBPM*/) {}
        virtual void sampleRateChanged (double /*newSampleRate*/) {}
        virtual void playStateChanged (bool /*isPlaying*/) {}

    protected:
        ~HostInfoListener() = default;
    };

    /** Told after a preset was applied: on the thread that applied it at once, or on the message
        thread after a block applied a deferred load's parameters. */
    class PresetListener
    {
    public:
        virtual void presetChanged (const Preset&) {}

    protected:
        ~PresetListener() = default;
    };

    //==============================================================================
    /** Loads every parameter of the text with the loader (used only during construction).
        Errors in the text leave the constructor as exceptions. */
    Processor (juce::String parameterText, ParameterLoader& loader, BusesProperties buses);
    ~Processor() override;

    //==============================================================================
    void prepareToPlay (double sampleRate, int samplesPerBlock) override;

    /** The audio-block frame; sets the parameters of a deferred preset load first. RT. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using ProcessorBase::processBlock;

    void reset() override;
    juce::AudioProcessorParameter* getBypassParameter() const override;

    /** The host chunk: a "stateTree" with the current host state as JSON ("state") and the last
        loaded preset's path ("lastLoadedPresetPath"), as binary XML. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Restores a host chunk. Anything that is not this format, or not readable, changes
        nothing it cannot read; nothing escapes to the host. XML that is refused (too large,
        too deep) is reported in the error log. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The largest XML text a host chunk may hold. */
    static constexpr size_t maximumStateSize = 64 * 1024 * 1024;

    void updateTrackProperties (const TrackProperties& properties) override;

    //==============================================================================
    /** The current state as a preset. A user preset (not a host state) leaves out "bypass" and
        carries every lock flag as false. */
    virtual Preset createPreset (juce::String name, bool isDAWSaveState);

    virtual void loadPreset (FileBackedPreset preset);

    /** Applies a preset: parameter states (locked parameters, bypass and lock flags only from a
        host state), then the modulation connections, then tells the preset listeners. Deferred
        loads requested earlier are finished first, or dropped while no block has taken them.
        Overrides apply their own data and call this one. UI (or the host's state thread). */
    virtual void loadPreset (Preset preset);

    /** An error text when the processor cannot use the preset; none here. */
    virtual std::optional<std::string> validatePreset (const Preset& preset);

    /** The per-block work of a derived processor, called inside the load measurement. RT. */
    virtual void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    /** Writes what the bypass path carries into the cleared block, before the dry line takes it
        in and the process step runs on it. Nothing here: an instrument's dry signal is silence.
        RT. */
    virtual void fillDrySignal (juce::AudioBuffer<float>& buffer);

    /** Loads a preset at once, or defers it: the next block sets its parameters, and the message
        thread finishes it right after (loadPreset with the parameters already set). Only the
        newest deferred request survives. While no audio runs a deferred load is applied at once,
        and one that no block takes in time is applied by the message thread. Unavailable presets
        are ignored. A deferred preset that validatePreset refuses throws std::invalid_argument
        here, before anything is applied. UI. */
    void requestPresetLoad (const Preset& preset, bool deferToAudioThread);

    /** Remembers a preset file as the last loaded one and loads it (see requestPresetLoad); a
        refused deferred preset is not remembered. UI. */
    void setLastLoadedPreset (const FileBackedPreset& preset, bool deferToAudioThread);

    void addPresetListener (PresetListener* listener);
    void removePresetListener (PresetListener* listener);

    void addHostInfoListener (HostInfoListener* listener);
    void removeHostInfoListener (HostInfoListener* listener);

    //==============================================================================
    /** The parameter with that uid, host or internal; nullptr when there is none. */
    Parameter* getParameter (const juce::String& uid) const;

    /** Every parameter, host and internal, in load order. */
    const juce::Array<Parameter*>& getParameters() const noexcept { return parameters; }

    ModMatrix& getModMatrix() noexcept { return modMatrix; }

    //==============================================================================
    /** The load of the last block, 0 to 1. Any thread. */
    float getCpuLoad() const noexcept { return cpuLoad.load(); }

    /** The tempo of the previous block's host position, or the default tempo when the host gave
        none (or one below 0.01). RT. */
    double getBPMFromPlayhead() const;

    /** The tempo of the current block. Any thread. */
    double getBPM() const noexcept { return tempo.load(); }

    /** The sample rate of the current block; 48000 before the first block. Any thread. */
    double getCurrentSampleRate() const noexcept { return currentSampleRate.load(); }

    bool isPlaying() const noexcept { return playing.load(); }

    /** The tempo used when the host gives none; the page sets it. Any thread. */
    std::atomic<double> defaultBPM { 120.0 };

    /** Bars at the current tempo and time signature (4/4 when unknown), in seconds. Any thread. */
    double barsToSeconds (float bars) const;
    float getSamplesPerBeat() const;
    float beatsToSamples (float beats) const;
    float secondsToBeats (float seconds) const;
    float samplesToBeats (float samples) const;

    const std::optional<juce::String>& getTrackName() const noexcept { return trackName; }
    const std::optional<juce::Colour>& getTrackColour() const noexcept { return trackColour; }

    /** A copy: a host may save its state on a thread of its own while the page loads a preset. Not RT. */
    std::optional<FileBackedPreset> getLastLoadedPreset() const;

protected:
    //==============================================================================
    void parameterChanged (Parameter* parameter) override;
    void parameterChangedSync (Parameter* parameter) override;
    void configChanged (Parameter* parameter) override;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor* processor, const juce::AudioProcessorListener::ChangeDetails& details) override;

private:
    //==============================================================================
    void setLastLoadedPresetValue (std::optional<FileBackedPreset> preset);

    mutable std::mutex lastPresetLock;
    std::optional<FileBackedPreset> lastLoadedPreset;

    void addParam (std::unique_ptr<Parameter> parameter);
    void applyParamStates (const Preset& preset);
    std::unique_ptr<PresetHandOver::Load> prepareDeferredLoad (const Preset& preset);
    void finishDeferredLoad (PresetHandOver::Load& load);
    void trackHostInfo();
    void setDryDelay (int latency);
    void pushDrySignal (const juce::AudioBuffer<float>& buffer, int dryChannels);
    void mixDrySignal (juce::AudioBuffer<float>& buffer, int dryChannels);
    static double usableTempo (double bpm) noexcept;

    //==============================================================================
    std::map<juce::String, Parameter*> parameterMap;
    std::shared_ptr<Resources> resources;
    std::atomic<double> tempo { 120.0 };
    std::atomic<double> currentSampleRate { 48000.0 };
    std::atomic<bool> playing { false };
    juce::Array<HostInfoListener*> hostInfoListeners;
    std::optional<juce::String> trackName;
    std::optional<juce::Colour> trackColour;
    juce::Array<PresetListener*> presetListeners;

    juce::AudioPlayHead* lastPlayHead = nullptr;
    juce::Optional<juce::AudioPlayHead::PositionInfo> lastPosition;
    std::atomic<int> timeSignatureNumerator { 0 }, timeSignatureDenominator { 0 };

    juce::Array<Parameter*> parameters;
    juce::OwnedArray<Parameter> internalParameters;
    Parameter* bypassParameter = nullptr;

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> bypassMix;
    std::atomic<float> bypassTarget { 0.0f };

    static constexpr int defaultMaximumDryDelay = 192000;
    int maximumDryDelay = defaultMaximumDryDelay;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> dryDelay { defaultMaximumDryDelay };
    juce::SpinLock dryDelayLock; // the audio thread only ever tries it
    int dryDelayChannels = 0;
    int dryBlockSize = 1;   // the prepared block size

    juce::AudioProcessLoadMeasurer loadMeasurer;
    std::atomic<float> cpuLoad { 0.0f };

    ModMatrix modMatrix;

    // Last, so it stops before anything its loads point at goes.
    PresetHandOver presetHandOver { [this] (PresetHandOver::Load& load) { finishDeferredLoad (load); } };
    /** The load whose parameters a block has set, while this thread finishes it. */
    struct FinishingLoad
    {
        const Processor* owner = nullptr;
        PresetHandOver::Load* load = nullptr;
    };

    static thread_local FinishingLoad finishingLoad;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Processor)
};

} // namespace velmora
