/*
 * Carries mapping states between the message thread and the audio thread, and writes mappings to
 * disk. A request gets a sequence number, is prepared by the loader and goes through handOver and
 * sendToAudio to the audio side. processHandedBack takes it back together with the state it
 * replaced, updates the message thread's copy, announces it if that is still due and frees
 * replaced states no longer in use. saveToFile works on a copy of the message thread's state,
 * renders it layer by layer into one audio file and writes the mapping last.
 */
#include "sampler/MappingManager.h"

#include "sampler/SoundData.h"

#include "framework/AtomicFileWriter.h"

namespace sampler2
{
namespace
{
    MappingLoadJob emptyJob (bool forceReload)
    {
        return { {}, MappingState ({}, {}), forceReload, false };
    }

    void writeCompactJSON (const juce::File& file, const velmora::Value& json)
    {
        velmora::writeFileAtomically (file, velmora::toJSON (json), "\r\n");
    }

    juce::AudioChannelSet channelSetFor (int channels)
    {
        if (channels == 1)  return juce::AudioChannelSet::mono();
        if (channels == 2)  return juce::AudioChannelSet::stereo();
        return juce::AudioChannelSet::discreteChannels (channels);
    }
}

//==============================================================================
MappingManager::MappingManager (PreloadSettings& preloadSettings, bool pinsOlder)
    : settings (preloadSettings),
      pinsOlderStates (pinsOlder),
      messageThreadState (audioThreadState),
      pool (preloadSettings),
      loader (preloadSettings, pool, [this] (std::optional<MappingLoadJob> job, juce::uint64 sequence)
      {
          // An overtaken request arrives without a job: nothing is handed over, but it still
          // counts as finished below.
          if (job.has_value())
              handOver (std::move (*job), sequence, false);

          // Lowered only after handOver, so whoever reads zero in hasJobsInFlight can rely on the
          // state being queued or waiting in waitingForAudio.
          --jobsInFlight;
      })
{
    pool.addListener (this);
    startTimerHz (timerRateHz);
}

MappingManager::~MappingManager()
{
    stopTimer();
    pool.removeListener (this);
}

//==============================================================================
void MappingManager::loadMapping (MappingLoadJob job)
{
    // The sequence counters and the pending states have no lock of their own; they rely on being
    // used on this thread alone.
    JUCE_ASSERT_MESSAGE_THREAD

    if (! job.loadSynchronously)
        ++jobsInFlight;

    // Numbered when asked for, not when prepared: the engine ends on the last request.
    const auto sequence = nextSequence++;

    // A returned job was synchronous and is handed over now; an asynchronous one comes later
    // through the loader's callback with the same sequence.
    if (auto prepared = loader.load (std::move (job), sequence))
        handOver (std::move (*prepared), sequence, true);
}

void MappingManager::reset()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto sequence = nextSequence++;
    // Without this, a request still in the loader's queue would be prepared later and replace the
    // empty state.
    loader.overtake (sequence);
    handOver (emptyJob (true), sequence, true);
}

void MappingManager::handOver (MappingLoadJob job, juce::uint64 sequence, bool announceNow)
{
    HandOver item { std::move (job), sequence, announceNow };

    if (announceNow)
    {
        // The message thread's copy follows at the next tick, whether or not audio runs.
        pendingMessageState = item;
        // Marks this state and all older ones as dealt with, so processHandedBack does not
        // announce them when the audio thread returns them.
        announcedSequence = item.sequence;
        sendToAudio (item);
        announce (pendingMessageState->job);
        return;
    }

    sendToAudio (std::move (item));
}

void MappingManager::sendToAudio (HandOver item)
{
    // While no blocks run (no audio device, a host that suspended the plug-in) every state sent
    // would wait with its preloads: beyond a few only the newest waits, here.
    if (waitingForAudio.has_value() || toAudio.size_approx() >= maxUntakenStates)
    {
        // With eight states untaken the ninth waits here and a tenth replaces it. Testing
        // waitingForAudio first keeps a newer state from entering the queue ahead of the waiting
        // one. A replaced asynchronous state never comes back and so is never announced.
        waitingForAudio = std::move (item);
        return;
    }

    toAudio.enqueue (std::move (item));
}

void MappingManager::announce (const MappingLoadJob& job)
{
    // Listeners change only while the owner is built or destroyed, on this thread.
    for (auto* listener : listeners)
        listener->mappingChanged (job);
}

//==============================================================================
void MappingManager::processHandedBack()
{
    // Done before the lock is tried, so a long reader does not hold back a state the audio thread
    // could take.
    if (waitingForAudio.has_value() && toAudio.size_approx() < maxUntakenStates)
    {
        toAudio.enqueue (std::move (*waitingForAudio));
        waitingForAudio.reset();
    }

    // Filled under the lock but announced after it is released, so other readers do not wait while
    // listeners run.
    std::vector<MappingLoadJob> toAnnounce;

    {
        // A long reader (a save) makes this skip ticks rather than wait.
        const juce::ScopedTryWriteLock sl (stateLock);

        if (! sl.isLocked())
            return;

        const auto apply = [this] (const HandOver& item)
        {
            // Handed-back states can be older than the copy: once a synchronous load 7 was applied
            // from pendingMessageState, the returning 6 and 7 change nothing.
            if (item.sequence <= messageSequence)
                return;

            messageSequence = item.sequence;
            messageThreadState = item.job.state;
            currentJob = item.job;
        };

        HandedBack back { { emptyJob (false) }, {}, 0 };

        while (fromAudio.try_dequeue (back))
        {
            // The audio thread adopts states in order, so the generations in retired rise from
            // front to back; the release loop below depends on that.
            retired.emplace_back (back.replacedGeneration, std::move (back.replaced));
            apply (back.handOver);

            // If asynchronous state 5 is still on its way when synchronous state 6 is announced, 5
            // comes back with 5 > 6 false and stays silent.
            if (! back.handOver.announced && back.handOver.sequence > announcedSequence)
            {
                announcedSequence = back.handOver.sequence;
                toAnnounce.push_back (back.handOver.job);
            }
        }

        // Applied after the returned states; if the lock was not available it stays pending for
        // the next tick.
        if (pendingMessageState.has_value())
        {
            apply (*pendingMessageState);
            pendingMessageState.reset();
        }
    }

    const auto oldest = oldestInUse.load();

    // The generation equal to oldest is still in use and is kept. Without pinning, adopting the
    // first state replaces generation 0 and stores 1, so generation 0 is freed here, on the
    // message thread.
    while (! retired.empty() && retired.front().first < oldest)
        retired.pop_front();

    for (const auto& job : toAnnounce)
        announce (job);
}

void MappingManager::timerCallback()
{
    processHandedBack();
}

//==============================================================================
MappingState MappingManager::getState (bool audioThread) const
{
    // Needs no lock because the audio thread itself is the one that writes this state.
    if (audioThread)
        return audioThreadState;

    const juce::ScopedReadLock sl (stateLock);
    return messageThreadState;
}

std::optional<SoundPoint> MappingManager::getSoundPoint (int soundID) const
{
    const juce::ScopedReadLock sl (stateLock);
    std::optional<SoundPoint> found;

    visitSoundPoints (messageThreadState, [&] (const SoundPoint& point)
    {
        if (point.soundID == soundID)
            found = point;
    });

    return found;
}

MappingLoadJob MappingManager::getCurrentJob() const
{
    const juce::ScopedReadLock sl (stateLock);
    return currentJob;
}

MappingState MappingManager::unlinkSounds (const MappingState& state)
{
    return transformSoundPoints (state, [] (SoundPoint point)
    {
        // The point is a copy, so the state passed in keeps its links.
        point.soundData.reset();
        return point;
    });
}

//==============================================================================
void MappingManager::soundDataLoaded (SoundData& data)
{
    // Runs on the loading thread. The lock makes removeListener on another thread wait for the
    // calls in progress, so a listener is no longer called once its removal returns.
    const std::lock_guard<std::recursive_mutex> lock (listenerLock);

    for (auto* listener : listeners)
        listener->soundDataLoaded (&data);
}

void MappingManager::addListener (Listener* listener)
{
    const std::lock_guard<std::recursive_mutex> lock (listenerLock);
    listeners.push_back (listener);
}

void MappingManager::removeListener (Listener* listener)
{
    const std::lock_guard<std::recursive_mutex> lock (listenerLock);
    listeners.remove (listener);
}

//==============================================================================
void MappingManager::saveToFile (const FileBackedMapping& target, bool withAudio, int maxChannels,
                                 std::function<void (float, std::string)> progress,
                                 std::function<bool()> shouldCancel)
{
    if (! withAudio)
    {
        // Writes the target's own mapping, not the state this manager holds.
        writeCompactJSON (target.file, target.getJSON());
        return;
    }

    const juce::ScopedReadLock sl (stateLock);
    const auto source = messageThreadState;
    const auto cancelled = [&shouldCancel] { return shouldCancel && shouldCancel(); };

    constexpr double outputRate = 48000.0;

    // Points whose data cannot say how long they are in output samples are kept as they are.
    const auto isWritable = [] (const SoundPoint& point)
    {
        return point.soundData != nullptr && point.soundData->getSampleRate() > 0.0
            && point.soundData->getReader() != nullptr;
    };

    const auto outputLength = [outputRate] (const SoundPoint& point)
    {
        const auto& info = point.getSoundInfo();
        const auto ratio = point.soundData->getSampleRate() / outputRate;
        // Ratio is source samples per output sample: 96000 samples at 96 kHz have ratio 2 and
        // become 48000. A reversed range comes out negative, so callers clamp it to zero.
        return static_cast<int> ((info.playbackEndSample - info.playbackStartSample) / ratio);
    };

    int total = 0, channels = 0;

    visitSoundPoints (source, [&] (const SoundPoint& point)
    {
        ++total;

        if (point.soundData != nullptr)
            channels = std::max (channels, point.soundData->getNumChannels());
    });

    channels = std::min (channels, maxChannels);

    // Without any linked channels, or with maxChannels at zero, nothing is written, the mapping
    // included.
    if (channels <= 0)
        return;

    const auto audioFile = target.file.withFileExtension (".wav");

    // Written beside the final file and moved over it at the end: the points being saved may
    // read from the very file this replaces.
    velmora::AtomicFileWriter temporary (audioFile);
    std::unique_ptr<juce::AudioFormatWriter> writer;

    {
        auto stream = temporary.createOutputStream();

        if (stream == nullptr)
            return;

        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), outputRate, channelSetFor (channels), 24, {}, 0));

        if (writer == nullptr)
            return;

        // The writer owns the stream once it has been created. Releasing it only now lets the
        // unique_ptr delete it when creation fails.
        stream.release();
    }

    int writePos = 0, done = 0;
    std::vector<Layer> layers;

    for (const auto& layer : source.getLayers())
    {
        int layerLength = 0;

        layer.visitSoundPoints ([&] (const SoundPoint& point)
        {
            if (isWritable (point))
                layerLength += std::max (0, outputLength (point));
        });

        // The length adds up the same clamped values the second pass writes, so every point fits.
        // An empty layer still gets a buffer of one sample, which is not written to the file.
        juce::AudioBuffer<float> layerBuffer (channels, std::max (1, layerLength));
        layerBuffer.clear();
        const auto layerBase = writePos;

        layers.push_back (layer.transformSoundPoints ([&] (SoundPoint point)
        {
            // After a cancel the remaining points pass through unchanged, and the check behind the
            // layer returns before anything is committed.
            if (cancelled() || ! isWritable (point))
                return point;

            auto info = point.getSoundInfo();
            const auto regionLength = info.playbackEndSample - info.playbackStartSample;
            const auto ratio = point.soundData->getSampleRate() / outputRate;
            const auto n = std::max (0, outputLength (point));

            if (regionLength > 0 && n > 0)
            {
                juce::AudioBuffer<float> region (channels, regionLength);
                region.clear();
                point.soundData->getReader()->read (region, 0, regionLength, info.playbackStartSample);

                // writePos counts from the start of the file, the buffer from the start of the
                // layer: 60000 with a layerBase of 48000 gives offset 12000.
                const auto offset = writePos - layerBase;

                for (int ch = 0; ch < channels; ++ch)
                {
                    // At equal rates the samples are copied exactly, without passing through the
                    // interpolator.
                    if (std::abs (ratio - 1.0) < 1.0e-12)
                    {
                        layerBuffer.copyFrom (ch, offset, region, ch, 0, n);
                    }
                    else
                    {
                        // The interpolator keeps its last input samples, so each channel needs a
                        // fresh one.
                        juce::CatmullRomInterpolator interpolator;
                        interpolator.process (ratio, region.getReadPointer (ch), layerBuffer.getWritePointer (ch, offset),
                                              n, regionLength, 0);
                    }
                }
            }

            // Loop points keep their place in the sound: scaled with it when it is resampled.
            const auto moved = [&] (int position)
            {
                // With the region starting at 1000, ratio 2 and writePos 500, a loop point at 3000
                // moves to 500 + 2000 / 2 = 1500.
                return writePos + static_cast<int> (std::lround ((position - info.playbackStartSample) / ratio));
            };

            // Both loop points must be moved before playbackStartSample and writePos change below,
            // because moved reads them by reference. The clamp keeps a loop point outside the
            // region from landing in another point's audio.
            info.loopStartSample = juce::jlimit (writePos, writePos + n, moved (info.loopStartSample));
            info.loopEndSample = juce::jlimit (writePos, writePos + n, moved (info.loopEndSample));
            info.file = audioFile;
            info.sourceStartSample = info.playbackStartSample = writePos;
            info.sourceEndSample = info.playbackEndSample = writePos + n;

            writePos += n;
            ++done;

            if (progress)
                progress (static_cast<float> (done) / static_cast<float> (total), "saving: " + layer.getName());

            return point.withSoundInfo (info);
        }));

        if (cancelled())
            return;

        if (progress)
            progress (static_cast<float> (done) / static_cast<float> (total), "writing: " + layer.getName());

        if (layerLength > 0)
            writer->writeFromAudioSampleBuffer (layerBuffer, 0, layerLength);
    }

    // Flushing explicitly gives a result to test, which destroying the writer would not. The
    // writer then goes before the commit, so its stream is closed when the file is moved.
    const auto flushed = writer->flush();
    writer.reset();

    // Returning here leaves the mapping file as it was, so it never refers to audio that did not
    // reach its place.
    if (! flushed || ! temporary.commit())
        return;

    // Later loads must open the new audio, not the file it replaced.
    pool.getReaderCache().remove (audioFile);

    // Paths relative to the temporary file are relative to the target's folder too: the target
    // never has to exist as an empty file first.
    const auto saved = source.withLayers (std::move (layers));
    velmora::AtomicFileWriter jsonFile (target.file);
    jsonFile.writeAndCommit (velmora::toJSON (saved.toJSON ({ false, jsonFile.getTemporaryFile(), false })), "\r\n");
}

} // namespace sampler2
