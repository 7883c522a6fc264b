#include "framework/Processor.h"

#include "framework/ParameterLoader.h"

namespace velmora
{
namespace
{
constexpr double hostInfoThreshold = 1.0e-5;
constexpr int bypassRampSamples = 250;
const juce::String bypassUid ("bypass");
} // namespace

Processor::Processor (juce::String parameterText, ParameterLoader& loader, BusesProperties buses)
    : ProcessorBase (buses),
      resources (Resources::getInstance())
{
    bypassMix.reset (bypassRampSamples);
    bypassMix.setCurrentAndTargetValue (0.0f);

    addListener (this);

    // Every parameter exists before the first is added, so a config cannot reach a half-built set.
    for (auto& parameter : loader.loadParameters (parameterText, *this))
        addParam (std::move (parameter));
}

Processor::~Processor()
{
    if (bypassParameter != nullptr)
        bypassParameter->removeListener (this);

    removeListener (this);
    delete pendingPreset.exchange (nullptr);
}

void Processor::addParam (std::unique_ptr<Parameter> parameter)
{
    auto* p = parameter.get();

    if (p->getParameterID() == bypassUid)
    {
        p->addListener (this);
        bypassParameter = p;
        bypassTarget.store (p->getValue());
        bypassMix.setCurrentAndTargetValue (p->getValue());
    }

    p->setModMatrix (&modMatrix);
    parameters.add (p);
    parameterMap[p->getParameterID()] = p;

    if (p->isInternal())
        internalParameters.add (parameter.release());
    else
        addParameter (parameter.release());
}

//==============================================================================
Parameter* Processor::getParameter (const juce::String& uid) const
{
    const auto it = parameterMap.find (uid);
    return it != parameterMap.end() ? it->second : nullptr;
}

juce::AudioProcessorParameter* Processor::getBypassParameter() const { return bypassParameter; }

//==============================================================================
void Processor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    modMatrix.prepareToPlay (sampleRate);
    loadMeasurer.reset (sampleRate, samplesPerBlock);

    {
        const juce::SpinLock::ScopedLockType lock (dryDelayLock);
        dryDelayChannels = getTotalNumOutputChannels();
        dryDelay.prepare ({ sampleRate, static_cast<juce::uint32> (juce::jmax (1, samplesPerBlock)),
                            static_cast<juce::uint32> (juce::jmax (1, dryDelayChannels)) });
        dryDelay.setDelay (static_cast<float> (getLatencySamples()));
    }

    for (auto* p : parameters)
        p->prepareToPlay (sampleRate, samplesPerBlock);
}

void Processor::reset()
{
    {
        const juce::SpinLock::ScopedLockType lock (dryDelayLock);
        dryDelay.reset();
    }

    for (auto* p : parameters)
        p->reset();
}

void Processor::audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details)
{
    if (! details.latencyChanged)
        return;

    // Resizing allocates: the audio thread skips the dry path (silent here) while this runs
    // rather than waiting for it.
    const auto latency = getLatencySamples();
    const juce::SpinLock::ScopedLockType lock (dryDelayLock);

    if (latency > maximumDryDelay)
    {
        maximumDryDelay = latency;
        dryDelay.setMaximumDelayInSamples (maximumDryDelay);
    }

    dryDelay.setDelay (static_cast<float> (latency));
}

void Processor::updateTrackProperties (const TrackProperties& properties)
{
    if (properties.name.isNotEmpty())
        trackName = properties.name;
    else
        trackName.reset();

    trackColour = properties.colour;
}

//==============================================================================
void Processor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    const auto numSamples = buffer.getNumSamples();

    if (! buffer.hasBeenCleared())
        buffer.clear();

    for (auto* p : parameters)
        p->startBlock (numSamples);

    applyPendingPreset();
    trackHostInfo();

    // Never waits: while the message thread resizes the dry line this block has no dry path
    // (the dry signal of an instrument without input is silence anyway).
    const juce::SpinLock::ScopedTryLockType dryLock (dryDelayLock);
    const auto dryChannels = dryLock.isLocked() ? juce::jmin (buffer.getNumChannels(), getTotalNumOutputChannels(), dryDelayChannels)
                                                : 0;
    pushDrySignal (buffer, dryChannels);

    if (numSamples > 0)
    {
        const juce::AudioProcessLoadMeasurer::ScopedTimer timer (loadMeasurer, numSamples);
        process (buffer, midi);
    }
    else
    {
        process (buffer, midi);
    }

    cpuLoad.store (static_cast<float> (loadMeasurer.getLoadAsProportion()));
    mixDrySignal (buffer, dryChannels);
}

void Processor::applyPendingPreset()
{
    if (auto* pending = pendingPreset.exchange (nullptr, std::memory_order_acq_rel))
    {
        loadPreset (std::move (*pending));
        delete pending;
    }
}

void Processor::trackHostInfo()
{
    const auto rate = getSampleRate();

    if (std::abs (rate - currentSampleRate.exchange (rate)) >= hostInfoThreshold)
        for (auto* l : hostInfoListeners)
            l->sampleRateChanged (rate);

    const auto bpm = getBPMFromPlayhead();

    if (std::abs (bpm - tempo.exchange (bpm)) >= hostInfoThreshold)
    {
        for (auto* l : hostInfoListeners)
            l->bpmChanged (bpm);

        for (auto* p : parameters)
            if (p->getConfig().tempoSynced)
                p->valueChanged();
    }

    lastPlayHead = getPlayHead();
    lastPosition = lastPlayHead != nullptr ? lastPlayHead->getPosition()
                                           : juce::Optional<juce::AudioPlayHead::PositionInfo>();

    const auto signature = lastPosition.hasValue() ? lastPosition->getTimeSignature()
                                                   : juce::Optional<juce::AudioPlayHead::TimeSignature>();
    timeSignatureNumerator.store (signature.hasValue() ? signature->numerator : 0);
    timeSignatureDenominator.store (signature.hasValue() ? signature->denominator : 0);

    if (lastPosition.hasValue())
    {
        const auto nowPlaying = lastPosition->getIsPlaying();

        if (nowPlaying != playing.load())
        {
            for (auto* l : hostInfoListeners)
                l->playStateChanged (nowPlaying);

            playing.store (nowPlaying);
        }
    }
}

void Processor::pushDrySignal (const juce::AudioBuffer<float>& buffer, int dryChannels)
{
    const auto numSamples = buffer.getNumSamples();

    for (int c = 0; c < dryChannels; ++c)
    {
        const auto* samples = buffer.getReadPointer (c);

        for (int i = 0; i < numSamples; ++i)
            dryDelay.pushSample (c, samples[i]);
    }
}

void Processor::mixDrySignal (juce::AudioBuffer<float>& buffer, int dryChannels)
{
    bypassMix.setTargetValue (bypassTarget.load (std::memory_order_relaxed));

    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < numSamples; ++i)
    {
        const auto h = bypassMix.getNextValue();

        for (int c = 0; c < numChannels; ++c)
        {
            const auto dry = c < dryChannels ? dryDelay.popSample (c) : 0.0f;
            channels[c][i] = dry * h + (1.0f - h) * channels[c][i];
        }
    }

    if (numSamples > 0)
        buffer.setNotClear();
}

void Processor::process (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

//==============================================================================
void Processor::parameterChanged (Parameter* parameter)
{
    if (parameter == bypassParameter)
        bypassTarget.store (parameter->getValue());
}

void Processor::parameterChangedSync (Parameter* parameter)
{
    // Host automation arrives here on the audio thread, so an offline render follows bypass
    // without waiting for the 30 Hz timer.
    if (parameter == bypassParameter)
        bypassTarget.store (parameter->getValue());
}

void Processor::configChanged (Parameter*)
{
    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withLatencyChanged (true)
                                      .withParameterInfoChanged (true)
                                      .withProgramChanged (true)
                                      .withNonParameterStateChanged (false));
}

//==============================================================================
double Processor::usableTempo (double bpm) noexcept
{
    return std::isfinite (bpm) && bpm >= 0.01 ? bpm : 120.0;
}

double Processor::getBPMFromPlayhead() const
{
    if (lastPosition.hasValue())
        if (const auto bpm = lastPosition->getBpm(); bpm.hasValue() && *bpm >= 0.01)
            return *bpm;

    return usableTempo (defaultBPM.load());
}

double Processor::barsToSeconds (float bars) const
{
    const auto numerator = timeSignatureNumerator.load();
    const auto denominator = timeSignatureDenominator.load();
    const auto barLength = numerator > 0 && denominator > 0 ? static_cast<double> (numerator) / denominator : 1.0;
    return static_cast<double> (bars) * barLength * 4.0 * (60.0 / usableTempo (tempo.load()));
}

float Processor::getSamplesPerBeat() const
{
    return static_cast<float> (60.0 / usableTempo (tempo.load()) * currentSampleRate.load());
}

float Processor::beatsToSamples (float beats) const { return getSamplesPerBeat() * beats; }

float Processor::secondsToBeats (float seconds) const
{
    return static_cast<float> (currentSampleRate.load()) * seconds / getSamplesPerBeat();
}

float Processor::samplesToBeats (float samples) const { return samples / getSamplesPerBeat(); }

//==============================================================================
Preset Processor::createPreset (juce::String name, bool isDAWSaveState)
{
    Preset preset (isDAWSaveState);
    preset.name = name.toStdString();

    for (auto* p : parameters)
    {
        if (! isDAWSaveState && p->getParameterID() == bypassUid)
            continue;

        auto state = p->getState();

        if (! isDAWSaveState)
            state.locked = false;

        preset.addParamState (std::move (state));
    }

    return preset;
}

void Processor::loadPreset (FileBackedPreset preset)
{
    loadPreset (Preset (std::move (static_cast<Preset&> (preset))));
}

void Processor::loadPreset (Preset preset)
{
    for (const auto& state : preset.getParamStates())
        if (auto* p = getParameter (juce::String (state.uid)))
            if (! p->isLocked() || preset.isDAWSaveState)
                p->setState (state);

    for (auto* l : presetListeners)
        l->presetChanged (preset);
}

std::optional<std::string> Processor::validatePreset (const Preset&) { return std::nullopt; }

void Processor::requestPresetLoad (const Preset& preset, bool deferToAudioThread)
{
    if (! preset.available)
        return;

    if (deferToAudioThread)
        delete pendingPreset.exchange (new Preset (preset), std::memory_order_acq_rel);
    else
        loadPreset (Preset (preset));
}

void Processor::addPresetListener (PresetListener* listener)
{
    if (listener != nullptr)
        presetListeners.addIfNotAlreadyThere (listener);
}

void Processor::removePresetListener (PresetListener* listener) { presetListeners.removeAllInstancesOf (listener); }

void Processor::addHostInfoListener (HostInfoListener* listener)
{
    if (listener != nullptr)
        hostInfoListeners.addIfNotAlreadyThere (listener);
}

void Processor::removeHostInfoListener (HostInfoListener* listener) { hostInfoListeners.removeAllInstancesOf (listener); }

} // namespace velmora
