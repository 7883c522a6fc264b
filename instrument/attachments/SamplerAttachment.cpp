/*
 * Connects the page to the sampler: it edits, loads and appends mappings, keeps undo and redo, and
 * sets the playing, tuning and streaming options. Calls from the page come in through the
 * bindings, which limit most numbers before the engine gets them. What the engine and the
 * converter report is parked in queues, flags and optionals, and the timer sends it to the page in
 * one go. Edits go through setMapping, which remembers the last one so that the next edit builds
 * on it even before the audio thread has taken it.
 */
#include "instrument/attachments/SamplerAttachment.h"

#include "instrument/PagePaths.h"
#include "instrument/TuningStateValue.h"
#include "sampler/SoundData.h"

#include <cmath>
#include <stdexcept>

namespace
{
using velmora::Value;
using velmora::getArgument;

constexpr const char* recentMappingsKey = "recentMappings";

/** A page or stored curve; refuses curves too long for the audio thread to walk at every note. */
std::shared_ptr<const SegmentCurve> readCurve (const Value& value)
{
    // The count is checked before the curve is built. Exactly maxCurveSegments still passes, and a
    // value without a segments array is left for fromValue to judge.
    if (const auto segments = value.find ("segments");
        segments != value.end() && segments->is_array() && segments->size() > SamplerAttachment::maxCurveSegments)
        throw std::invalid_argument ("a velocity curve has at most " + std::to_string (SamplerAttachment::maxCurveSegments)
                                     + " segments");

    return SegmentCurve::fromValue (value);
}

float limitHoldTime (double seconds)
{
    // A NaN would pass through the limits below, since every comparison with it is false. Infinity
    // ends here as well and gives 0, not the maximum.
    if (! std::isfinite (seconds))
        return 0.0f;

    return static_cast<float> (juce::jlimit (0.0, static_cast<double> (SamplerAttachment::maxAmbienceHoldSeconds), seconds));
}

/** The engine's hold time as the page typed it: to the millisecond, without the float's tail. */
double holdTimeAsTyped (float seconds)
{
    // For example, 2.3 is held as the float 2.29999995; times 1000 and rounded that is 2300, and
    // divided again it is 2.3.
    return std::round (static_cast<double> (seconds) * 1000.0) / 1000.0;
}

int limitBendRange (int semitones)
{
    return juce::jlimit (0, SamplerAttachment::maxPitchBendRange, semitones);
}

// Has a lower limit above the caller's choice as well as an upper one, so a zero or negative size
// from the page becomes minStreamingSize.
int limitStreamingSize (int samples)
{
    return juce::jlimit (SamplerAttachment::minStreamingSize, SamplerAttachment::maxStreamingSize, samples);
}

/** The existing file the first argument names, if it does. */
std::optional<juce::File> existingFileArgument (const Value& args)
{
    // Empty for a missing argument, a folder or a file that is gone, so the bindings that use it
    // do nothing in those cases.
    if (auto file = fileFromPage (getArgument (args, 0, "")); file && file->existsAsFile())
        return file;

    return std::nullopt;
}

Value optionalToValue (const std::optional<AudioFileCache::Waveform>& waveform)
{
    return waveform.has_value() ? waveform->toValue() : Value();
}
} // namespace

//==============================================================================
SamplerAttachment::SamplerAttachment (velmora::UIConnection* connectionToUse, sampler2::Sampler& samplerToUse,
                                      AudioFileCache& cacheToUse, MappingFileManager& managerToUse, Transform transformToUse)
    : velmora::UIAttachment (connectionToUse),
      resources (Resources::getInstance()),
      sampler (samplerToUse),
      audioFileCache (cacheToUse),
      mappingFileManager (managerToUse),
      transform (std::move (transformToUse))
{
    sampler.getMappingManager().addListener (this);
    sampler.getTuningManager().addListener (this);
    converter.addListener (this);

    // The library picks up the new mapping file and follows the conversion's progress.
    converter.addListener (&mappingFileManager);

    // Settings are in place before the first tick. They go straight to the sampler and not through
    // the methods the page uses, so nothing is written back and no event is queued.
    restoreSettings();
    startTimerHz (timerRateHz);
}

SamplerAttachment::~SamplerAttachment()
{
    // No tick may run while the parts it uses are taken down. The converter's listeners go before
    // the converter itself, so a conversion that ends during its shutdown no longer calls into
    // this object.
    stopTimer();
    sampler.getMappingManager().removeListener (this);
    sampler.getTuningManager().removeListener (this);
    converter.removeListener (&mappingFileManager);
    converter.removeListener (this);

    // The converter's own destructor stops a running conversion between two chunks and waits
    // for it; a time-out would kill the thread in the middle of writing a file.
}

//==============================================================================
void SamplerAttachment::restoreSettings()
{
    // A key that is missing leaves the engine's own default. Values that are present are limited
    // again, because the stored text need not have come from the page.
    auto& config = resources->getConfigFile();

    // Zero or a negative count is passed over and the default number of voices stays.
    if (config.containsKey ("maxVoices"))
        if (const auto voices = config.getIntValue ("maxVoices"); voices > 0)
            sampler.setMaxVoices (voices);

    if (config.containsKey ("ambienceHoldTime"))
        sampler.ambienceHoldTime = limitHoldTime (config.getDoubleValue ("ambienceHoldTime"));

    if (config.containsKey ("velocityCurve"))
    {
        // A stored curve that is not one leaves the default: the program must still start.
        try
        {
            // Parsing and the length check can throw, and both come before the sampler is touched,
            // so a bad curve changes nothing.
            sampler.setVelocityCurve (readCurve (velmora::parseJSON (config.getValue ("velocityCurve").toStdString())));
        }
        catch (const std::exception&)
        {
        }
    }

    if (config.containsKey ("pitchBendRange"))
        sampler.setPitchBendRange (limitBendRange (config.getIntValue ("pitchBendRange")));

    if (config.containsKey ("perNotePitchBendRange"))
        sampler.setPerNotePitchBendRange (limitBendRange (config.getIntValue ("perNotePitchBendRange")));

    if (config.containsKey ("mpeEnabled"))
        sampler.setMPEEnabled (config.getBoolValue ("mpeEnabled"));
}

// Saves at once instead of collecting changes, so a setting survives even if the program ends
// abruptly.
void SamplerAttachment::storeSetting (const juce::String& key, const juce::var& value)
{
    auto& config = resources->getConfigFile();
    config.setValue (key, value);
    config.save();
}

//==============================================================================
void SamplerAttachment::loadRecentMappings()
{
    // Cleared before anything can fail, so text that cannot be parsed leaves an empty list and not
    // the previous one.
    recentMappings.clear();
    Value stored;

    try
    {
        // The fallback is valid JSON but no array, so a missing key ends at the array check below
        // without an exception.
        stored = velmora::parseJSON (resources->getConfigFile().getValue (recentMappingsKey, "{}").toStdString());
    }
    catch (const std::exception&)
    {
        return;
    }

    if (! stored.is_array())
        return;

    // Entries that are no mapping are skipped and take no place in the limit: a bad entry at the
    // front does not cost a good one at the end.
    for (const auto& element : stored)
        if (recentMappings.size() < maxRecentMappings)
            if (auto entry = MappingDef::fromValue (element))
                recentMappings.push_back (std::move (*entry));
}

Value SamplerAttachment::getRecentMappingsValue() const
{
    auto list = Value::array();

    for (const auto& entry : recentMappings)
        list.push_back (entry.toValue (false));

    return list;
}

void SamplerAttachment::saveRecentMappings()
{
    // The JSON text is UTF-8, and a plain conversion from char pointers would garble file names
    // outside ASCII.
    storeSetting (recentMappingsKey, juce::String::fromUTF8 (velmora::toJSON (getRecentMappingsValue()).c_str()));
}

std::vector<MappingDef> SamplerAttachment::getRecentMappings()
{
    // Reads the settings anew, so entries added by another instance are included.
    loadRecentMappings();
    return recentMappings;
}

void SamplerAttachment::addRecentMapping (MappingDef entry)
{
    // The whole list is stored, so it must be the one the settings hold now: another instance
    // may have added to it or cleared it since.
    loadRecentMappings();

    // Entries are matched by file, not by name, and the newest goes to the front: adding C to A,
    // B, C gives C, A, B. A new file in a full list pushes out the last one.
    recentMappings.erase (std::remove_if (recentMappings.begin(), recentMappings.end(),
                                          [&] (const MappingDef& e) { return e.file == entry.file; }),
                          recentMappings.end());
    recentMappings.insert (recentMappings.begin(), std::move (entry));

    if (recentMappings.size() > maxRecentMappings)
        recentMappings.resize (maxRecentMappings);

    saveRecentMappings();
}

void SamplerAttachment::clearRecentMappings()
{
    recentMappings.clear();
    saveRecentMappings();
}

//==============================================================================
sampler2::MappingState SamplerAttachment::getCurrentState() const
{
    // The manager's copy changes only once the audio thread has taken a state, so right after
    // an edit it still shows the one before.
    if (lastEdit.has_value())
        if (const auto& job = sampler.getActiveJob(); job.has_value() && job->state.layers == lastEdit->layers)
            return *lastEdit;

    // Reached when no edit was made yet, or when the sampler's active job does not hold the layers
    // of the last edit; the edit is then no longer the state to build on.
    return sampler.getMappingManager().getState (false);
}

void SamplerAttachment::setMapping (const std::string& name, sampler2::MappingState state)
{
    // The copy must be taken before the state is moved into the job. getCurrentState compares its
    // layers with those of the active job.
    lastEdit = state;
    sampler.setMapping (sampler2::MappingLoadJob (name, std::move (state), false, false));
}

// Takes the page's JSON as a new undoable edit and returns the prepared state, which need not
// equal what was sent. Parsing and preparing come first, so an exception from them leaves the
// histories and the sampler as they were.
sampler2::MappingState SamplerAttachment::validateAndSetMapping (const std::string& name, const Value& mapping)
{
    const auto& record = sampler.getLastSavedMapping();
    const auto baseFile = record.has_value() ? record->fileBackedMapping.file : juce::File();

    const auto state = sampler2::MappingState::fromJSON (mapping, baseFile);
    auto validated = sampler.getMappingManager().getLoader().prepareState ({ name, state, false, false }, false);

    // Histories of another mapping must go before the push, or the new entry would be cleared with
    // them. The push in turn must come before setMapping, which replaces the state that
    // getCurrentState returns.
    forgetHistoriesOfAnotherMapping();
    undoHistory.push_back (getCurrentState());
    // A new edit starts a new branch, so the undone states no longer follow from it.
    redoHistory.clear();
    setMapping (name, validated);
    return validated;
}

// The result tells whether more can be undone afterwards, not whether this call changed something.
bool SamplerAttachment::undo()
{
    forgetHistoriesOfAnotherMapping();
    return step (undoHistory, redoHistory);
}

bool SamplerAttachment::redo()
{
    forgetHistoriesOfAnotherMapping();
    return step (redoHistory, undoHistory);
}

std::optional<std::pair<juce::File, juce::uint32>> SamplerAttachment::getLastLoad() const
{
    // The request time is part of the identity, so loading the same file again counts as another
    // load, though the path is equal. Without a record the result is empty, and two empty results
    // are equal.
    const auto& record = sampler.getLastSavedMapping();
    return record.has_value() ? std::optional (std::pair (record->fileBackedMapping.file, record->job.requestTime))
                              : std::nullopt;
}

void SamplerAttachment::forgetHistoriesOfAnotherMapping()
{
    const auto loaded = getLastLoad();

    // A load can come from elsewhere, such as the library, without passing through here. Comparing
    // at the time of use catches that, and undo cannot bring back a state of the mapping before.
    if (loaded != historyMapping)
    {
        clearHistories();
        historyMapping = loaded;
    }
}

// Moves one state between the histories. With A, B in from and C playing, C goes to the other
// history, B is set, and A remains, so the result is true. The next step sets A and returns false,
// since nothing is left.
bool SamplerAttachment::step (std::deque<sampler2::MappingState>& from, std::deque<sampler2::MappingState>& to)
{
    if (from.empty())
        return false;

    // Must be read before setMapping below, which replaces the last edit.
    to.push_back (getCurrentState());
    auto state = std::move (from.back());
    from.pop_back();

    // The state holds the noise gains and release of its time: the knobs may have moved since.
    if (transform)
        state = transform (std::move (state));

    setMapping ({}, std::move (state));
    return ! from.empty();
}

void SamplerAttachment::clearHistories()
{
    undoHistory.clear();
    redoHistory.clear();
}

bool SamplerAttachment::appendMapping (const juce::File& file)
{
    // A file that cannot be loaded ends the call before anything is changed.
    const auto loaded = sampler2::FileBackedMapping::load (file);

    if (! loaded.has_value())
        return false;

    // Layers and counter are taken from the same state, so the new IDs follow on from the layers
    // they are added to.
    const auto current = getCurrentState();
    auto counter = current.nextSoundID;

    // The file's own IDs may already be in use by the current sounds, so every added point gets a
    // new one. With nextSoundID at 120, two points get 120 and 121, and the counter ends at 122.
    auto added = sampler2::transformSoundPoints (loaded->getState(), [&counter] (sampler2::SoundPoint point)
    {
        point.soundID = counter++;
        return point;
    });

    // Only the new layers: the current ones may carry the page's own edits of these gains.
    if (transform)
        added = transform (std::move (added));

    auto layers = current.getLayers();
    layers.insert (layers.end(), added.getLayers().begin(), added.getLayers().end());

    auto appended = current.withLayers (std::move (layers));
    // withLayers starts from the current state, whose counter is the old one. Without this line
    // the next append would hand out the same IDs again.
    appended.nextSoundID = counter;

    // Linked to the pool's data now, so the page sees the appended points' real load state.
    setMapping ({}, sampler.getMappingManager().getLoader().prepareState ({ {}, appended, false, false }, false));
    return true;
}

//==============================================================================
void SamplerAttachment::loadFileMapping (sampler2::FileBackedMapping mapping)
{
    // The state is shared and const, so the transformed copy replaces the pointer and not the
    // state others may hold.
    if (transform)
        mapping.state = std::make_shared<const sampler2::MappingState> (transform (*mapping.state));

    // Asynchronous: a converted set's sounds load on the loading thread, not the message thread.
    sampler.loadMapping (sampler2::MappingLoadRecord ({}, std::move (mapping), true, false));
}

void SamplerAttachment::loadMappingFromPath (const juce::File& file)
{
    try
    {
        // A set of this type is not loaded here but queued for conversion. Its result comes back
        // through conversionFinished, and the timer loads it.
        if (file.hasFileExtension ("vlmr"))
        {
            converter.queueConversion (file);
        }
        else if (auto mapping = mappingFileManager.getMapping (file))
        {
            // Built before the mapping is moved away, as it needs the file and the name. It is
            // added to the recent list only after the load call, so a load that throws leaves no
            // entry.
            MappingDef entry { mapping->file, mapping->getState().getName() };
            loadFileMapping (std::move (*mapping));
            addRecentMapping (std::move (entry));
        }
    }
    catch (const std::exception& e)
    {
        resources->errorLog.logMessage ("loading " + file.getFullPathName() + " failed: " + juce::String::fromUTF8 (e.what()));
    }

    clearHistories();
}

void SamplerAttachment::chooseMappingFile()
{
    // The dialog opens beside the loaded mapping, or in the home folder when nothing is loaded.
    const auto& record = sampler.getLastSavedMapping();
    const auto location = record.has_value() ? record->fileBackedMapping.file.getParentDirectory()
                                             : juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    // Kept in a member, because the dialog is still open after this method returns.
    fileChooser = std::make_unique<juce::FileChooser> ("please choose a file", location, "*.sm2,*.vlmr", true);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this] (const juce::FileChooser& chooser)
    {
        // A cancelled dialog gives an empty file, which does not exist as one, so nothing is
        // loaded.
        if (const auto file = chooser.getResult(); file.existsAsFile())
            loadMappingFromPath (file);
    });
}

Value SamplerAttachment::toPageJSON (const sampler2::MappingState& state) const
{
    const auto& record = sampler.getLastSavedMapping();
    return state.toJSON ({ true, record.has_value() ? record->fileBackedMapping.file : juce::File(), true });
}

//==============================================================================
void SamplerAttachment::setVelocityCurve (std::shared_ptr<const SegmentCurve> curve)
{
    if (curve == nullptr)
        return;

    // Converted before the curve is moved to the sampler; the same value then serves the settings
    // and the page's event.
    auto value = curve->toValue();
    sampler.setVelocityCurve (std::move (curve));
    storeSetting ("velocityCurve", juce::String::fromUTF8 (velmora::toJSON (value).c_str()));
    pendingCurveUpdate = std::move (value);
}

//==============================================================================
void SamplerAttachment::mappingChanged (const sampler2::MappingLoadJob& job)
{
    // The manager announces on the message thread; the page hears of the newest state only.
    std::vector<Value> args { job.name };

    // With a mapping loaded the page gets two arguments, its name and its path; otherwise just the
    // name.
    if (const auto& record = sampler.getLastSavedMapping())
        args.emplace_back (record->fileBackedMapping.file.getFullPathName().toStdString());

    pendingMappingUpdate = std::move (args);
}

void SamplerAttachment::soundDataLoaded (sampler2::SoundData* data)
{
    // The data may have left the pool by the time it is loaded; then it has no ID, and the page
    // need not hear of it.
    if (const auto soundID = sampler.getMappingManager().getPool().findSoundID (data))
    {
        // A full queue refuses the entry instead of growing. The flag then makes the next tick
        // rebuild both lists from the mapping's state, so a lost entry does not leave a sound
        // shown as loading.
        if (! loadedSounds.try_enqueue (*soundID))
            loadedSoundsOverflowed = true;
        else if (data->hasLoadFailed())
            if (const auto info = data->getSoundInfo(); ! failedSounds.try_enqueue ({ *soundID, info.has_value() ? info->file : juce::File() }))
                loadedSoundsOverflowed = true;
    }
}

void SamplerAttachment::tuningLoaded()
{
    // Several tunings loaded within one tick end in a single event.
    tuningLoadedPending = true;
}

void SamplerAttachment::conversionFinished (const juce::File&, const sampler2::FileBackedMapping& result)
{
    // The result is only stored here; the timer takes it over and does the loading, so the sampler
    // is not called from the converter's callback.
    const std::lock_guard<std::mutex> lock (conversionLock);
    finishedConversions.push_back (result);
}

void SamplerAttachment::conversionFailed (const juce::File& setFile, const juce::String& reason)
{
    resources->errorLog.logMessage ("converting " + setFile.getFullPathName() + " failed: " + reason);
}

void SamplerAttachment::timerCallback()
{
    // The list is swapped out under the lock and the loads run without it, so the converter does
    // not wait for them.
    std::vector<sampler2::FileBackedMapping> converted;

    {
        const std::lock_guard<std::mutex> lock (conversionLock);
        converted.swap (finishedConversions);
    }

    for (auto& mapping : converted)
    {
        loadFileMapping (std::move (mapping));
        // The states in the histories belong to the mapping that was just replaced.
        clearHistories();
    }

    sendPendingEvents();
}

void SamplerAttachment::sendPendingEvents()
{
    // The mapping goes out before the sound IDs, so that the page knows the new sounds when it
    // hears that they are loaded.
    if (pendingMappingUpdate.has_value())
    {
        connection->eventCallback ("window.ui.mappingUpdated", *pendingMappingUpdate);
        pendingMappingUpdate.reset();
    }

    // Every finished load, and apart the ones of them that failed, which can never load.
    auto soundIDs = Value::array();
    auto failedIDs = Value::array();
    int soundID = 0;

    // Takes whatever is queued, from all loads since the last tick, so that the page gets one
    // event and not one for each sound.
    while (loadedSounds.try_dequeue (soundID))
        soundIDs.push_back (soundID);

    for (FailedSound failed; failedSounds.try_dequeue (failed);)
    {
        // The loader queues a failed sound's two entries one after the other: a tick between
        // them took its finish alone, and the page counts only the sounds of the first list.
        if (std::find (soundIDs.begin(), soundIDs.end(), Value (failed.soundID)) == soundIDs.end())
            soundIDs.push_back (failed.soundID);

        failedIDs.push_back (failed.soundID);
        logUnreadableFile (failed.file);
    }

    // The flag is cleared before the walk, so an overflow during the walk is kept for the next
    // tick. The lists built from the queues are dropped, since the walk finds those sounds again
    // if they are still in the mapping.
    if (loadedSoundsOverflowed.exchange (false))
    {
        soundIDs = Value::array();
        failedIDs = Value::array();

        sampler2::visitSoundPoints (sampler.getMappingManager().getState (false), [&] (const sampler2::SoundPoint& point)
        {
            // Points without data and points still loading go in neither list; the latter are
            // reported when they finish.
            if (point.soundData == nullptr)
                return;

            if (point.soundData->isLoaded())
                soundIDs.push_back (point.soundID);
            else if (point.soundData->hasLoadFailed())
            {
                soundIDs.push_back (point.soundID);
                failedIDs.push_back (point.soundID);
                logUnreadableFile (point.getSoundInfo().file);
            }
        });
    }

    // If sounds 4, 5 and 6 finished and 5 failed, the page gets 4, 5, 6 and 5. Ticks without a
    // finished sound send nothing.
    if (! soundIDs.empty())
        connection->eventCallback ("window.ui.dataLoaded", { soundIDs, failedIDs });

    if (pendingCurveUpdate.has_value())
    {
        connection->eventCallback ("window.ui.velocityCurveUpdated", { *pendingCurveUpdate });
        pendingCurveUpdate.reset();
    }

    if (std::exchange (tuningLoadedPending, false))
        connection->eventCallback ("window.ui.onTuningLoaded", {});
}

void SamplerAttachment::logUnreadableFile (const juce::File& file)
{
    // A sound that cannot load fails again at every edit and every reload of the mapping.
    if (const auto load = getLastLoad(); load != loggedUnreadableLoad)
    {
        // The count and the names start afresh with each load, so a new mapping gets its own lines
        // in the log.
        loggedUnreadableFiles.clear();
        loggedUnreadableLoad = load;
    }

    // The insert fails for a path already in the set, which keeps a file used by many sounds down
    // to one line.
    if (! loggedUnreadableFiles.insert (file.getFullPathName()).second)
        return;

    const auto mapping = loggedUnreadableLoad.has_value() ? " (in " + loggedUnreadableLoad->first.getFullPathName() + ")"
                                                          : juce::String();

    // A piano whose drive is missing has a thousand such files: a line each would push every
    // earlier entry out of the log at every load. The page lists them all.
    const auto logged = loggedUnreadableFiles.size();

    // Were the maximum 3, files 1 to 3 would get a line each, the fourth the closing line, and
    // those after it nothing. The set still grows, which is what keeps the closing line from being
    // repeated.
    if (logged > maxUnreadableFilesLogged + 1)
        return;

    if (logged == maxUnreadableFilesLogged + 1)
    {
        resources->errorLog.logMessage ("more sample files cannot be read" + mapping + "; the pianos page lists them");
        return;
    }

    resources->errorLog.logMessage ("the sample file " + file.getFullPathName()
                                    + (file.existsAsFile() ? " cannot be read: it is not audio or shorter than its sounds"
                                                           : " is missing")
                                    + mapping + "; its notes play from the nearest other sample, if there is one");
}

//==============================================================================
void SamplerAttachment::addBindings()
{
    bindMappingFunctions();
    bindPlayingFunctions();
    bindTuningFunctions();
    bindEngineFunctions();
    bindWaveformFunctions();
    bindAmbienceFunctions();
}

void SamplerAttachment::bindMappingFunctions()
{
    connection->bind ("sampler_getVoices", [this] (const Value&) { return sampler.getVoiceState(); });

    connection->bind ("sampler_resetMapping", [this] (const Value&)
    {
        // The histories lead back to states of the mapping that is now unloaded, so they go with
        // it.
        sampler.resetMapping();
        clearHistories();
        return Value();
    });

    connection->bind ("sampler_getLastSavedState", [this] (const Value&)
    {
        // Gives the mapping as its file has it, without the page's edits;
        // sampler_getActiveMappingState gives the edited state.
        const auto& record = sampler.getLastSavedMapping();
        return record.has_value() ? record->fileBackedMapping.getJSON() : Value();
    });

    connection->bind ("sampler_getActiveMappingState", [this] (const Value&) { return toPageJSON (getCurrentState()); });

    connection->bind ("validateAndSetMapping", [this] (const Value& args)
    {
        const auto name = getArgument (args, 0, "");
        // Answers with the prepared state, so the page can replace its own copy with what is
        // really set.
        return toPageJSON (validateAndSetMapping (name, getArgument (args, 1, Value())));
    });

    connection->bind ("sampler_Undo", [this] (const Value&) { return Value (undo()); });
    connection->bind ("sampler_Redo", [this] (const Value&) { return Value (redo()); });
    connection->bind ("sampler_CanRedo", [this] (const Value&) { return Value (canRedo()); });
    connection->bind ("sampler_CanUndo", [this] (const Value&) { return Value (canUndo()); });

    connection->bind ("sampler_getMappingStateForPath", [] (const Value& args)
    {
        // Reads the file for viewing only: the sampler, the histories and the recent list are not
        // touched.
        if (const auto file = existingFileArgument (args))
            if (const auto mapping = sampler2::FileBackedMapping::load (*file))
                return mapping->getState().toJSON ({ true, juce::File(), true });

        return Value();
    });

    connection->bind ("sampler_appendMapping", [this] (const Value& args)
    {
        if (const auto file = existingFileArgument (args))
            appendMapping (*file);

        return Value();
    });

    connection->bind ("sampler_getRecentMappings", [this] (const Value&)
    {
        // Read again for each call, as another instance may have changed the list.
        loadRecentMappings();
        return getRecentMappingsValue();
    });

    connection->bind ("sampler_clearRecentMappings", [this] (const Value&)
    {
        clearRecentMappings();
        return Value();
    });

    connection->bind ("loadMappingFromPath", [this] (const Value& args)
    {
        if (const auto file = existingFileArgument (args))
            loadMappingFromPath (*file);

        return Value();
    });

    connection->bind ("loadMapping", [this] (const Value&)
    {
        // Returns while the dialog is still open; the page learns of the choice through the later
        // mapping event.
        chooseMappingFile();
        return Value();
    });

    connection->bind ("sampler_getVelocityCurve", [this] (const Value&) { return sampler.getVelocityCurve()->toValue(); });

    connection->bind ("sampler_setVelocityCurve", [this] (const Value& args)
    {
        // A curve that is too long throws here, before the sampler or the settings are changed.
        setVelocityCurve (readCurve (getArgument (args, 0, Value())));
        return Value();
    });
}

void SamplerAttachment::bindPlayingFunctions()
{
    // The bindings hold a reference to a part of the sampler, so the sampler must live as long as
    // they can be called.
    auto& portamento = sampler.getPortamentoManager();

    connection->bind ("sampler_setPortamentoMode", [&portamento] (const Value& args)
    {
        // A mode outside the known ones becomes the nearest: a negative number gives noGlide.
        portamento.setPortamentoMode (juce::jlimit (sampler2::PortamentoManager::noGlide, sampler2::PortamentoManager::fromFixedOffset,
                                                    getArgument (args, 0, 0)));
        return Value();
    });

    connection->bind ("sampler_getPortamentoMode", [&portamento] (const Value&) { return Value (portamento.getPortamentoMode()); });

    connection->bind ("sampler_getPitchBendRange", [this] (const Value&) { return Value (sampler.getPitchBendRange()); });

    connection->bind ("sampler_setPitchBendRange", [this] (const Value& args)
    {
        // A call without an argument means 2 semitones, the usual MIDI default. The limited value
        // goes to both the engine and the settings, so the two agree after a restart.
        const auto range = limitBendRange (getArgument (args, 0, 2));
        sampler.setPitchBendRange (range);
        storeSetting ("pitchBendRange", range);
        return Value();
    });

    connection->bind ("sampler_getPerNotePitchBendRange", [this] (const Value&) { return Value (sampler.getPerNotePitchBendRange()); });

    connection->bind ("sampler_setPerNotePitchBendRange", [this] (const Value& args)
    {
        // 48 semitones is the default that MPE gives to the bend of single notes, hence the
        // difference from the range above.
        const auto range = limitBendRange (getArgument (args, 0, 48));
        sampler.setPerNotePitchBendRange (range);
        storeSetting ("perNotePitchBendRange", range);
        return Value();
    });

    connection->bind ("sampler_setMPEMode", [this] (const Value& args)
    {
        const auto enabled = getArgument (args, 0, true);
        sampler.setMPEEnabled (enabled);
        storeSetting ("mpeEnabled", enabled);
        return Value();
    });

    connection->bind ("sampler_getMPEMode", [this] (const Value&) { return Value (sampler.isMPEEnabled()); });

    connection->bind ("sampler_getMaxRepitch", [this] (const Value&)
    {
        return Value (sampler.getPreloadSettings().maxRepitch.load());
    });
}

void SamplerAttachment::bindTuningFunctions()
{
    // Captured by reference like the portamento manager above, with the same demand on the
    // sampler's lifetime.
    auto& tuning = sampler.getTuningManager();

    connection->bind ("sampler_getMTSConnected", [&tuning] (const Value&) { return Value (tuning.hasMTSMaster()); });
    connection->bind ("sampler_getTuningMode", [&tuning] (const Value&) { return Value (tuning.getMode()); });

    connection->bind ("sampler_setTuningMode", [&tuning] (const Value& args)
    {
        // Notifies even when the mode stays, so the page always hears back.
        tuning.setMode (juce::jlimit (sampler2::TuningManager::detuneOnly, sampler2::TuningManager::scaleFile, getArgument (args, 0, 0)));
        return Value();
    });

    connection->bind ("sampler_getTuning", [&tuning] (const Value&) { return TuningStateValue::describe (*tuning.getActiveState()); });

    connection->bind ("sampler_loadTuning", [&tuning] (const Value& args)
    {
        // Read here as well, so a file that is no scale is answered with the reason; the
        // manager's timer reads it again for the engine.
        if (const auto file = existingFileArgument (args))
        {
            (void) sampler2::TuningState::fromFile (*file);
            tuning.loadScaleFile (*file);
        }

        return Value();
    });

    connection->bind ("sampler_resetTuning", [&tuning] (const Value&)
    {
        tuning.requestReset();
        return Value();
    });
}

void SamplerAttachment::bindEngineFunctions()
{
    connection->bind ("sampler_getPreloadSize", [this] (const Value&) { return Value (sampler.getPreloadSettings().preloadSize.load()); });
    connection->bind ("sampler_getStreamJobSize", [this] (const Value&) { return Value (sampler.streamJobSize.load()); });

    connection->bind ("sampler_setPreloadSize", [this] (const Value& args)
    {
        // The size is limited but not stored by this binding, unlike the bend ranges, so it is not
        // among the settings restored at the next start.
        sampler.setPreloadSize (limitStreamingSize (getArgument (args, 0, 20000)));
        return Value();
    });

    connection->bind ("sampler_setStreamJobSize", [this] (const Value& args)
    {
        sampler.setStreamJobSize (limitStreamingSize (getArgument (args, 0, 10000)));
        return Value();
    });

    connection->bind ("sampler_getForceSync", [this] (const Value&) { return Value (sampler.getForceSync()); });

    connection->bind ("sampler_setForceSync", [this] (const Value& args)
    {
        sampler.setForceSync (getArgument (args, 0, false));
        return Value();
    });

    connection->bind ("sampler_setInterpolationQuality", [this] (const Value& args)
    {
        sampler.interpolationQuality = getArgument (args, 0, 0);
        return Value();
    });

    connection->bind ("sampler_getInterpolationQuality", [this] (const Value&) { return Value (sampler.interpolationQuality.load()); });
}

void SamplerAttachment::bindWaveformFunctions()
{
    // The points of the state the page edits, which may be ahead of the manager's copy.
    const auto findSoundPoint = [this] (int soundID)
    {
        std::optional<sampler2::SoundPoint> found;

        // The visited state is a temporary, so the match is copied out instead of being pointed
        // to. An unknown ID visits all points and leaves the result empty.
        sampler2::visitSoundPoints (getCurrentState(), [&] (const sampler2::SoundPoint& point)
        {
            if (point.soundID == soundID)
                found = point;
        });

        return found;
    };

    connection->bind ("getFileInfo", [this] (const Value& args)
    {
        if (const auto file = fileFromPage (getArgument (args, 0, "")))
            if (const auto info = audioFileCache.getFileInfo (*file))
                return info->toValue();

        return Value();
    });

    connection->bind ("getFileVisualizerData", [this] (const Value& args)
    {
        const auto file = fileFromPage (getArgument (args, 0, ""));
        const auto start = getArgument<juce::int64> (args, 1, 0);
        const auto end = getArgument<juce::int64> (args, 2, 0);
        const auto points = getArgument (args, 3, 0);
        // The region is optional: a call with four arguments passes 0 for both of its ends.
        const auto regionStart = args.size() > 4 ? getArgument<juce::int64> (args, 4, 0) : 0;
        const auto regionEnd = args.size() > 5 ? getArgument<juce::int64> (args, 5, 0) : 0;

        // Without at least one point to draw there is nothing to compute, and the cache is not
        // asked.
        if (points <= 0 || ! file.has_value())
            return Value();

        return optionalToValue (audioFileCache.getWaveform (*file, regionStart, regionEnd, start, end, points));
    });

    // The helper is captured by value, since it is a local of this method and the binding is
    // called long after it has returned.
    connection->bind ("getVisualizerData", [this, findSoundPoint] (const Value& args)
    {
        const auto soundID = getArgument (args, 0, 0);
        const auto start = getArgument<juce::int64> (args, 1, 0);
        const auto end = getArgument<juce::int64> (args, 2, 0);
        const auto points = getArgument (args, 3, 0);

        if (points <= 0)
            return Value();

        const auto point = findSoundPoint (soundID);

        if (! point.has_value())
            return Value();

        // The region comes from the sound point and not from the page. freePointFromFileCache
        // names the same file and region, so it matches what was requested here.
        const auto& info = point->getSoundInfo();
        return optionalToValue (audioFileCache.getWaveform (info.file, info.sourceStartSample, info.sourceEndSample, start, end, points));
    });

    connection->bind ("freePointFromFileCache", [this, findSoundPoint] (const Value& args)
    {
        if (const auto point = findSoundPoint (getArgument (args, 0, 0)))
        {
            const auto& info = point->getSoundInfo();
            audioFileCache.remove (info.file, info.sourceStartSample, info.sourceEndSample);
        }

        return Value();
    });

    connection->bind ("freeFileFromFileCache", [this] (const Value& args)
    {
        const auto file = fileFromPage (getArgument (args, 0, ""));

        if (! file.has_value())
            return Value();

        // A path alone frees everything held for the file; a path with 100 and 900 frees just that
        // region.
        if (args.size() == 1)
            audioFileCache.removeFile (*file);
        else
            audioFileCache.remove (*file, getArgument<juce::int64> (args, 1, 0), getArgument<juce::int64> (args, 2, 0));

        return Value();
    });

}

void SamplerAttachment::bindAmbienceFunctions()
{
    connection->bind ("sampler_setAmbienceHoldTime", [this] (const Value& args)
    {
        // A call without an argument means 2 seconds. The limited value is what the engine gets.
        const auto seconds = limitHoldTime (getArgument (args, 0, 2.0));
        sampler.ambienceHoldTime = seconds;
        // Stored in its rounded form, so the settings show 2.3 and not 2.29999995. The getter
        // below rounds in the same way, and the page reads back what it typed.
        storeSetting ("ambienceHoldTime", holdTimeAsTyped (seconds));
        return Value();
    });

    connection->bind ("sampler_getAmbienceHoldTime", [this] (const Value&) { return Value (holdTimeAsTyped (sampler.ambienceHoldTime.load())); });
}
