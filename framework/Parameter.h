#pragma once

#include "framework/ParameterConfig.h"

#include <atomic>
#include <string>
#include <vector>

struct ParamState;

namespace velmora
{
class ModMatrix;

//==============================================================================
/**
    The framework's host parameter: one normalised value read through one of several named
    configs, each with its own range, default, display text, parser and processing function.

    On top of the host value it offers the user value, a jittered and modulated value per voice,
    a processed value, a smoothed per-sample block for the audio thread, a lock flag, and
    listeners with immediate (sync) and timer-delivered (async, 30 Hz, message thread) calls.

    The value, lock flag, config index, jitter and pending flags are atomics: the host may set
    the value on the audio thread while the message thread reads it.
*/
class Parameter : public juce::RangedAudioParameter,
                  private juce::Timer
{
public:
    //==============================================================================
    /** Told about changes of one parameter. Sync calls run on the changing thread (the audio
        thread for host automation) and must not block; async calls arrive on the message thread. */
    class Listener
    {
    public:
        virtual void parameterChanged (Parameter*) {}
        virtual void parameterChangedSync (Parameter*) {}
        virtual void configChanged (Parameter*) {}
        virtual void gestureStarted (Parameter*) {}
        virtual void gestureStartedSync (Parameter*) {}
        virtual void gestureEnded (Parameter*) {}
        virtual void gestureEndedSync (Parameter*) {}
        virtual void lockChanged (Parameter*) {}

    protected:
        ~Listener() = default;
    };

    //==============================================================================
    /** Creates a parameter with at least one config; the first config is current and gives the
        default. Starts the 30 Hz timer for async listener calls. */
    Parameter (std::string uid, std::string name, std::vector<ParameterConfig> configs,
               bool meta, bool internal, bool automatable, float jitter, int versionHint);

    ~Parameter() override;

    //==============================================================================
    float getValue() const override;
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumStringLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    juce::String getText (float normalisedValue, int maximumStringLength) const override;
    float getValueForText (const juce::String& text) const override;
    bool isOrientationInverted() const override;
    bool isAutomatable() const override;
    bool isMetaParameter() const override;
    const juce::NormalisableRange<float>& getNormalisableRange() const override;

    /** Does nothing by default; the processor calls it from its reset. */
    virtual void reset() {}

    /** Sizes the smoothed block and resets the smoother. Not on the audio thread. */
    virtual void prepareToPlay (double sampleRate, int samplesPerBlock);

    /** Flags an async value notification and calls parameterChangedSync at once. */
    virtual void valueChanged();

    //==============================================================================
    /** Clamps a user value to the current range and normalises it. */
    float convertTo0to1 (float userValue) const;

    /** Converts a normalised value to user units, snapped to the legal values when asked. */
    float convertFrom0to1 (float value01, bool snap) const;

    float getUserValue() const;
    void setUserValue (float userValue);

    /** Sets the value and tells the host (unless internal). Without force, a change below 1e-5
        does nothing. */
    void setValueNotifyingHost (float value01, bool force);
    void setUserValueNotifyingHost (float userValue, bool force);
    void setUserValueWithGesture (float userValue);

    /** The modulated, jittered user value of a voice (-1: no voice) through the processing
        function. RT-safe. */
    float getProcessedValue (int voice) const;

    /** The current config's display text of a user value. */
    DisplayValue getDisplayValue (float userValue) const;
    DisplayValue getCurrentDisplayValue() const { return getDisplayValue (getUserValue()); }
    std::string getTextForUserValue (float userValue) const;

    bool getBoolValue() const { return getUserValue() != 0.0f; }
    float getDefaultUserValue() const;
    float processValue (float userValue) const;
    bool isToggleRange() const;

    //==============================================================================
    const ParameterConfig& getConfig() const noexcept;
    int getConfigIndex() const noexcept { return configIndex.load (std::memory_order_acquire); }
    const std::vector<ParameterConfig>& getConfigs() const noexcept { return configs; }

    /** Switches config (wrapping around the number of configs), keeping the user value. */
    void setConfig (int index);

    void setLocked (bool shouldBeLocked);
    bool isLocked() const noexcept { return locked.load(); }

    bool isInternal() const noexcept { return internal; }
    const std::string& getUid() const noexcept { return uid; }

    ParamState getState() const;
    void setState (const ParamState& state);

    //==============================================================================
    /** A state turned into plain values, so that the audio thread can apply it without
        allocating, locking or telling anyone who might. */
    struct PreparedState
    {
        int configIndex = -1;   // -1 keeps the current config
        float value01 = 0.0f;   // snapped and normalised in that config
        float jitter = 0.0f;
        bool locked = false;
    };

    /** What applyPreparedState changed. */
    struct PreparedChange
    {
        bool config = false;
        bool value = false;
    };

    /** The state's config, value and jitter as plain values. UI. */
    PreparedState prepareState (const ParamState& state) const;

    /** Sets the config, value and jitter and tells the sync listeners; the config listeners and
        the host hear of it through announcePreparedChange. The lock flag is not touched. RT. */
    PreparedChange applyPreparedState (const PreparedState& state);

    /** Tells the config listeners and the host (with a gesture) what applyPreparedState changed. UI. */
    void announcePreparedChange (PreparedChange change);

    /** Random deviation in normalised units, read on the audio thread. */
    std::atomic<float> jitter;

    //==============================================================================
    /** Ignores null and listeners already added. UI. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    void beginGesture();
    void endGesture();

    //==============================================================================
    /** Marks the smoothed block stale; called by the processor at the start of every block. RT. */
    void startBlock (int numSamples) noexcept;

    /** Sample i of this block's smoothed processed value; computed on first use. RT. */
    float getSmoothedValue (int sampleIndex) noexcept;

    /** The whole smoothed block (one channel, at least the block's samples). RT. */
    const juce::AudioBuffer<float>& getSmoothedBuffer() noexcept;

    /** Sets the ramp length of the smoother, applied from the next computed block. */
    void setSmoothingTime (float seconds);

    /** Attaches the modulation matrix and registers this parameter's target with it. */
    void setModMatrix (ModMatrix* matrix);

    struct ModTarget
    {
        std::string targetID;
        std::string targetName;
        ModMatrix* matrix = nullptr;
    };

    const ModTarget& getModTarget() const noexcept { return modTarget; }

private:
    //==============================================================================
    void timerCallback() override;
    float getModulatedValue01 (int voice) const;
    float nextRandom01() const noexcept;
    void computeSmoothedBlock() noexcept;

    template <typename Callback>
    void callListeners (Callback&& callback)
    {
        // Indexed rather than through juce::ListenerList, whose iterator bookkeeping is not
        // safe when the audio thread (sync calls) and the timer (async calls) iterate at once.
        for (int i = listeners.size(); --i >= 0;)
            if (auto* l = listeners[i])
                callback (*l);
    }

    //==============================================================================
    const std::vector<ParameterConfig> configs;
    std::atomic<int> configIndex { 0 };
    const bool internal;
    const std::string uid;
    const std::string name;
    const std::string label;
    const bool meta, automatable;

    std::atomic<float> value { 0.0f };
    juce::Array<Listener*> listeners;
    std::atomic<bool> locked { false };

    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoother;
    juce::AudioBuffer<float> smoothedBlock;
    std::atomic<float> smoothingTime { 0.01f };
    double sampleRate = 0.0;
    std::atomic<bool> smoothingTimeChanged { false };
    int blockSize = 0;
    bool smoothedValid = false;

    std::atomic<bool> valuePending { false }, gestureStartPending { false }, gestureEndPending { false };

    ModMatrix* modMatrix = nullptr;
    ModTarget modTarget;

    mutable std::atomic<juce::uint64> randomState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Parameter)
};

} // namespace velmora
