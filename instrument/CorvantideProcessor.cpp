#include "instrument/CorvantideProcessor.h"

#include "framework/ParameterConfig.h"
#include "framework/ParameterLoader.h"
#include "sampler/LayerType.h"

#include "CorvantideResources.h"

#include <cmath>

namespace
{
velmora::ParameterLoader& getLoader()
{
    // The loader keeps state while it reads a text, and hosts may create instances on several
    // threads at once: one loader per thread.
    thread_local velmora::ParameterLoader loader;
    return loader;
}

// A release this short still ends without a click.
constexpr float minimumReleaseSeconds = 0.005f;
constexpr float silentLevelDecibels = -100.0f;   // a mapping's level at which a layer is silent
} // namespace

juce::String CorvantideProcessor::getParameterText()
{
    int size = 0;
    const auto* data = velmora::resources::getNamedResource ("Parameters_yaml", size);
    jassert (data != nullptr);
    return juce::String::fromUTF8 (data, size);
}

//==============================================================================
CorvantideProcessor::CoalescedCall::CoalescedCall (std::function<void()> fn, int interval)
    : function (std::move (fn)), intervalMs (interval)
{
}

CorvantideProcessor::CoalescedCall::~CoalescedCall()
{
    stopTimer();
}

void CorvantideProcessor::CoalescedCall::request()
{
    if (isTimerRunning())
        return;

    const auto sinceLast = juce::Time::getMillisecondCounter() - lastRunMs;

    if (! hasRun || sinceLast >= static_cast<juce::uint32> (intervalMs))
        run();
    else
        startTimer (intervalMs - static_cast<int> (sinceLast));
}

void CorvantideProcessor::CoalescedCall::timerCallback()
{
    stopTimer();
    run();
}

void CorvantideProcessor::CoalescedCall::run()
{
    hasRun = true;
    lastRunMs = juce::Time::getMillisecondCounter();
    function();
}

//==============================================================================
CorvantideProcessor::CorvantideProcessor()
    : velmora::WebProcessor (&assetServer, getParameterText(), getLoader(), getDefaultProperties()),
      assetServer (velmora::resources::getNamedResource, velmora::resources::getNamedResourceOriginalFilename),
      outputWidth (getParameter ("outputWidth")),
      tone (getParameter ("tone")),
      outputGain (getParameter ("outputGain")),
      maxVoices (getParameter ("maxVoices")),
      detune (getParameter ("detune")),
      midiChannel (getParameter ("midiChannel")),
      hammerGain (getParameter ("hammerGain")),
      pedalGain (getParameter ("pedalGain")),
      releaseTime (getParameter ("releaseTime")),
      samplerAttachment (&getConnection(), sampler, audioFileCache, mappingFileManager,
                         [this] (sampler2::MappingState state) { return transformMapping (std::move (state)); }),
      mappingFileAttachment (&getConnection(), sampler, mappingFileManager, true,
                             [this] (sampler2::MappingState state) { return transformMapping (std::move (state)); }),
      keyboardStateAttachment (&getConnection(), sampler),
      downloadAttachment (&getConnection(), [this] { return mappingFileManager.getMappingsPath(); }),
      presetManager (&getConnection(), *this, sampler, mappingFileManager, mappingFileAttachment,
                     [this] (sampler2::MappingState state) { return transformMapping (std::move (state)); }),
      mappingReload ([this] { reloadCurrentMapping(); }, reloadIntervalMs)
{
    for (auto* p : { tone, maxVoices, detune, midiChannel, hammerGain, pedalGain, releaseTime })
    {
        jassert (p != nullptr);
        p->addListener (this);
    }

    // The engine starts from the parameters' defaults, not its own.
    for (auto* p : { tone, maxVoices, detune, midiChannel })
        applyParameter (p, true);

    pageMidi.ensureSize (pageMidiBytes);

    addUIAttachment (&samplerAttachment);
    addUIAttachment (&keyboardStateAttachment);
    addUIAttachment (&presetManager);
    addUIAttachment (&downloadAttachment);
    addUIAttachment (&mappingFileAttachment);

    getConnection().bind ("sampler_getOutputEnvelope", [this] (const velmora::Value&)
    {
        const auto levels = getOutputLevels();
        return velmora::Value::array ({ levels[0], levels[1] });
    });
}

CorvantideProcessor::~CorvantideProcessor()
{
    for (auto* p : { tone, maxVoices, detune, midiChannel, hammerGain, pedalGain, releaseTime })
        if (p != nullptr)
            p->removeListener (this);
}

const juce::String CorvantideProcessor::getName() const { return "corvantide piano tavik"; }

juce::StringArray CorvantideProcessor::getAlternateDisplayNames() const
{
    return { "corvantide piano", "corvantide", "crvntd", "cvdt", "c" };
}

velmora::WebProcessor::WindowSize CorvantideProcessor::getDefaultWindowSize() const   { return { 800, 646 }; }
velmora::WebProcessor::WindowSize CorvantideProcessor::getMinWindowSize() const       { return { 400, 300 }; }
velmora::WebProcessor::WindowSize CorvantideProcessor::getMaxWindowSize() const       { return { 1200, 900 }; }
int CorvantideProcessor::getResizeMode() const                                         { return 1; }

//==============================================================================
void CorvantideProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    velmora::WebProcessor::prepareToPlay (sampleRate, samplesPerBlock);
    sampler.prepareToPlay (sampleRate, samplesPerBlock, getTotalNumOutputChannels());
    leftFollower.setSampleRate (sampleRate);
    rightFollower.setSampleRate (sampleRate);
}

void CorvantideProcessor::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& hostMidi)
{
    buffer.clear();

    // Notes from the page's keyboard join the host's in a buffer reserved beforehand, so the
    // block never allocates for them.
    auto* blockMidi = &hostMidi;

    if (keyboardStateAttachment.hasPageNotes()
        && hostMidi.data.size() + KeyboardStateAttachment::pageNoteBytes <= pageMidiBytes)
    {
        pageMidi.clear();
        pageMidi.addEvents (hostMidi, 0, -1, 0);
        keyboardStateAttachment.addPageNotes (pageMidi, pageMidiBytes);
        blockMidi = &pageMidi;
    }

    auto& midi = *blockMidi;
    keyboardStateAttachment.pushMidi (midi);

    const auto offline = isNonRealtime();
    sampler.setStreamingEnabled (! offline);

    if (offline)
        waitForLoadsWhenOffline();

    // After the wait, so an offline block already plays the tuning of a preset that arrived
    // while it waited.
    presetManager.processAudio();
    sampler.processBlock (buffer, midi);

    const auto numSamples = buffer.getNumSamples();
    const auto numChannels = buffer.getNumChannels();

    if (numSamples <= 0 || numChannels <= 0)
        return;

    if (numChannels >= 2)
    {
        // The smoothed values cover the prepared block size; a larger host block holds the last.
        const auto& widthBuffer = outputWidth->getSmoothedBuffer();
        const auto* width = widthBuffer.getReadPointer (0);
        const auto lastWidth = widthBuffer.getNumSamples() - 1;
        auto* left = buffer.getWritePointer (0);
        auto* right = buffer.getWritePointer (1);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto mid = (left[i] + right[i]) * 0.5f;
            const auto side = width[juce::jmin (i, lastWidth)] * 0.5f * (right[i] - left[i]);
            left[i] = mid - side;
            right[i] = mid + side;
        }
    }

    // Meters follow the magnitude: a level never goes below zero.
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (numChannels >= 2 ? 1 : 0);

    leftFollower.processMagnitudes (left, numSamples);
    rightFollower.processMagnitudes (right, numSamples);

    leftLevel.store (leftFollower.envelope);
    rightLevel.store (rightFollower.envelope);

    if (buffer.hasBeenCleared())
        return;

    // The ramp lands on the new gain at the block's last sample, so the next block starts there.
    const auto g0 = outputGain->getSmoothedValue (0);
    const auto g1 = outputGain->getSmoothedValue (numSamples - 1);
    const auto step = numSamples > 1 ? (g1 - g0) / static_cast<float> (numSamples - 1) : 0.0f;

    for (int c = 0; c < numChannels; ++c)
    {
        auto* samples = buffer.getWritePointer (c);

        if (numSamples == 1)
            samples[0] *= g1;
        else
            for (int i = 0; i < numSamples; ++i)
                samples[i] *= g0 + static_cast<float> (i) * step;
    }
}

//==============================================================================
Preset CorvantideProcessor::createPreset (juce::String name, bool isDAWSaveState)
{
    return presetManager.createPreset (name, isDAWSaveState, {}, false);
}

void CorvantideProcessor::loadPreset (Preset preset)
{
    presetManager.loadPreset (preset);
}

std::optional<std::string> CorvantideProcessor::validatePreset (const Preset& preset)
{
    return presetManager.validatePreset (preset, true, true);
}

//==============================================================================
bool CorvantideProcessor::isLoadInProgress() const
{
    return ! mappingFileManager.hasScanned() || mappingFileManager.isScanning()
           || mappingFileAttachment.hasLibraryNews() || presetManager.hasPendingWork() || sampler.isLoadingMapping();
}

void CorvantideProcessor::waitForLoadsWhenOffline()
{
    // An export that starts while the project's mapping is still being found or loaded would
    // render its first notes as silence. Offline there is no deadline, so wait, within a bound;
    // one wait that ran out is not repeated for every block until the loads settle.
    if (! isLoadInProgress())
    {
        offlineWaitGaveUp = false;
        return;
    }

    if (offlineWaitGaveUp)
        return;

    const auto onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (maxOfflineWaitMs);

    while (isLoadInProgress())
    {
        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            offlineWaitGaveUp = true;
            return;
        }

        // The loads are message-thread work: a host that renders on that thread cannot wait for it.
        if (onMessageThread)
        {
            mappingFileAttachment.processLibraryNews();
            presetManager.processPendingWork();
            sampler.getMappingManager().getLoader().prepareRequests();

            if (! isLoadInProgress())
                return;
        }

        juce::Thread::sleep (1);
    }
}

//==============================================================================
sampler2::MappingState CorvantideProcessor::transformMapping (sampler2::MappingState state) const
{
    // At the bottom of their ranges the gains show as -inf: the layers are silent there.
    const auto asLevel = [] (float db) { return db <= velmora::silentDecibels ? silentLevelDecibels : db; };
    const auto hammer = asLevel (hammerGain->getUserValue());
    const auto pedal = asLevel (pedalGain->getUserValue());
    const auto release = std::max (minimumReleaseSeconds, releaseTime->getUserValue());

    auto layers = state.getLayers();

    for (auto& layer : layers)
    {
        switch (static_cast<sampler2::LayerType> (layer.type))
        {
            case sampler2::LayerType::noteOff:
                // Hammer noise louder than recorded only where the pedal cannot hold it.
                layer.layerGainPlaybackDB = layer.ignoreSustain ? hammer : std::min (hammer, 0.0f);
                break;

            case sampler2::LayerType::pedalDown:
            case sampler2::LayerType::pedalUp:
                layer.layerGainPlaybackDB = pedal;
                break;

            case sampler2::LayerType::noteOn:
                layer.adsr.release = release;
                break;

            case sampler2::LayerType::ambience:
            case sampler2::LayerType::none:
            default:
                break;
        }
    }

    return state.withLayers (std::move (layers));
}

void CorvantideProcessor::reloadCurrentMapping()
{
    const auto& record = sampler.getLastSavedMapping();

    if (! record.has_value())
        return;

    // Edits the page made since the load are in no file: transformed where they are, they stay.
    if (const auto& active = sampler.getActiveJob();
        active.has_value() && &active->state.getLayers() != &record->job.state.getLayers())
    {
        sampler.setMapping (sampler2::MappingLoadJob (active->name, transformMapping (active->state), false, false));
        return;
    }

    // A mapping a preset carried has no file: its own state is transformed again.
    if (record->fileBackedMapping.file == juce::File())
        mappingFileAttachment.loadMapping ({}, record->fileBackedMapping);
    else if (auto mapping = mappingFileManager.getMapping (record->fileBackedMapping.file))
        mappingFileAttachment.loadMapping ({}, std::move (*mapping));
}

void CorvantideProcessor::applyParameter (velmora::Parameter* parameter, bool messageThread)
{
    if (parameter == tone)
        sampler.tone = static_cast<int> (parameter->getUserValue());
    else if (parameter == detune)
        sampler.getTuningManager().setDetune (parameter->getUserValue());

    if (! messageThread)
        return;

    if (parameter == maxVoices)
    {
        sampler.setMaxVoices (juce::roundToInt (parameter->getUserValue()));
    }
    else if (parameter == midiChannel)
    {
        // A new layout resets the engine: only for a real change.
        if (const auto channel = static_cast<int> (parameter->getUserValue()); channel != sampler.midiChannel.load())
        {
            sampler.midiChannel = channel;
            sampler.updateMPELayout();
        }
    }
    else if (parameter == hammerGain || parameter == pedalGain || parameter == releaseTime)
    {
        mappingReload.request();
    }
}

void CorvantideProcessor::parameterChanged (velmora::Parameter* parameter)
{
    velmora::WebProcessor::parameterChanged (parameter);
    applyParameter (parameter, true);
}

void CorvantideProcessor::parameterChangedSync (velmora::Parameter* parameter)
{
    velmora::WebProcessor::parameterChangedSync (parameter);

    // Atomics only, so automation in an offline render takes effect in its own block.
    applyParameter (parameter, false);
}
