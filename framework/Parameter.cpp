/*
 * Holds one normalised value in an atomic and reads it through the current config's range to give
 * user units, modulated values and a smoothed ramp. A write stores the value and goes through
 * valueChanged, which calls the sync listeners at once and raises a flag that the timer turns into
 * async calls. On the audio side prepareToPlay must size the block first; then startBlock marks it
 * stale and the first smoothed read computes it. Saved states are restored either in one step with
 * setState, or in three: prepareState, applyPreparedState, announcePreparedChange.
 */
#include "framework/Parameter.h"

#include "framework/ModMatrix.h"
#include "framework/Preset.h"

#include <cmath>

namespace velmora
{
namespace
{
// Used for differences between normalised values and also, in user units, for testing intervals
// and range ends against zero.
constexpr float changeThreshold = 1.0e-5f;

bool nearlyEqual (float a, float b) noexcept { return std::abs (a - b) < changeThreshold; }

// Clamps in user units before converting and again in 0..1 afterwards, so a config's own
// conversion function neither receives nor passes on values outside its range. In a linear range
// of 20 to 120, 70 gives 0.5 and 500 gives 1.
float normalise (const velmora::ParameterConfig& config, float userValue)
{
    // Parsers read "nan" as not a number; like any other text that is no number, it means 0.
    if (std::isnan (userValue))
        userValue = 0.0f;

    const auto& range = config.range;
    const auto end = juce::jmax (range.end, range.start);

    // An empty or reversed range has no width to divide by, so it maps to 0.
    if (end <= range.start)
        return 0.0f;

    return juce::jlimit (0.0f, 1.0f, range.convertTo0to1 (juce::jlimit (range.start, end, userValue)));
}

float denormalise (const velmora::ParameterConfig& config, float value01, bool snap)
{
    const auto& range = config.range;
    const auto u = range.convertFrom0to1 (juce::jlimit (0.0f, 1.0f, value01));
    return snap ? range.snapToLegalValue (u) : u;
}

juce::uint64 makeSeed (const std::string& uid) noexcept
{
    // Distinct per parameter and per run, without touching a shared generator.
    return static_cast<juce::uint64> (juce::Time::getHighResolutionTicks())
           ^ (static_cast<juce::uint64> (std::hash<std::string>{} (uid)) << 1);
}
} // namespace

// The order of the members matters: uid is initialised before randomState, so the seed reads the
// finished member and not the moved-from argument.
Parameter::Parameter (std::string uidIn, std::string nameIn, std::vector<ParameterConfig> configsIn,
                      bool isMeta, bool isInternal, bool isAutomatable, float jitterIn, int versionHint)
    : juce::RangedAudioParameter (juce::ParameterID { juce::String (uidIn), versionHint },
                                  juce::String (nameIn),
                                  juce::AudioProcessorParameterWithIDAttributes().withMeta (isMeta)
                                                                                 .withAutomatable (isAutomatable)),
      jitter (jitterIn),
      configs (std::move (configsIn)),
      internal (isInternal),
      uid (std::move (uidIn)),
      name (std::move (nameIn)),
      meta (isMeta),
      automatable (isAutomatable),
      randomState (makeSeed (uid))
{
    jassert (! configs.empty());

    // The assertion disappears in release builds, while the default below and getConfig need at
    // least one entry. Throwing here also comes before the timer starts.
    if (configs.empty())
        throw std::invalid_argument ("parameter '" + uid + "' has no configs");

    modTarget = { "param-" + uid, name, nullptr };
    // Stored directly, so no listener flag is raised for the initial value. The config index is
    // still 0, which makes the first config's range the one used for its default.
    value.store (convertTo0to1 (configs.front().defaultValue));
    smoother.setCurrentAndTargetValue (0.0f);
    startTimerHz (30);
}

Parameter::~Parameter()
{
    // The callback uses members of this class, so the timer has to stop before they are destroyed.
    stopTimer();
}

//==============================================================================
float Parameter::getValue() const { return juce::jlimit (0.0f, 1.0f, value.load()); }

void Parameter::setValue (float newValue)
{
    // The trip through user units snaps the value. With a range of 0 to 4 in steps of 1, 0.3
    // becomes 1.2, then 1, and is stored as 0.25.
    const auto snapped = convertTo0to1 (convertFrom0to1 (newValue, true));

    // A host that repeats the same value causes no listener calls.
    if (nearlyEqual (value.load(), snapped))
        return;

    value.exchange (snapped);
    valueChanged();
}

float Parameter::getDefaultValue() const
{
    // The default belongs to the current config, so it can change after setConfig.
    const auto& config = getConfig();
    return convertTo0to1 (config.defaultValue);
}

juce::String Parameter::getName (int maximumStringLength) const
{
    return juce::String (name).substring (0, juce::jmax (0, maximumStringLength));
}

juce::String Parameter::getLabel() const { return juce::String (label); }

int Parameter::getNumSteps() const
{
    const auto& range = getConfig().range;

    // A range without a usable interval counts as continuous and reports 100 steps. Otherwise both
    // ends are counted: 0 to 4 in steps of 1 gives 5.
    if (range.interval < changeThreshold)
        return 100;

    return juce::roundToInt ((juce::jmax (range.end, range.start) - range.start) / range.interval) + 1;
}

bool Parameter::isDiscrete() const { return getConfig().discrete; }

juce::String Parameter::getText (float normalisedValue, int) const
{
    const auto& config = getConfig();
    const auto userValue = convertFrom0to1 (normalisedValue, true);

    if (config.valueToString)
    {
        // A custom snap function may land past the range end: 20 to 100 in steps of 30 snaps 100
        // to 110. Normalising and converting back clamps that before the text is made.
        const auto display = config.valueToString (config.range.convertFrom0to1 (convertTo0to1 (userValue)));
        return display.value + display.suffix;
    }

    return getDefaultValueText (userValue);
}

float Parameter::getValueForText (const juce::String& text) const
{
    const auto& config = getConfig();

    if (config.stringToValue)
        return convertTo0to1 (config.stringToValue (text));

    // Both ways of parsing end in convertTo0to1, so typed numbers outside the range are clamped;
    // snapping is left to setValue.
    return convertTo0to1 (text.getFloatValue());
}

bool Parameter::isOrientationInverted() const { return false; }
bool Parameter::isAutomatable() const { return automatable; }
bool Parameter::isMetaParameter() const { return meta; }

const juce::NormalisableRange<float>& Parameter::getNormalisableRange() const { return getConfig().range; }

//==============================================================================
float Parameter::convertTo0to1 (float userValue) const { return normalise (getConfig(), userValue); }

float Parameter::convertFrom0to1 (float value01, bool snap) const { return denormalise (getConfig(), value01, snap); }

float Parameter::getUserValue() const { return convertFrom0to1 (value.load(), true); }

// Reaches this class's listeners through setValue, but does not tell the host.
void Parameter::setUserValue (float userValue) { setValue (convertTo0to1 (userValue)); }

void Parameter::setValueNotifyingHost (float value01, bool force)
{
    // Compares the value before snapping, so a request that snaps back to the stored value still
    // passes and the host is told the stored one. With force the host hears even of an unchanged
    // value, while setValue still skips the listeners.
    if (nearlyEqual (value.load(), value01) && ! force)
        return;

    setValue (value01);

    if (! internal)
        sendValueChangedMessageToListeners (value.load());
}

void Parameter::setUserValueNotifyingHost (float userValue, bool force)
{
    setValueNotifyingHost (convertTo0to1 (userValue), force);
}

void Parameter::setUserValueWithGesture (float userValue)
{
    beginGesture();
    setUserValueNotifyingHost (userValue, false);
    endGesture();
}

float Parameter::nextRandom01() const noexcept
{
    // splitmix64 over an atomic counter: race-free on any thread, no allocation, no lock.
    auto z = randomState.fetch_add (0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 24 bits, which a float holds exactly. The largest result is 16777215/16777216,
    // so 1 is not reached.
    return static_cast<float> (z >> 40) * (1.0f / 16777216.0f);
}

float Parameter::getModulatedValue01 (int voice) const
{
    auto m = getValue();
    const auto amount = jitter.load (std::memory_order_relaxed);

    // Maps the random number to -amount..amount: with a jitter of 0.1, 0.75 adds 0.05. Each call
    // draws again, so two reads of one voice can differ.
    if (amount != 0.0f)
        m += (2.0f * nextRandom01() - 1.0f) * amount;

    if (modMatrix != nullptr)
        m += modMatrix->getModulatedValue (modTarget.targetID, voice);

    // Clamped only after both offsets are added, so they can cancel: 0.9 + 0.2 - 0.3 gives 0.8,
    // where an earlier clamp would give 0.7.
    return juce::jlimit (0.0f, 1.0f, m);
}

float Parameter::getProcessedValue (int voice) const
{
    // Snapping follows modulation, so a modulated stepped parameter still lands on its steps
    // before the processing function sees it.
    return processValue (convertFrom0to1 (getModulatedValue01 (voice), true));
}

float Parameter::processValue (float userValue) const
{
    const auto& config = getConfig();
    return config.processing ? config.processing (userValue) : userValue;
}

DisplayValue Parameter::getDisplayValue (float userValue) const
{
    const auto& config = getConfig();

    // The config's function gets the user value as passed in; the fallback through getText clamps
    // and snaps it first.
    if (config.valueToString)
        return config.valueToString (userValue);

    return { getText (convertTo0to1 (userValue), 1024), {} };
}

std::string Parameter::getTextForUserValue (float userValue) const
{
    return (getText (convertTo0to1 (userValue), 1024) + getLabel()).toStdString();
}

float Parameter::getDefaultUserValue() const
{
    const auto& range = getConfig().range;
    return juce::jlimit (range.start, juce::jmax (range.start, range.end), getConfig().defaultValue);
}

bool Parameter::isToggleRange() const
{
    const auto& range = getConfig().range;
    return std::abs (range.start) < changeThreshold && std::abs (range.end - range.interval) < changeThreshold;
}

//==============================================================================
const ParameterConfig& Parameter::getConfig() const noexcept
{
    // The list of configs is const, so the returned reference stays valid after another config
    // becomes current.
    return configs[static_cast<size_t> (configIndex.load (std::memory_order_acquire))];
}

void Parameter::setConfig (int index)
{
    const auto count = static_cast<int> (configs.size());
    // Wraps negative indexes too: with three configs, -1 gives 2 and 4 gives 1.
    const auto wrapped = ((index % count) + count) % count;

    if (index == getConfigIndex() || wrapped == getConfigIndex())
        return;

    // Must be read before the index changes, because the same normalised number means something
    // else in the new range. A user value of 5 is 0.5 in 0 to 10 but 0.25 in 0 to 20.
    const auto userValue = getUserValue();
    configIndex.store (wrapped, std::memory_order_release);
    callListeners ([this] (Listener& l) { l.configChanged (this); });
    // Forced, so the host is told even if the normalised number stays the same.
    setUserValueNotifyingHost (userValue, true);
}

void Parameter::setLocked (bool shouldBeLocked)
{
    // Only records the flag and tells listeners; the setters here do not consult it.
    locked.store (shouldBeLocked);
    callListeners ([this] (Listener& l) { l.lockChanged (this); });
}

ParamState Parameter::getState() const
{
    return { uid, getUserValue(), getConfig().name, jitter.load(), isLocked() };
}

void Parameter::setState (const ParamState& state)
{
    // The config goes first so the value is clamped and snapped in its own config's units.
    for (size_t i = 0; i < configs.size(); ++i)
        if (configs[i].name == state.config)
            setConfig (static_cast<int> (i));

    setUserValueWithGesture (state.value);
    setLocked (state.locked);
    jitter.store (state.jitter);
}

Parameter::PreparedState Parameter::prepareState (const ParamState& state) const
{
    PreparedState prepared;

    // Without a matching name the index stays -1 and the current config is used; with duplicate
    // names the last match wins.
    for (size_t i = 0; i < configs.size(); ++i)
        if (configs[i].name == state.config)
            prepared.configIndex = static_cast<int> (i);

    // Snapped as setValue snaps, in the config the value will be read through.
    const auto& config = prepared.configIndex >= 0 ? configs[static_cast<size_t> (prepared.configIndex)] : getConfig();
    prepared.value01 = normalise (config, denormalise (config, normalise (config, state.value), true));
    prepared.jitter = state.jitter;
    prepared.locked = state.locked;
    return prepared;
}

Parameter::PreparedChange Parameter::applyPreparedState (const PreparedState& state)
{
    PreparedChange change;

    if (state.configIndex >= 0 && state.configIndex < static_cast<int> (configs.size())
        && configIndex.exchange (state.configIndex, std::memory_order_acq_rel) != state.configIndex)
        change.config = true;

    jitter.store (state.jitter);

    // The exchange stores the new value in either case, but listeners are told only when it
    // differs from the old one.
    if (! nearlyEqual (value.exchange (state.value01), state.value01))
    {
        change.value = true;
        valueChanged();
    }

    return change;
}

void Parameter::announcePreparedChange (PreparedChange change)
{
    if (change.config)
        callListeners ([this] (Listener& l) { l.configChanged (this); });

    // A config change alone is still announced, since the same normalised value now reads as
    // another user value.
    if (! change.config && ! change.value)
        return;

    beginGesture();

    if (! internal)
        sendValueChangedMessageToListeners (value.load());

    endGesture();
}

//==============================================================================
void Parameter::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere (listener);
}

void Parameter::removeListener (Listener* listener) { listeners.removeAllInstancesOf (listener); }

void Parameter::beginGesture()
{
    if (internal)
        return;

    beginChangeGesture();
    callListeners ([this] (Listener& l) { l.gestureStartedSync (this); });
    gestureStartPending.store (true);
}

void Parameter::endGesture()
{
    if (internal)
        return;

    endChangeGesture();
    callListeners ([this] (Listener& l) { l.gestureEndedSync (this); });
    gestureEndPending.store (true);
}

void Parameter::valueChanged()
{
    // Several changes between two timer ticks merge into one async call.
    valuePending.store (true);
    callListeners ([this] (Listener& l) { l.parameterChangedSync (this); });
}

void Parameter::timerCallback()
{
    // Each flag is cleared before its listeners run, so a change made inside a callback is
    // delivered on a later tick.
    if (valuePending.exchange (false))
        callListeners ([this] (Listener& l) { l.parameterChanged (this); });

    if (gestureStartPending.exchange (false))
        callListeners ([this] (Listener& l) { l.gestureStarted (this); });

    if (gestureEndPending.exchange (false))
        callListeners ([this] (Listener& l) { l.gestureEnded (this); });
}

//==============================================================================
void Parameter::prepareToPlay (double newSampleRate, int samplesPerBlock)
{
    sampleRate = newSampleRate;
    // Turns seconds into whole ramp steps: 0.5 s at 48000 Hz gives 24000.
    smoother.reset (static_cast<int> (std::floor (static_cast<double> (smoothingTime.load()) * sampleRate)));
    smoothedBlock.setSize (1, juce::jmax (1, samplesPerBlock), false, true, false);
    smoothedBlock.clear();
    smoothedValid = false;
}

void Parameter::startBlock (int numSamples) noexcept
{
    // The block was sized in prepareToPlay; a larger host block is smoothed over what fits.
    blockSize = juce::jlimit (0, smoothedBlock.getNumSamples(), numSamples);
    // The ramp is computed on the first read. In a block where nobody reads it, the smoother does
    // not advance.
    smoothedValid = false;
}

void Parameter::setSmoothingTime (float seconds)
{
    // The time is stored before the flag, so the thread that sees the flag also sees the new time.
    // The smoother itself is touched only in computeSmoothedBlock.
    smoothingTime.store (juce::jmax (0.0f, seconds));
    smoothingTimeChanged.store (true);
}

void Parameter::computeSmoothedBlock() noexcept
{
    if (smoothingTimeChanged.exchange (false))
        smoother.reset (static_cast<int> (std::floor (static_cast<double> (smoothingTime.load()) * sampleRate)));

    // The target is taken once per block without a voice, so jitter and modulation move the ramp
    // per block, not per sample.
    smoother.setTargetValue (getProcessedValue (-1));

    const auto n = blockSize;
    const auto start = smoother.getCurrentValue();
    // Skipping gives the smoother's value n steps on, and the block is filled with a straight line
    // towards it. From 0 to 1 over 4 samples that is 0, 0.25, 0.5, 0.75; the end value opens the
    // next block.
    const auto end = n > 0 ? smoother.skip (n) : start;
    auto* samples = smoothedBlock.getWritePointer (0);
    const auto increment = n > 0 ? (end - start) / static_cast<float> (n) : 0.0f;

    for (int i = 0; i < n; ++i)
        samples[i] = start + static_cast<float> (i) * increment;

    smoothedValid = true;
}

float Parameter::getSmoothedValue (int sampleIndex) noexcept
{
    if (! smoothedValid)
        computeSmoothedBlock();

    if (blockSize == 0)
        return smoother.getCurrentValue();

    // An index past the block repeats its last sample, which covers host blocks larger than the
    // prepared size.
    return smoothedBlock.getSample (0, juce::jlimit (0, blockSize - 1, sampleIndex));
}

const juce::AudioBuffer<float>& Parameter::getSmoothedBuffer() noexcept
{
    if (! smoothedValid)
        computeSmoothedBlock();

    // Only the first blockSize samples belong to this block; those after them keep older contents.
    return smoothedBlock;
}

//==============================================================================
void Parameter::setModMatrix (ModMatrix* matrix)
{
    modTarget.matrix = matrix;

    if (matrix != nullptr)
        matrix->registerTarget (modTarget.targetID, modTarget.targetName);

    // Set after registration, because getModulatedValue01 queries the matrix once this is
    // non-null. Passing null ends the modulation.
    modMatrix = matrix;
}

} // namespace velmora
