#pragma once

#include "framework/Parameter.h"
#include "webui/UIAttachment.h"

#include <atomic>

namespace velmora
{
class ConnectedProcessor;

//==============================================================================
/**
    The page's access to every parameter of the processor: listing them with their configs,
    reading and setting values (normalised, in user units and as text), stepping, locking,
    switching configs, jitter and host gestures.

    Events: "window.ui.updateParameterState" (uid, normalised value) at most once per parameter
    tick with the newest value, and "window.ui.onParameterConfigChanged" (the "param" object)
    when a config changes. A config changed off the message thread (a preset applied on the audio
    thread) is only noted there and sent from this attachment's timer.
*/
class ParameterAttachment : public UIAttachment,
                            public Parameter::Listener,
                            private juce::Timer
{
public:
    /** Neither pointer is owned; both outlive the attachment. */
    ParameterAttachment (UIConnection* connection, ConnectedProcessor* processor);

    /** Stops listening to the parameters. */
    ~ParameterAttachment() override;

    /** Listens to every parameter, host and internal. */
    void init() override;

    /** "juce_incrementPluginParameter", "juce_updatePluginParameter",
        "juce_setPluginParameterLocked", "juce_startPluginParameterGesture",
        "juce_endPluginParameterGesture", "juce_getPluginParameters", "juce_getUserValue",
        "juce_getDisplayValue", "juce_textToValue01", "juce_setDisplayValue", "juce_setConfig"
        and "juce_setParameterJitter". */
    void addBindings() override;

    //==============================================================================
    /** The page's "param" object of a parameter. UI. */
    static Value toPageObject (const Parameter& parameter);

    /** The user value one step from the current one: at least 1 % of the normalised range
        away, or step intervals when that is more; a step of 0 counts as a step down. With wrap,
        a step up from the top goes to the range's start and a step down from the bottom to its
        end. */
    static float getIncrementedUserValue (const Parameter& parameter, float step, bool wrap);

    void parameterChanged (Parameter* parameter) override;
    void configChanged (Parameter* parameter) override;
    void lockChanged (Parameter* parameter) override;

private:
    //==============================================================================
    Parameter* findParameter (const Value& args) const;
    void sendConfigChanged (Parameter& parameter);
    void timerCallback() override;

    ConnectedProcessor* processor;

    // Config index and lock last sent per parameter, in the processor's order; read on the
    // timer when a change was noted off the message thread.
    std::vector<int> sentConfigIndices;
    std::vector<bool> sentLocks;
    std::atomic<bool> configChangePending { false };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ParameterAttachment)
};

} // namespace velmora
