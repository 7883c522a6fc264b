/*
 * Links the processor's parameters to the web page in both directions. Page calls arrive through
 * the bound functions, which find a parameter by its uid and read or change it; changes travel
 * back as events sent from the listener callbacks. A config or lock change made off the message
 * thread only raises a flag, and a timer then compares the parameters with the config index and
 * lock last sent to find what differs. The listeners, those two lists and the timer are set up in
 * init, which must run before changes can be reported.
 */
#include "webui/attachments/ParameterAttachment.h"

#include "webui/ConnectedProcessor.h"

#include <cmath>
#include <stdexcept>

namespace velmora
{
namespace
{
constexpr int maximumNameLength = 100;
constexpr double minimumStep01 = 0.01;
constexpr int pendingConfigCheckHz = 30;

Value toDisplayObject (const DisplayValue& display)
{
    return { { "value", display.value.toStdString() }, { "suffix", display.suffix.toStdString() } };
}

/** The current config's parser; configs without one cannot read text. */
const std::function<float (const juce::String&)>& getParser (const Parameter& parameter)
{
    const auto& parser = parameter.getConfig().stringToValue;

    // Calling an empty std::function would throw a bare std::bad_function_call; checking first
    // gives an error that names the parameter.
    if (parser == nullptr)
        throw std::runtime_error ("Parameter " + parameter.getUid() + " cannot read a value from text");

    return parser;
}

/** A jitter from the page, kept within what a deviation in normalised units can mean. */
float limitJitter (float amount)
{
    // The finite check has to come first, because every comparison with NaN is false and jlimit
    // alone would pass it through. So 1.5 becomes 1 and -0.2 becomes 0, while infinity becomes 0
    // rather than 1.
    return std::isfinite (amount) ? juce::jlimit (0.0f, 1.0f, amount) : 0.0f;
}
} // namespace

//==============================================================================
ParameterAttachment::ParameterAttachment (UIConnection* c, ConnectedProcessor* p)
    : UIAttachment (c), processor (p)
{
    jassert (processor != nullptr);
}

ParameterAttachment::~ParameterAttachment()
{
    // Stopped before anything else, since the Timer base would stop itself only after this class's
    // own members were destroyed.
    stopTimer();

    for (auto* parameter : processor->getParameters())
        parameter->removeListener (this);
}

// Call this once: a second call would append a second set of entries to both lists.
void ParameterAttachment::init()
{
    for (auto* parameter : processor->getParameters())
    {
        parameter->addListener (this);
        // Entry i belongs to the processor's parameter i. sendConfigChanged and timerCallback both
        // rely on that order, so it must not change afterwards.
        sentConfigIndices.push_back (parameter->getConfigIndex());
        sentLocks.push_back (parameter->isLocked());
    }

    // At 30 Hz a change noted on another thread reaches the page after about 33 ms at the latest,
    // as long as the message loop is not held up.
    startTimerHz (pendingConfigCheckHz);
}

//==============================================================================
Value ParameterAttachment::toPageObject (const Parameter& parameter)
{
    // Created as an array so that a parameter without configs gives the page an empty list, not
    // null.
    auto configs = Value::array();

    for (const auto& config : parameter.getConfigs())
        configs.push_back ({ { "name", config.name }, { "choices", config.choices } });

    return {
        { "uid", parameter.getUid() },
        { "name", parameter.getName (maximumNameLength).toStdString() },
        { "value01", parameter.getValue() },
        { "defaultVal01", parameter.getDefaultValue() },
        { "locked", parameter.isLocked() },
        { "configIndex", parameter.getConfigIndex() },
        { "modTargetID", parameter.getModTarget().targetID },
        { "jitter", parameter.jitter.load() },
        { "configs", std::move (configs) },
    };
}

// Works out two candidates, one a hundredth of the normalised range away and one step intervals
// away, and returns the one further in the step's direction. On a linear range of 0 to 1000 with
// interval 1, a step of 1 from 500 gives 510 and 501, so 510 wins. On a range of 0 to 4 with
// interval 1, the same step from 2 gives 2.04 and 3, so 3 wins.
float ParameterAttachment::getIncrementedUserValue (const Parameter& parameter, float step, bool wrap)
{
    const auto userValue = parameter.getUserValue();
    const auto& range = parameter.getNormalisableRange();
    const auto top = juce::jmax (range.start, range.end);
    const auto isStepUp = step > 0.0f;

    // Wrapping is decided before any stepping and happens only when the value already sits at the
    // end; a step that merely arrives there does not jump to the other side.
    if (wrap && isStepUp && userValue >= top)
        return range.start;

    if (wrap && ! isStepUp && userValue <= range.start)
        return top;

    // The hundredth is added in normalised units, so on a skewed range the same step covers a
    // different distance in user units depending on where the value stands.
    const auto next01 = juce::jlimit (0.0, 1.0, static_cast<double> (parameter.getValue()) + (isStepUp ? minimumStep01 : -minimumStep01));
    const auto byPercent = range.convertFrom0to1 (static_cast<float> (next01));
    const auto byIntervals = userValue + range.interval * step;

    return isStepUp ? juce::jmax (byPercent, byIntervals) : juce::jmin (byPercent, byIntervals);
}

//==============================================================================
Parameter* ParameterAttachment::findParameter (const Value& args) const
{
    // The uid is argument 0 for every function that names a parameter. The result is null for an
    // unknown uid, which the callers test before using it.
    return processor->getParameter (juce::String (getArgument (args, 0, "")));
}

void ParameterAttachment::addBindings()
{
    // Every function reads all its required arguments before it looks the parameter up, so a
    // missing one is an error whichever uid was given.
    connection->bind ("juce_incrementPluginParameter", [this] (const Value& args) -> Value
    {
        const auto step = getArgument<float> (args, 1, 1.0f);
        // Wrap is optional: the size check keeps a call with two arguments valid and makes it a
        // step without wrapping.
        const auto wrap = args.size() > 2 && getArgument<bool> (args, 2, false);
        auto* parameter = findParameter (args);

        if (parameter == nullptr)
            return {};

        // The step works in user units but the reply is normalised, read back from the parameter
        // after the change, so the page sees the value it now holds.
        parameter->setUserValueNotifyingHost (getIncrementedUserValue (*parameter, step, wrap), false);
        return parameter->getValue();
    });

    connection->bind ("juce_updatePluginParameter", [this] (const Value& args) -> Value
    {
        const auto value01 = juce::jlimit (0.0f, 1.0f, getArgument<float> (args, 1, 0.0f));
        auto* parameter = findParameter (args);

        if (parameter == nullptr)
            return {};

        parameter->setValueNotifyingHost (value01, false);
        return parameter->getValue();
    });

    connection->bind ("juce_setPluginParameterLocked", [this] (const Value& args) -> Value
    {
        const auto locked = getArgument<bool> (args, 1, false);

        // Only a real change goes further, so repeating the current lock state does not tell the
        // host that there is something new to save.
        if (auto* parameter = findParameter (args); parameter != nullptr && parameter->isLocked() != locked)
        {
            parameter->setLocked (locked);

            // Locks are saved with the session: without this the host saw nothing to save.
            processor->updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged (true));
        }

        return {};
    });

    connection->bind ("juce_startPluginParameterGesture", [this] (const Value& args) -> Value
    {
        // Nothing here pairs a start with its end: the page has to send both for the same uid.
        if (auto* parameter = findParameter (args))
            parameter->beginGesture();

        return {};
    });

    connection->bind ("juce_endPluginParameterGesture", [this] (const Value& args) -> Value
    {
        if (auto* parameter = findParameter (args))
            parameter->endGesture();

        return {};
    });

    connection->bind ("juce_getPluginParameters", [this] (const Value&) -> Value
    {
        auto list = Value::array();

        for (const auto* parameter : processor->getParameters())
            list.push_back (toPageObject (*parameter));

        return list;
    });

    connection->bind ("juce_getUserValue", [this] (const Value& args) -> Value
    {
        if (auto* parameter = findParameter (args))
            return parameter->getUserValue();

        return {};
    });

    connection->bind ("juce_getDisplayValue", [this] (const Value& args) -> Value
    {
        auto* parameter = findParameter (args);

        if (parameter == nullptr)
            return {};

        // Without a second argument the current value is formatted. With one, the page can ask how
        // some other position would read without moving the parameter.
        const auto value01 = args.size() > 1 ? getArgument<float> (args, 1, 0.0f) : parameter->getValue();
        return toDisplayObject (parameter->getDisplayValue (parameter->convertFrom0to1 (value01, true)));
    });

    connection->bind ("juce_textToValue01", [this] (const Value& args) -> Value
    {
        const juce::String text (getArgument (args, 1, ""));
        auto* parameter = findParameter (args);

        if (parameter == nullptr)
            return {};

        // Only converts: the parameter keeps its value. juce_setDisplayValue parses the same way
        // but applies the result.
        return parameter->convertTo0to1 (getParser (*parameter) (text));
    });

    connection->bind ("juce_setDisplayValue", [this] (const Value& args) -> Value
    {
        const juce::String text (getArgument (args, 1, ""));

        // Typed text is a single change with no start and end calls from the page around it, hence
        // the setter that brings its own gesture.
        if (auto* parameter = findParameter (args))
            parameter->setUserValueWithGesture (getParser (*parameter) (text));

        return {};
    });

    connection->bind ("juce_setConfig", [this] (const Value& args) -> Value
    {
        // The parameter wraps the index into its configs, negative ones included.
        const auto index = getArgument<int> (args, 1, 0);

        if (auto* parameter = findParameter (args))
            parameter->setConfig (index);

        return {};
    });

    connection->bind ("juce_setParameterJitter", [this] (const Value& args) -> Value
    {
        const auto amount = limitJitter (getArgument<float> (args, 1, 0.0f));

        if (auto* parameter = findParameter (args))
            parameter->jitter.store (amount);

        return {};
    });
}

//==============================================================================
void ParameterAttachment::parameterChanged (Parameter* parameter)
{
    connection->eventCallback ("window.ui.updateParameterState", { Value (parameter->getUid()), Value (parameter->getValue()) });
}

void ParameterAttachment::configChanged (Parameter* parameter)
{
    // Building the page object allocates: another thread (a host restoring its state on its own
    // thread) only notes that something changed.
    if (juce::MessageManager::existsAndIsCurrentThread())
        sendConfigChanged (*parameter);
    else
        configChangePending.store (true, std::memory_order_release);
}

// A restored session or preset sets the locks; the page shows them with the config.
void ParameterAttachment::lockChanged (Parameter* parameter)
{
    // Can take the same route as a config change because the page object holds the lock too, and
    // the timer compares both.
    configChanged (parameter);
}

void ParameterAttachment::sendConfigChanged (Parameter& parameter)
{
    const auto index = processor->getParameters().indexOf (&parameter);

    // indexOf gives -1 for a parameter the processor does not list, and the lists are empty before
    // init; in both cases there is nothing to record, but the event still goes out.
    if (juce::isPositiveAndBelow (index, static_cast<int> (sentConfigIndices.size())))
    {
        // Recorded before sending, so a later timer pass does not report the same state again.
        sentConfigIndices[static_cast<size_t> (index)] = parameter.getConfigIndex();
        sentLocks[static_cast<size_t> (index)] = parameter.isLocked();
    }

    connection->eventCallback ("window.ui.onParameterConfigChanged", { toPageObject (parameter) });
}

void ParameterAttachment::timerCallback()
{
    // The flag is cleared before the comparison, not after it: a change noted while the loop runs
    // raises it again and is picked up at the next tick.
    if (! configChangePending.exchange (false, std::memory_order_acq_rel))
        return;

    const auto& parameters = processor->getParameters();

    // The flag does not say which parameter changed, so all are compared. Several changes between
    // two ticks give one event with the latest state, and a config switched from 0 to 1 and back
    // to 0 gives none.
    for (size_t i = 0; i < sentConfigIndices.size() && i < static_cast<size_t> (parameters.size()); ++i)
        if (auto* parameter = parameters[static_cast<int> (i)];
            parameter->getConfigIndex() != sentConfigIndices[i] || parameter->isLocked() != sentLocks[i])
            sendConfigChanged (*parameter);
}

} // namespace velmora
