/*
 * Runs the audio-block frame of the processor and moves whole presets in and out of its
 * parameters. A block starts every parameter, takes in a handed-over preset, tracks tempo and
 * transport, feeds the dry line, runs the derived process step and fades towards the dry signal
 * when bypassed. Presets arrive by one of two routes that both end in loadPreset: applied at once
 * on the calling thread, or prepared here, set by a block and finished from a timer. The host's
 * saved chunk wraps a preset as JSON inside binary XML and restores it by the first route. Threads
 * share state through atomics, a spin lock around the dry line and a mutex around the last loaded
 * preset.
 */
#include "framework/Processor.h"

#include "framework/ParameterLoader.h"
#include "framework/XMLInput.h"

#include <stdexcept>
#include <utility>

namespace velmora
{
namespace
{
constexpr double hostInfoThreshold = 1.0e-5;
constexpr int bypassRampSamples = 250;
const juce::String bypassUid ("bypass");
} // namespace

// One slot per thread, shared by all processors on that thread, which is why it records its owner.
thread_local Processor::FinishingLoad Processor::finishingLoad;

Processor::Processor (juce::String parameterText, ParameterLoader& loader, BusesProperties buses)
    : ProcessorBase (buses),
      resources (Resources::getInstance())
{
    bypassMix.reset (bypassRampSamples);
    bypassMix.setCurrentAndTargetValue (0.0f);

    // Listening to itself is how a latency change, reported through updateHostDisplay, gets back
    // to audioProcessorChanged and the dry line.
    addListener (this);

    // Every parameter exists before the first is added, so a config cannot reach a half-built set.
    for (auto& parameter : loader.loadParameters (parameterText, *this))
        addParam (std::move (parameter));
}

Processor::~Processor()
{
    // The parameter is still alive here: members and the base class, which own the parameters, are
    // destroyed after this body.
    if (bypassParameter != nullptr)
        bypassParameter->removeListener (this);

    removeListener (this);
}

void Processor::addParam (std::unique_ptr<Parameter> parameter)
{
    // The raw pointer stays in use after ownership moves at the end, to internalParameters or to
    // the JUCE base class.
    auto* p = parameter.get();

    // The mix starts at the parameter's own value, so a processor created bypassed does not fade
    // in its first block.
    if (p->getParameterID() == bypassUid)
    {
        p->addListener (this);
        bypassParameter = p;
        bypassTarget.store (p->getValue());
        bypassMix.setCurrentAndTargetValue (p->getValue());
    }

    p->setModMatrix (&modMatrix);
    // The array keeps load order and the map serves lookups. If two parameters shared a uid, both
    // would stay in the array but getParameter would find the later one.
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
        // Remembered so that a block never touches more channels of the line than were prepared,
        // even if the bus layout has changed since.
        dryDelayChannels = getTotalNumOutputChannels();
        dryBlockSize = juce::jmax (1, samplesPerBlock);
        dryDelay.prepare ({ sampleRate, static_cast<juce::uint32> (dryBlockSize),
                            static_cast<juce::uint32> (juce::jmax (1, dryDelayChannels)) });
        // Has to follow the assignment of dryBlockSize, which setDryDelay adds to the latency.
        setDryDelay (getLatencySamples());
    }

    for (auto* p : parameters)
        p->prepareToPlay (sampleRate, samplesPerBlock);
}

void Processor::reset()
{
    {
        // Clearing waits for a block that is using the line; a block that starts meanwhile goes
        // without its dry path.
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
    const juce::SpinLock::ScopedLockType lock (dryDelayLock);
    setDryDelay (getLatencySamples());
}

void Processor::setDryDelay (int latency)
{
    // A block's samples all go in before the first comes out, so the line holds the latency
    // and one more block: with room for the latency alone, the block overwrites what it delays.
    if (const auto needed = latency + dryBlockSize; needed > maximumDryDelay)
    {
        // The line grows and never shrinks. A latency of 1000 with blocks of 512 needs 1512 and
        // fits the default 192000; a latency of 191800 needs 192312 and reallocates.
        maximumDryDelay = needed;
        dryDelay.setMaximumDelayInSamples (maximumDryDelay);
    }

    dryDelay.setDelay (static_cast<float> (latency));
}

void Processor::updateTrackProperties (const TrackProperties& properties)
{
    // An empty name counts as no name, so getTrackName returns an empty optional rather than an
    // empty string.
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

    // Whatever the host passed in is discarded; the frame starts from silence and fillDrySignal
    // and process write into it.
    if (! buffer.hasBeenCleared())
        buffer.clear();

    for (auto* p : parameters)
        p->startBlock (numSamples);

    // Comes before process, so the block that takes a preset already runs with its parameter
    // values.
    presetHandOver.processBlock();
    trackHostInfo();

    // Never waits: while the message thread resizes the dry line this block has no dry path
    // (the dry signal of an instrument without input is silence anyway).
    const juce::SpinLock::ScopedTryLockType dryLock (dryDelayLock);
    // The lock object lives until the end of the method, so the push here and the pop in
    // mixDrySignal see the same line. Without the lock the count is 0 and both leave the line
    // alone.
    const auto dryChannels = dryLock.isLocked() ? juce::jmin (buffer.getNumChannels(), getTotalNumOutputChannels(), dryDelayChannels)
                                                : 0;
    // The dry line must copy the signal before process overwrites the buffer.
    fillDrySignal (buffer);
    pushDrySignal (buffer, dryChannels);

    // An empty block has no duration to measure a load against, so process runs untimed.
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

void Processor::trackHostInfo()
{
    const auto rate = getSampleRate();

    // The exchange stores the new rate even when the difference is too small to report. The
    // starting value is 48000, so a first block at 48000 calls no listener, while one at 44100
    // does.
    if (std::abs (rate - currentSampleRate.exchange (rate)) >= hostInfoThreshold)
        for (auto* l : hostInfoListeners)
            l->sampleRateChanged (rate);

    // Reads the position stored by the previous block, since lastPosition is refreshed further
    // down. A host tempo change therefore reaches the listeners one block later.
    const auto bpm = getBPMFromPlayhead();

    if (std::abs (bpm - tempo.exchange (bpm)) >= hostInfoThreshold)
    {
        for (auto* l : hostInfoListeners)
            l->bpmChanged (bpm);

        // The tempo moved without anyone setting these parameters, so they have to be told.
        for (auto* p : parameters)
            if (p->getConfig().tempoSynced)
                p->valueChanged();
    }

    lastPlayHead = getPlayHead();
    lastPosition = lastPlayHead != nullptr ? lastPlayHead->getPosition()
                                           : juce::Optional<juce::AudioPlayHead::PositionInfo>();

    const auto signature = lastPosition.hasValue() ? lastPosition->getTimeSignature()
                                                   : juce::Optional<juce::AudioPlayHead::TimeSignature>();
    // Zero stands for an unknown signature, which barsToSeconds treats as 4/4.
    timeSignatureNumerator.store (signature.hasValue() ? signature->numerator : 0);
    timeSignatureDenominator.store (signature.hasValue() ? signature->denominator : 0);

    // Without a position the last known play state is kept.
    if (lastPosition.hasValue())
    {
        const auto nowPlaying = lastPosition->getIsPlaying();

        if (nowPlaying != playing.load())
        {
            // Listeners are called before the store, so isPlaying() still returns the old state
            // inside the callback. Rate and tempo are the other way round: their new values are
            // already stored.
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
    // Setting an unchanged target does not restart the ramp, so this can run every block.
    bypassMix.setTargetValue (bypassTarget.load (std::memory_order_relaxed));

    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < numSamples; ++i)
    {
        // One step per sample frame, shared by all channels. When bypass switches on, h is 0.5
        // after 125 of the 250 samples, and the output is half dry, half processed.
        const auto h = bypassMix.getNextValue();

        for (int c = 0; c < numChannels; ++c)
        {
            // Popped even while h is 0, because the read position must advance with the samples
            // pushed; otherwise the delay would drift.
            const auto dry = c < dryChannels ? dryDelay.popSample (c) : 0.0f;
            channels[c][i] = dry * h + (1.0f - h) * channels[c][i];
        }
    }

    if (numSamples > 0)
        buffer.setNotClear();
}

void Processor::process (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}

void Processor::fillDrySignal (juce::AudioBuffer<float>&) {}

//==============================================================================
void Processor::parameterChanged (Parameter* parameter)
{
    // Only the target is stored; the ramp belongs to the audio thread, which reads the target in
    // mixDrySignal.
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
    // The latency flag brings this call back to audioProcessorChanged, which takes dryDelayLock.
    // The spin lock is not re-entrant, so a config must not change while the same thread holds it.
    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withLatencyChanged (true)
                                      .withParameterInfoChanged (true)
                                      .withProgramChanged (true)
                                      .withNonParameterStateChanged (false));
}

//==============================================================================
double Processor::usableTempo (double bpm) noexcept
{
    // Keeps 60 / bpm finite for the conversions below: NaN, infinity, zero and negative values all
    // become 120.
    return std::isfinite (bpm) && bpm >= 0.01 ? bpm : 120.0;
}

double Processor::getBPMFromPlayhead() const
{
    if (lastPosition.hasValue())
        if (const auto bpm = lastPosition->getBpm(); bpm.hasValue() && *bpm >= 0.01)
            return *bpm;

    // Any code can write defaultBPM, so it is checked like any other tempo.
    return usableTempo (defaultBPM.load());
}

double Processor::barsToSeconds (float bars) const
{
    const auto numerator = timeSignatureNumerator.load();
    const auto denominator = timeSignatureDenominator.load();
    // The bar as a fraction of a whole note; the factor 4 below turns it into quarter-note beats.
    // 6/8 gives 0.75, so 3 beats, or 1.5 seconds at 120 BPM. Without the cast, 3/4 would divide to
    // 0.
    const auto barLength = numerator > 0 && denominator > 0 ? static_cast<double> (numerator) / denominator : 1.0;
    return static_cast<double> (bars) * barLength * 4.0 * (60.0 / usableTempo (tempo.load()));
}

float Processor::getSamplesPerBeat() const
{
    // At 120 BPM and 48000 Hz a beat is 0.5 seconds, or 24000 samples.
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
        // Mirrors applyParamStates, which ignores bypass and lock flags in anything but a host
        // state.
        if (! isDAWSaveState && p->getParameterID() == bypassUid)
            continue;

        auto state = p->getState();

        if (! isDAWSaveState)
            state.locked = false;

        preset.addParamState (std::move (state));
    }

    preset.modMatrix = modMatrix.getSerializedMatrix();
    return preset;
}

void Processor::loadPreset (FileBackedPreset preset)
{
    // Moves the Preset part out, so that the Preset overload is chosen; passing the argument on as
    // it is would call this method again.
    loadPreset (Preset (std::move (static_cast<Preset&> (preset))));
}

void Processor::loadPreset (Preset preset)
{
    // Taking the load empties the slot, so a listener that calls loadPreset from its callback
    // starts an ordinary load. A slot owned by another processor is left alone.
    auto* finishing = finishingLoad.owner == this ? std::exchange (finishingLoad, {}).load : nullptr;

    if (finishing != nullptr)
    {
        // A block has set the values; what may lock, allocate or call out happens here.
        for (auto& setting : finishing->settings)
            setting.parameter->announcePreparedChange (setting.change);

        if (preset.isDAWSaveState)
            for (auto& setting : finishing->settings)
                setting.parameter->setLocked (setting.state.locked);
    }
    else
    {
        // Loads requested earlier come first, so listeners hear of the presets in order.
        presetHandOver.settle();
        // After settling nothing is pending, so no later block can write an older load's values
        // over these.
        applyParamStates (preset);
    }

    // Shared by both routes. A deferred load gets here from the timer, so its parameter values can
    // run for a few blocks with the previous connections.
    modMatrix.loadSerializedMatrix (preset.modMatrix);

    // The loop walks the live array, so a listener must not add or remove preset listeners from
    // this callback.
    for (auto* l : presetListeners)
        l->presetChanged (preset);
}

void Processor::applyParamStates (const Preset& preset)
{
    // Only a host state may move locked parameters or bypass, or set lock flags: those belong
    // to the user's session, and a preset file or a shared preset is never a host state.
    for (const auto& state : preset.getParamStates())
    {
        auto* p = getParameter (juce::String (state.uid));

        // A uid this processor does not have is skipped and the rest still loads. Parameters the
        // preset does not mention keep their values.
        if (p == nullptr)
            continue;

        if (preset.isDAWSaveState)
        {
            p->setState (state);
        }
        else if (! p->isLocked() && p != bypassParameter)
        {
            // The flag is cleared on a copy, so a lock saved in a preset file cannot lock the
            // parameter here.
            auto unlocked = state;
            unlocked.locked = false;
            p->setState (unlocked);
        }
    }
}

std::unique_ptr<PresetHandOver::Load> Processor::prepareDeferredLoad (const Preset& preset)
{
    auto load = std::make_unique<PresetHandOver::Load>();
    load->preset = preset;

    // The same filter as applyParamStates. PresetHandOver::setValues checks locks again but knows
    // nothing of bypass, so bypass has to be left out here.
    for (const auto& state : preset.paramStates)
        if (auto* p = getParameter (juce::String (state.uid)))
            if (preset.isDAWSaveState || (! p->isLocked() && p != bypassParameter))
                load->settings.push_back ({ p, p->prepareState (state), {} });

    return load;
}

void Processor::finishDeferredLoad (PresetHandOver::Load& load)
{
    // Only this thread's own call of loadPreset finishes the load: a host restoring its state on
    // another thread meanwhile loads that state as itself.
    const auto outer = std::exchange (finishingLoad, { this, &load });

    // Runs from a timer: nothing may escape into the message loop. The preset was validated when
    // it was requested, so this is not expected.
    try
    {
        // Goes through the virtual method, so an override also applies its own data for deferred
        // loads.
        loadPreset (load.preset);
    }
    catch (const std::exception& e)
    {
        resources->errorLog.logMessage ("a deferred preset load failed: " + juce::String (e.what()));
    }
    catch (...)
    {
        resources->errorLog.logMessage ("a deferred preset load failed");
    }

    // Also clears the slot when an override threw before reaching the base loadPreset; otherwise
    // the next load on this thread would pick up a load that no longer exists.
    finishingLoad = outer;
}

std::optional<std::string> Processor::validatePreset (const Preset&) { return std::nullopt; }

void Processor::requestPresetLoad (const Preset& preset, bool deferToAudioThread)
{
    if (! preset.available)
        return;

    if (deferToAudioThread)
    {
        // Checked now, while the caller can still catch the error; from the timer it could only be
        // logged.
        if (const auto error = validatePreset (preset))
            throw std::invalid_argument (*error);

        // Without running audio no block would take it.
        if (presetHandOver.isAudioRunning())
        {
            presetHandOver.post (prepareDeferredLoad (preset));
            return;
        }
    }

    // Reached by immediate requests, which are not validated here, and by deferred ones while no
    // audio runs.
    loadPreset (Preset (preset));
}

void Processor::setLastLoadedPreset (const FileBackedPreset& preset, bool deferToAudioThread)
{
    if (! preset.available)
        return;

    // requestPresetLoad validates again, but by then a refused preset would already have been
    // remembered.
    if (deferToAudioThread)
        if (const auto error = validatePreset (preset))
            throw std::invalid_argument (*error);

    // Stored before the load, so a preset listener that asks for the last loaded preset gets this
    // one.
    setLastLoadedPresetValue (preset);
    requestPresetLoad (preset, deferToAudioThread);
}

//==============================================================================
namespace
{
// These names are written into saved host sessions; changing one makes existing chunks unreadable.
const juce::Identifier stateTreeType ("stateTree");
const juce::Identifier stateProperty ("state");
const juce::Identifier lastPresetProperty ("lastLoadedPresetPath");

/** The XML of a chunk that copyXmlToBinary wrote, checked before JUCE parses it; nothing for a
    chunk of another format. Throws XMLInputError for one that is refused or not XML. */
std::unique_ptr<juce::XmlElement> readChunkXml (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 xmlChunkNumber = 0x21324356;

    // The header is 8 bytes, the format number and the text length, so a usable chunk needs at
    // least one byte more.
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != xmlChunkNumber)
        return nullptr;

    // As getXmlFromBinary reads it: a length past the end takes what is there.
    const auto declaredLength = static_cast<int> (juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4)));

    // The length is stored unsigned; one of 0x80000000 or more turns negative in the cast and is
    // turned away here with zero.
    if (declaredLength <= 0)
        return nullptr;

    // A chunk of 108 bytes that declares 500 yields the 100 bytes present; one that declares 60
    // yields 60 and the rest is ignored.
    const auto length = static_cast<size_t> (std::min (sizeInBytes - 8, declaredLength));
    return parseXMLInput ({ static_cast<const char*> (data) + 8, length }, { Processor::maximumStateSize });
}
} // namespace

void Processor::getStateInformation (juce::MemoryBlock& destData)
{
    // One copy serves both name and path, so they belong to the same preset even if another is
    // loaded meanwhile.
    const auto last = getLastLoadedPreset();
    const auto name = last.has_value() ? juce::String (last->name) : juce::String ("init");
    const auto preset = createPreset (name, true);

    juce::ValueTree tree (stateTreeType);
    tree.setProperty (stateProperty, juce::String (toJSON (preset.getState())), nullptr);
    tree.setProperty (lastPresetProperty, last.has_value() ? last->getRelativePath() : juce::String(), nullptr);

    if (const auto xml = tree.createXml())
        copyXmlToBinary (*xml, destData);
}

void Processor::setStateInformation (const void* data, int sizeInBytes)
{
    std::unique_ptr<juce::XmlElement> xml;

    try
    {
        xml = readChunkXml (data, sizeInBytes);
    }
    catch (const XMLInputError& e)
    {
        resources->errorLog.logMessage ("host state not restored: " + juce::String::fromUTF8 (e.what()));
    }

    // Covers both a refused chunk and one of another format: parameters and the remembered preset
    // stay as they are.
    if (xml == nullptr)
        return;

    const auto tree = juce::ValueTree::fromXml (*xml);

    try
    {
        auto preset = Preset::fromState (parseJSON (tree.getProperty (stateProperty).toString().toStdString()), true, nullptr);

        // A host chunk is the host's own state: it restores locks and bypass as they were saved,
        // whatever its JSON says.
        preset.isDAWSaveState = true;
        // Applied at once on the host's thread, so the parameters are in place when this call
        // returns.
        requestPresetLoad (preset, false);
    }
    catch (const std::exception& e)
    {
        // An unreadable state leaves the parameters as they are; the preset path still counts.
        resources->errorLog.logMessage ("host state not applied: " + juce::String::fromUTF8 (e.what()));
    }

    const auto file = resources->getPresetFile (tree.getProperty (lastPresetProperty).toString());

    // A preset file that has since gone leaves the previously remembered preset in place.
    if (! file.has_value() || ! file->exists())
        return;

    try
    {
        // The file is only remembered, not applied: the sound comes from the JSON above, which may
        // hold edits made after the preset was loaded.
        setLastLoadedPresetValue (file->isDirectory() ? std::nullopt : FileBackedPreset::load (*file, nullptr));
    }
    catch (const std::exception&)
    {
        setLastLoadedPresetValue (std::nullopt);
    }
}

std::optional<FileBackedPreset> Processor::getLastLoadedPreset() const
{
    const std::lock_guard<std::mutex> sl (lastPresetLock);
    return lastLoadedPreset;
}

void Processor::setLastLoadedPresetValue (std::optional<FileBackedPreset> preset)
{
    const std::lock_guard<std::mutex> sl (lastPresetLock);
    lastLoadedPreset = std::move (preset);
}

//==============================================================================
void Processor::addPresetListener (PresetListener* listener)
{
    // A listener added twice is still called once per preset.
    if (listener != nullptr)
        presetListeners.addIfNotAlreadyThere (listener);
}

void Processor::removePresetListener (PresetListener* listener) { presetListeners.removeAllInstancesOf (listener); }

void Processor::addHostInfoListener (HostInfoListener* listener)
{
    // trackHostInfo walks this array on the audio thread without a lock, so listeners should be
    // added and removed while no block runs.
    if (listener != nullptr)
        hostInfoListeners.addIfNotAlreadyThere (listener);
}

void Processor::removeHostInfoListener (HostInfoListener* listener) { hostInfoListeners.removeAllInstancesOf (listener); }

} // namespace velmora
