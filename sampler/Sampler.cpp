#include "sampler/Sampler.h"

#include "sampler/SoundData.h"

#include <array>
#include <limits>

namespace sampler2
{
Sampler::Sampler (bool shouldStream)
    : juce::MPESynthesiserBase (noteTracker),
      streamingEnabled (shouldStream),
      messageVelocityCurve (SegmentCurve::getDefault()),
      audioVelocityCurve (messageVelocityCurve)
{
    context.streamWorker = &streamWorker;
    noteTracker.setListener (this);

    for (auto& voice : voices)
        voice = std::make_unique<Voice> (context, static_cast<NoteSoundPlayer::Engine&> (*this),
                                         static_cast<Voice::Owner&> (*this), layerCounters);

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        ambiencePlayers[static_cast<size_t> (i)] = std::make_unique<NoteSoundPlayer> (context, static_cast<NoteSoundPlayer::Engine&> (*this));
        sustainDownPools[static_cast<size_t> (i)] = std::make_unique<PedalPlayerPool> (context);
        sustainUpPools[static_cast<size_t> (i)] = std::make_unique<PedalPlayerPool> (context);
    }

    mappingManager.getPool().getLoader().setAsynchronous (streamingEnabled);
    streamWorker.setStreamingEnabled (streamingEnabled);
    forEachPlayer ([this] (SoundPointPlayer& player) { player.setStreamingEnabled (streamingEnabled); });

    Command legacy { CommandType::zoneLayout };
    applyZoneLayout (legacy);
    mappingManager.addListener (this);
    startTimerHz (30);
}

Sampler::~Sampler()
{
    stopTimer();
    mappingManager.removeListener (this);
    streamWorker.stop();
}

template <typename Function>
void Sampler::forEachPlayer (Function&& function)
{
    for (auto& voice : voices)
        for (int i = 0; i < Voice::numPlayers; ++i)
            function (static_cast<SoundPointPlayer&> (voice->getPlayer (i)));

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        function (static_cast<SoundPointPlayer&> (*ambiencePlayers[static_cast<size_t> (i)]));

        for (int p = 0; p < PedalPlayerPool::numPlayers; ++p)
        {
            function (sustainDownPools[static_cast<size_t> (i)]->getPlayer (p));
            function (sustainUpPools[static_cast<size_t> (i)]->getPlayer (p));
        }
    }
}

void Sampler::setStreamJobSize (int samples)
{
    if (samples == streamJobSize.load() || samples <= 0)
        return;

    streamJobSize = samples;
    forEachPlayer ([samples] (SoundPointPlayer& player) { player.setStreamJobSize (samples); });
}

//==============================================================================
void Sampler::prepareToPlay (double newRate, int samplesPerBlock, int numOutputChannels)
{
    setCurrentPlaybackSampleRate (newRate);

    blockSize = std::max (1, samplesPerBlock);

    // Players render at most as many channels as a sound may bring; further outputs stay silent.
    const auto channels = juce::jlimit (1, PlayerContext::maxSourceChannels, numOutputChannels);
    const auto length = PlayerContext::scratchLengthFor (blockSize);

    context.sourceScratch.setSize (PlayerContext::maxSourceChannels, length, false, true, true);
    context.amplitudeBuffer.setSize (1, blockSize, false, true, true);
    context.sourceScratch.clear();
    context.samplesPerBlock = blockSize;
    mixBuffer.setSize (channels, blockSize, false, true, true);
    mixBuffer.clear();

    for (auto& voice : voices)
        voice->prepare (blockSize, channels);

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        ambiencePlayers[static_cast<size_t> (i)]->prepare (blockSize, channels);
        sustainDownPools[static_cast<size_t> (i)]->prepare (blockSize, channels);
        sustainUpPools[static_cast<size_t> (i)]->prepare (blockSize, channels);
    }
}

void Sampler::setCurrentPlaybackSampleRate (double newRate)
{
    juce::MPESynthesiserBase::setCurrentPlaybackSampleRate (newRate);
    currentRate = newRate;
    portamento.setSampleRate (newRate);

    for (auto& voice : voices)
        voice->setSampleRate (newRate);

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        ambiencePlayers[static_cast<size_t> (i)]->setSampleRate (newRate);
        sustainDownPools[static_cast<size_t> (i)]->setSampleRate (newRate);
        sustainUpPools[static_cast<size_t> (i)]->setSampleRate (newRate);
    }
}

//==============================================================================
void Sampler::processBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept
{
    // Offline, the players' read-ahead requests of the whole block wake the worker once.
    const StreamJobWorker::WakeBatch wakeBatch (streamWorker, buffer.getNumSamples());

    context.interpolationQuality.store (interpolationQuality.load (std::memory_order_relaxed), std::memory_order_relaxed);
    context.tone.store (tone.load (std::memory_order_relaxed), std::memory_order_relaxed);

    tuning.processAudio();
    applyCommands();
    adoptVelocityCurve();

    // Nothing sounds that a change could cut: it applies now, and the block's first notes play.
    if (resetPending && ! resetInProgress && isSilent())
        finishReset();

    // Before the block's MIDI, so a note at its very start already plays a new mapping.
    mappingManager.processQueued ([this] (const MappingLoadJob& job) { updatePlayersForMapping (job.state); });

    if (blockSize <= 0)
    {
        buffer.clear();
        return;
    }

    // Silence is written too: a block in which nothing renders leaves the output untouched.
    buffer.clear();
    renderNextBlock (buffer, midi, 0, buffer.getNumSamples());

    // The base stops at the block's end. Events at or past it (every event of an empty block,
    // which hosts send to flush) still count, at the next block's start: a lost note-off hangs.
    for (auto it = midi.findNextSamplePosition (buffer.getNumSamples()); it != midi.cend(); ++it)
        handleMidiEvent ((*it).getMessage());
}

bool Sampler::isSilent() const noexcept
{
    if (numActiveVoices > 0)
        return false;

    for (int i = 0; i < numLayerPlayers; ++i)
        if (ambiencePlayers[static_cast<size_t> (i)]->isSounding() || sustainDownPools[static_cast<size_t> (i)]->isActive()
            || sustainUpPools[static_cast<size_t> (i)]->isActive())
            return false;

    return true;
}

void Sampler::finishReset() noexcept
{
    resetPending = false;
    resetInProgress = false;
    hardReset = false;

    // Not through setVoiceCount: its reset request would hold back the MIDI of the block this
    // reset ends in.
    if (pendingVoiceCount > 0)
    {
        voiceCount = juce::jlimit (1, maxVoices, pendingVoiceCount);
        pendingVoiceCount = -1;
    }

    if (preloadChanged)
    {
        // Notes wait until every sound is marked for reloading, so none starts on a preload
        // the loader is about to rewrite.
        preloadChanged = false;
        reloadInProgress = true;
        reloadWanted = true;
    }
}

void Sampler::queue (Command command)
{
    commands.enqueue (command);
}

void Sampler::applyCommands() noexcept
{
    Command command { CommandType::softStopAll };

    while (commands.try_dequeue (command))
    {
        switch (command.type)
        {
            case CommandType::zoneLayout:       applyZoneLayout (command); resetPending = true; break;
            case CommandType::voiceCount:       applyVoiceCount (command.value); break;
            case CommandType::preloadChanged:   stopAllPlayers (false); preloadChanged = true; break;
            case CommandType::hardReset:        stopAllPlayers (true); break;
            case CommandType::softStopAll:      stopAllPlayers (false); break;
        }
    }
}

void Sampler::applyVoiceCount (int count) noexcept
{
    if (streamingEnabled)
    {
        pendingVoiceCount = count;
        resetPending = true;
        return;
    }

    // Rendering offline there is no silent block to wait for: voices above the new count are
    // released now, so none is left hanging where no note-off can reach it.
    for (int i = juce::jlimit (0, maxVoices, count); i < maxVoices; ++i)
        voices[static_cast<size_t> (i)]->stop();

    setVoiceCount (count);
}

void Sampler::applyZoneLayout (const Command& command) noexcept
{
    if (command.mpe)
        noteTracker.setLowerZoneLayout (command.perNoteBendRange, command.bendRange);
    else if (command.channel > 0)
        noteTracker.setLegacyLayout (command.channel, command.channel, command.bendRange);
    else
        noteTracker.setLegacyLayout (1, 16, command.bendRange);
}

//==============================================================================
void Sampler::loadMapping (const MappingLoadRecord& record)
{
    lastSavedMapping = record;
    setMapping (record.job);
}

void Sampler::setMapping (const MappingLoadJob& job)
{
    activeJob = job;

    if (job.forceReload)
        requestReset (true);

    mappingManager.loadMapping (job);
}

void Sampler::resetMapping()
{
    // The manager's reset leaves a nameless state; the "init" job after it is what stays.
    lastSavedMapping.reset();
    mappingManager.reset();
    mappingManager.getPool().clear();
    setMapping (MappingLoadJob ({}, MappingState(), true, true));
}

void Sampler::requestReset (bool hard) noexcept
{
    // A soft request never softens a hard one still waiting.
    if (hard)
        hardReset = true;

    if (streamingEnabled)
        resetPending = true;
}

void Sampler::setVoiceCount (int count) noexcept
{
    requestReset (false);
    voiceCount = juce::jlimit (1, maxVoices, count);
}

void Sampler::setMPESettings (bool enabled, int bendRange, int perNoteBendRange)
{
    if (enabled == mpeEnabled && bendRange == pitchBendRange && perNoteBendRange == perNotePitchBendRange)
        return;

    mpeEnabled = enabled;
    pitchBendRange = bendRange;
    perNotePitchBendRange = perNoteBendRange;
    updateMPELayout();
}

void Sampler::updateMPELayout()
{
    Command command { CommandType::zoneLayout };
    command.mpe = mpeEnabled;
    command.bendRange = pitchBendRange;
    command.perNoteBendRange = perNotePitchBendRange;
    command.channel = juce::jlimit (0, 16, midiChannel.load());
    queue (command);
}

void Sampler::setMaxVoices (int count)
{
    count = juce::jlimit (1, maxVoices, count);

    // Compared with the last request, not the applied count: a change back before the engine
    // fell silent must still be applied.
    if (count == requestedVoiceCount)
        return;

    requestedVoiceCount = count;

    Command command { CommandType::voiceCount };
    command.value = count;
    queue (command);
}

void Sampler::setPreloadSize (int samples)
{
    if (samples == preloadSettings.preloadSize.load())
        return;

    preloadSettings.preloadSize = samples;
    queue ({ CommandType::preloadChanged });
}

void Sampler::setStreamingEnabled (bool shouldStream) noexcept
{
    const auto effective = shouldStream && ! forceSync;

    if (effective == streamingEnabled)
        return;

    streamingEnabled = effective;
    mappingManager.getPool().getLoader().setAsynchronous (effective);

    // Offline, every job plans on this thread from now on; the worker idles.
    streamWorker.setStreamingEnabled (effective);
    forEachPlayer ([effective] (SoundPointPlayer& player) { player.setStreamingEnabled (effective); });
}

//==============================================================================
void Sampler::setVelocityCurve (std::shared_ptr<const SegmentCurve> curve)
{
    if (curve == nullptr)
        return;

    messageVelocityCurve = curve;
    curveToAudio.enqueue (std::move (curve));
}

void Sampler::adoptVelocityCurve() noexcept
{
    // Taken only when the replaced curve can go back: the audio thread never frees one.
    while (curveFromAudio.size_approx() < curveFromAudio.max_capacity())
    {
        auto* next = curveToAudio.peek();

        if (next == nullptr)
            break;

        auto replaced = std::move (audioVelocityCurve);
        audioVelocityCurve = std::move (*next);
        curveToAudio.pop();
        curveFromAudio.try_enqueue (std::move (replaced));
    }
}

void Sampler::timerCallback()
{
    std::shared_ptr<const SegmentCurve> retired;

    while (curveFromAudio.try_dequeue (retired))
        retired.reset();

    if (reloadWanted.exchange (false))
    {
        mappingManager.getPool().reloadAll();
        reloadInProgress = false;
    }
}

//==============================================================================
PlayedNote Sampler::makePlayedNote (const juce::MPENote& mpeNote) const noexcept
{
    PlayedNote played;
    played.note = mpeNote;
    played.initialVelocity = mpeNote.noteOnVelocity;
    played.initialNoteOffVelocity = mpeNote.noteOffVelocity;

    const auto userCurve = [this] (juce::MPEValue v)
    {
        return juce::MPEValue::from14BitInt (juce::roundToInt (audioVelocityCurve->getValue (v.asUnsignedFloat()) * 16383.0f));
    };

    played.preSamplerVelocity = userCurve (mpeNote.noteOnVelocity);
    played.preSamplerNoteOffVelocity = userCurve (mpeNote.noteOffVelocity);

    const auto& state = mappingManager.getAudioThreadState();
    const auto mappingCurve = [&state] (juce::MPEValue v)
    {
        const auto value = state.velocityCurve != nullptr ? state.velocityCurve->getValue (v.asUnsignedFloat()) : v.asUnsignedFloat();
        return juce::MPEValue::from14BitInt (juce::jlimit (0, 16383, juce::roundToInt (value * 16383.0f)));
    };

    played.note.noteOnVelocity = mappingCurve (played.preSamplerVelocity);
    played.note.noteOffVelocity = mappingCurve (played.preSamplerNoteOffVelocity);
    return played;
}

Voice* Sampler::findFreeVoice() noexcept
{
    const auto count = voiceCount.load (std::memory_order_relaxed);
    Voice* oldest = nullptr;
    std::array<int, 128> newestStart;
    newestStart.fill (-1);

    for (int i = 0; i < count; ++i)
    {
        auto* voice = voices[static_cast<size_t> (i)].get();

        if (! voice->isActive())
            return voice;

        if (oldest == nullptr || voice->getStartOrder() < oldest->getStartOrder())
            oldest = voice;

        auto& newest = newestStart[static_cast<size_t> (voice->getStartNote().note.initialNote & 127)];
        newest = std::max (newest, voice->getStartOrder());
    }

    // An earlier strike of a key struck again under the pedal goes first: repeated chords would
    // otherwise spend every voice on copies of their keys and steal the bass the pedal holds.
    Voice* restruck = nullptr;

    for (int i = 0; i < count; ++i)
    {
        auto* voice = voices[static_cast<size_t> (i)].get();
        const auto& note = voice->getCurrentNote().note;

        if (voice->getStartOrder() < newestStart[static_cast<size_t> (voice->getStartNote().note.initialNote & 127)]
            && note.keyState != juce::MPENote::keyDown && note.keyState != juce::MPENote::keyDownAndSustained
            && (restruck == nullptr || voice->getStartOrder() < restruck->getStartOrder()))
            restruck = voice;
    }

    // Stealing fades the chosen voice's players and reuses it at once.
    auto* stolen = restruck != nullptr ? restruck : oldest;

    if (stolen != nullptr)
        stolen->stop();

    return stolen;
}

void Sampler::noteAdded (juce::MPENote mpeNote)
{
    if (resetPending || reloadInProgress)
        return;

    silenceSamples = 0;
    auto* voice = findFreeVoice();

    if (voice == nullptr)
        return;

    auto note = makePlayedNote (mpeNote);
    note.tuningOffset = getTuningOffset (mpeNote.initialNote, mpeNote.midiChannel);

    const auto u = note.getTunedNote();
    const auto source = portamento.getGlideSource (mpeNote.initialNote);
    const auto glide = glideAmount.load (std::memory_order_relaxed);

    // With the glide amount at 0 both widths are 0 and the note starts at its own pitch.
    auto glideStart = note.tuningOffset + source;
    glideStart = juce::jlimit (u - std::min (150.0f * glide, 24.0f), u + std::min (80.0f * glide, 16.0f), glideStart);
    glideStart = juce::jlimit (u - 36.0f, u + 36.0f, glideStart);

    ++noteCounter;
    voice->start (note, noteCounter, glideStart, mappingManager.getAudioThreadState(),
                  mappingManager.getAudioGeneration(), tone.load (std::memory_order_relaxed));

    // A key struck again while the pedal holds its earlier notes has one damper: only the newest
    // strike's release sound plays when the pedal lifts. Each strike's, starting on the same
    // sample from the same recording, added up in phase (30 strikes, a burst 20 dB too loud).
    for (int v = 0; v < numActiveVoices;)
    {
        auto& other = *activeVoices[static_cast<size_t> (v)];

        if (&other != voice && other.getCurrentNote().note.initialNote == mpeNote.initialNote
            && other.getCurrentNote().note.keyState == juce::MPENote::sustained)
            other.dropWaitingReleases();

        // A stop can take the voice out of the set: its place then holds the next one.
        if (v < numActiveVoices && activeVoices[static_cast<size_t> (v)] == &other)
            ++v;
    }

    startAmbience (note);
}

void Sampler::startAmbience (const PlayedNote& note) noexcept
{
    const auto& state = mappingManager.getAudioThreadState();
    const auto numLayers = std::min (state.getNumLayers(), numLayerPlayers);

    for (int i = 0; i < numLayers; ++i)
    {
        const auto& layer = state.getLayer (i);

        if (layer.type != static_cast<int> (LayerType::ambience))
            continue;

        auto& player = *ambiencePlayers[static_cast<size_t> (i)];

        if (player.isActive() && player.getNote().note.keyState != juce::MPENote::off)
            continue;

        if (layer.getNumNoteGroups() == 0 || layer.getNoteGroup (0).getSoundPoints().empty())
            continue;

        const auto& point = layer.getNoteGroup (0).getSoundPoints().front();

        if (point.soundData == nullptr || ! point.soundData->isLoaded() || ! point.soundData->isReady())
            continue;

        if (! player.isActive() || ! player.getPoint().has_value() || player.getPoint()->soundID != point.soundID)
            player.start (point, layer, state, mappingManager.getAudioGeneration(), note, -1.0f);

        player.noteOn (note);
    }
}

void Sampler::restartAmbiencePlayers() noexcept
{
    if (numActiveVoices == 0)
        return;

    PlayedNote note;
    auto& first = *activeVoices[0];

    for (int i = 0; i < Voice::numPlayers; ++i)
    {
        if (first.isPlayerActive (i))
        {
            note = first.getPlayer (i).getNote();
            break;
        }
    }

    startAmbience (note);
}

void Sampler::notePitchbendChanged (juce::MPENote mpeNote)
{
    noteKeyStateChanged (mpeNote);
}

void Sampler::noteKeyStateChanged (juce::MPENote mpeNote)
{
    if (resetPending)
        return;

    const auto note = makePlayedNote (mpeNote);
    const auto count = voiceCount.load (std::memory_order_relaxed);

    for (int i = 0; i < count; ++i)
    {
        auto& voice = *voices[static_cast<size_t> (i)];

        if (voice.getCurrentNote().note.initialNote == mpeNote.initialNote)
            voice.noteUpdated (note);
    }
}

void Sampler::noteReleased (juce::MPENote mpeNote)
{
    // The tracker calls this only once no pedal holds the note any more.
    if (resetPending)
        return;

    const auto count = voiceCount.load (std::memory_order_relaxed);
    const auto released = makePlayedNote (mpeNote);

    for (int i = 0; i < count; ++i)
    {
        auto& voice = *voices[static_cast<size_t> (i)];

        if (voice.getStartNote().note.noteID == mpeNote.noteID)
            voice.noteReleased (released);
    }
}

//==============================================================================
void Sampler::handleMidiEvent (const juce::MidiMessage& message)
{
    const auto controller = message.isController() ? message.getControllerNumber() : -1;
    const auto value = controller >= 0 ? message.getControllerValue() : 0;

    // The channel-mode messages speak for the channels the engine listens to.
    const auto forThisEngine = noteTracker.acceptsChannel (message.getChannel());
    const auto resetsControllers = controller == 121 && forThisEngine;

    // A pedal on a channel the engine does not listen to is another instrument's.
    const auto pedal = forThisEngine && (controller == 64 || controller == 66) ? controller : -1;

    if (resetPending || reloadInProgress)
    {
        // The pedals' states survive a reset: a lost pedal-up would leave every later note ringing.
        if (pedal == 64 || resetsControllers)
        {
            sustainDown = pedal == 64 && value >= 64;
            noteTracker.setSustainPedal (sustainDown);
        }

        if (pedal == 66 || resetsControllers)
            noteTracker.setSostenutoPedal (pedal == 66 && value >= 64);

        // So do the channels' bends and expression, which a note played after the reset takes.
        if (message.isPitchWheel() || message.isChannelPressure() || controller == 74)
            noteTracker.processNextMidiEvent (message);

        return;
    }

    switch (controller)
    {
        case 64:
            if (pedal == 64 && value < 64)
                sustainPedalReleased();
            else if (pedal == 64)
                sustainPedalPressed();
            break;

        case 66:
            if (pedal == 66)
                noteTracker.setSostenutoPedal (value >= 64);
            break;

        case 120:
            // All sound off: every player fades over the stop time, so the cut does not click.
            if (forThisEngine)
                stopAllPlayers (false);
            break;

        case 121:
            // Reset all controllers: the pedals go up and let go of what they held; the tracker
            // centres the bends. Notes whose keys are down keep sounding.
            if (resetsControllers)
            {
                sustainPedalReleased();
                noteTracker.setSostenutoPedal (false);
            }
            break;

        default:
            break;
    }

    juce::MPESynthesiserBase::handleMidiEvent (message);
    portamento.processMidiMessage (message);
}

void Sampler::triggerPedalLayers (LayerType type) noexcept
{
    const auto& state = mappingManager.getAudioThreadState();
    const auto numLayers = std::min (state.getNumLayers(), numLayerPlayers);

    for (int i = 0; i < numLayers; ++i)
    {
        const auto& layer = state.getLayer (i);

        if (layer.type != static_cast<int> (type) || layer.getNumNoteGroups() == 0)
            continue;

        const auto& points = layer.getNoteGroup (0).getSoundPoints();

        if (points.empty())
            continue;

        auto& counter = layerCounters[static_cast<size_t> (i)];
        counter = counter + 1;
        const auto& point = points[static_cast<size_t> (counter % static_cast<int> (points.size()))];

        if (point.soundData == nullptr || ! point.soundData->isLoaded())
            continue;

        auto& pools = type == LayerType::pedalDown ? sustainDownPools : sustainUpPools;
        auto& others = type == LayerType::pedalDown ? sustainUpPools : sustainDownPools;
        pools[static_cast<size_t> (i)]->trigger (point, layer, state, mappingManager.getAudioGeneration());

        for (auto& pool : others)
            pool->softStopAll();
    }
}

void Sampler::sustainPedalPressed() noexcept
{
    if (sustainDown)
        return;

    sustainDown = true;
    triggerPedalLayers (LayerType::pedalDown);

    // The tracker holds the notes and tells the voices their new key states.
    noteTracker.setSustainPedal (true);
}

void Sampler::sustainPedalReleased() noexcept
{
    if (! sustainDown)
        return;

    sustainDown = false;
    triggerPedalLayers (LayerType::pedalUp);
    noteTracker.setSustainPedal (false);
}

//==============================================================================
void Sampler::soundDataLoaded (SoundData*)
{
    // Loading threads only raise a flag; the audio thread restarts the ambience at its next block.
    soundDataArrived = true;
}

float Sampler::getTuningOffset (int note, int channel) noexcept
{
    return static_cast<float> (tuning.getNoteOffset (note, channel));
}

void Sampler::retrigger (NoteSoundPlayer& starting) noexcept
{
    const auto& layer = *starting.getLayer();
    const auto startingPitch = starting.getNote().getTunedNote();

    for (int v = 0; v < numActiveVoices;)
    {
        auto& voice = *activeVoices[static_cast<size_t> (v)];

        for (int i = 0; i < Voice::numPlayers; ++i)
        {
            auto& other = voice.getPlayer (i);

            if (&other == &starting || ! voice.isPlayerActive (i) || ! other.isSounding()
                || ! other.getLayer().has_value() || other.getLayer()->getName() != layer.getName())
                continue;

            const auto samePitch = std::abs (other.getNote().getTunedNote() - startingPitch) < 1.0e-5f;
            const auto sameSound = other.getPoint().has_value() && starting.getPoint().has_value()
                                && other.getPoint()->soundID == starting.getPoint()->soundID;

            if ((layer.retriggerMode == 1 && samePitch) || (layer.retriggerMode == 2 && sameSound))
                other.softStop();
        }

        // A stop can take the voice out of the set: its place then holds the next one.
        if (v < numActiveVoices && activeVoices[static_cast<size_t> (v)] == &voice)
            ++v;
    }
}

void Sampler::voiceStarted (Voice& voice) noexcept
{
    if (numActiveVoices < maxVoices)
        activeVoices[static_cast<size_t> (numActiveVoices++)] = &voice;
}

void Sampler::voiceStopped (Voice& voice) noexcept
{
    for (int i = 0; i < numActiveVoices; ++i)
    {
        if (activeVoices[static_cast<size_t> (i)] == &voice)
        {
            // Order kept: the first active voice is the oldest still sounding.
            std::copy (activeVoices.begin() + i + 1, activeVoices.begin() + numActiveVoices, activeVoices.begin() + i);
            --numActiveVoices;
            return;
        }
    }
}

//==============================================================================
void Sampler::updatePlayersForMapping (const MappingState& state) noexcept
{
    const auto generation = mappingManager.getAudioGeneration();
    const auto update = [&state, generation] (NoteSoundPlayer& player)
    {
        if (! player.isActive() || ! player.getPoint().has_value())
            return;

        const auto& current = *player.getPoint();

        for (const auto& layer : state.getLayers())
        {
            for (const auto& group : layer.getNoteGroups())
            {
                for (const auto& point : group.getSoundPoints())
                {
                    if (point.soundID == current.soundID && point.getSoundInfo().file == current.getSoundInfo().file)
                    {
                        player.updateMapping (state, layer, point, generation);
                        return;
                    }
                }
            }
        }

        if (player.getLayerType() == static_cast<int> (LayerType::ambience))
        {
            auto note = player.getNote();
            note.note.keyState = juce::MPENote::off;
            player.release (note);
        }
    };

    for (int v = 0; v < numActiveVoices; ++v)
        for (int i = 0; i < Voice::numPlayers; ++i)
            update (activeVoices[static_cast<size_t> (v)]->getPlayer (i));

    for (auto& player : ambiencePlayers)
        update (*player);
}

void Sampler::stopAllPlayers (bool hard) noexcept
{
    for (auto& voice : voices)
    {
        if (hard)
            voice->stopNow();
        else
            voice->stop();
    }

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        auto& ambience = *ambiencePlayers[static_cast<size_t> (i)];

        if (hard)
            ambience.stop();
        else
            ambience.softStop();

        if (hard)
        {
            sustainDownPools[static_cast<size_t> (i)]->stopAll();
            sustainUpPools[static_cast<size_t> (i)]->stopAll();
        }
        else
        {
            sustainDownPools[static_cast<size_t> (i)]->softStopAll();
            sustainUpPools[static_cast<size_t> (i)]->softStopAll();
        }
    }
}

void Sampler::reportGenerationsInUse (std::optional<juce::uint64> oldestOfVoices) noexcept
{
    auto oldest = mappingManager.getAudioGeneration();

    if (oldestOfVoices.has_value())
        oldest = std::min (oldest, *oldestOfVoices);
    else
        for (int v = 0; v < numActiveVoices; ++v)
            oldest = activeVoices[static_cast<size_t> (v)]->getOldestGeneration (oldest);

    for (int i = 0; i < numLayerPlayers; ++i)
    {
        if (ambiencePlayers[static_cast<size_t> (i)]->isActive())
            oldest = std::min (oldest, ambiencePlayers[static_cast<size_t> (i)]->getGeneration());

        oldest = sustainDownPools[static_cast<size_t> (i)]->getOldestGeneration (oldest);
        oldest = sustainUpPools[static_cast<size_t> (i)]->getOldestGeneration (oldest);
    }

    mappingManager.setOldestGenerationInUse (oldest);
}

void Sampler::renderNextSubBlock (juce::AudioBuffer<float>& output, int start, int count)
{
    if (soundDataArrived.exchange (false))
        restartAmbiencePlayers();

    // A hard request stops at once even while a soft reset fades; it is used up by that stop, so
    // later resets (a voice count, a channel) fade again.
    if (resetPending && (! resetInProgress || hardReset))
    {
        stopAllPlayers (hardReset.exchange (false));
        resetInProgress = true;
    }

    const auto totalCount = count;
    std::optional<juce::uint64> oldestOfVoices;

    // The mix holds one prepared block: longer sub-blocks are rendered in pieces.
    while (count > 0)
    {
        const auto n = std::min (count, blockSize);
        mixBuffer.clear (0, n);
        auto rendered = numActiveVoices > 0;

        // Every voice still playing after this piece is rendered in it, so the generations it
        // keeps in use are gathered while each voice's state is at hand.
        auto oldest = std::numeric_limits<juce::uint64>::max();

        for (int v = 0; v < numActiveVoices;)
        {
            // The voices ahead are asked for in stages, each following the pointers the
            // previous one brought in.
            if (v + 3 < numActiveVoices)
                activeVoices[static_cast<size_t> (v + 3)]->prefetch<0>();

            if (v + 2 < numActiveVoices)
                activeVoices[static_cast<size_t> (v + 2)]->prefetch<1>();

            if (v + 1 < numActiveVoices)
                activeVoices[static_cast<size_t> (v + 1)]->prefetch<2>();

            auto* voice = activeVoices[static_cast<size_t> (v)];
            oldest = voice->render (mixBuffer, 0, n, oldest);

            // A voice that stopped while rendering left the set; its place holds the next one.
            if (v < numActiveVoices && activeVoices[static_cast<size_t> (v)] == voice)
                ++v;
        }

        oldestOfVoices = oldest;

        if (numActiveVoices == 0)
        {
            silenceSamples += n;

            if (silenceSamples >= ambienceHoldTime.load (std::memory_order_relaxed) * currentRate)
            {
                for (auto& player : ambiencePlayers)
                {
                    if (player->isActive())
                    {
                        auto note = player->getNote();
                        note.note.keyState = juce::MPENote::off;
                        player->release (note);
                    }
                }
            }
        }

        for (auto& player : ambiencePlayers)
        {
            if (player->isSounding())
            {
                player->renderNextBlock (mixBuffer, 0, n);
                rendered = true;
            }
        }

        for (auto& pool : sustainDownPools)
            rendered = pool->render (mixBuffer, 0, n) || rendered;

        for (auto& pool : sustainUpPools)
            rendered = pool->render (mixBuffer, 0, n) || rendered;

        if (! rendered)
            finishReset();
        else
        {
            for (int ch = 0; ch < std::min (output.getNumChannels(), mixBuffer.getNumChannels()); ++ch)
                output.copyFrom (ch, start, mixBuffer, ch, 0, n);
        }

        start += n;
        count -= n;
    }

    reportGenerationsInUse (oldestOfVoices);
    portamento.advanceClock (totalCount);
}

//==============================================================================
velmora::Value Sampler::getVoiceState() const
{
    // The display's snapshots are not produced by this engine: the page gets the initial record.
    auto voicesJSON = velmora::Value::array();

    for (int i = 0; i < maxVoices; ++i)
        voicesJSON.push_back ({ { "note", 0 }, { "velocity", 0.0 }, { "preSamplerVelocity", 0.0 },
                                { "initialVelocity", 0.0 }, { "id", 0 } });

    return { { "maxVoices", 0 }, { "voices", std::move (voicesJSON) } };
}

} // namespace sampler2
