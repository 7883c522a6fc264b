#include "instrument/PresetManager.h"

#include "framework/Utilities.h"
#include "instrument/PagePaths.h"
#include "instrument/TuningStateValue.h"
#include "instrument/attachments/SamplerAttachment.h"

#include <filesystem>
#include <stdexcept>

namespace
{
using velmora::Value;
using velmora::getArgument;
using velmora::getMember;

const juce::String maxVoicesUid ("maxVoices");

bool isMessageThread()
{
    return juce::MessageManager::existsAndIsCurrentThread();
}

/** The mapping file a preset's path names: an absolute path to a regular ".sm2" file, so a
    shared preset cannot make the program read a device, a pipe or a folder. */
std::optional<juce::File> mappingFileAt (const std::string& path)
{
    const auto file = fileFromPage (path);

    if (! file.has_value() || ! file->hasFileExtension ("sm2"))
        return std::nullopt;

    std::error_code error;

    if (! std::filesystem::is_regular_file (file->getFullPathName().toStdString(), error))
        return std::nullopt;

    return file;
}

/** Where the piano of a saved path would lie in this mappings folder: the path's last folder
    and file name there. A project from another machine, or one whose mappings folder moved,
    finds its piano so. The path may be another system's. */
std::optional<juce::File> mappingFileUnder (const juce::File& mappingsFolder, const std::string& path)
{
    const auto parts = juce::StringArray::fromTokens (juce::String::fromUTF8 (path.c_str()).replaceCharacter ('\\', '/'), "/", "");

    if (parts.size() < 2)
        return std::nullopt;

    const auto& folder = parts[parts.size() - 2];
    const auto& name = parts[parts.size() - 1];

    // Never outside the mappings folder (JUCE reads a part starting with "~" as a home folder).
    for (const auto& part : { folder, name })
        if (part.isEmpty() || part == "." || part == ".." || part.startsWithChar ('~'))
            return std::nullopt;

    const auto file = mappingsFolder.getChildFile (folder).getChildFile (name);

    if (! file.isAChildOf (mappingsFolder))
        return std::nullopt;

    return mappingFileAt (file.getFullPathName().toStdString());
}

/** A preset's curve, or nothing for one that is missing, malformed or too long to walk at
    every note; such a preset gets the linear default. */
std::shared_ptr<const SegmentCurve> readCurve (const Value& value)
{
    if (! value.is_object())
        return nullptr;

    if (const auto segments = value.find ("segments");
        segments == value.end() || ! segments->is_array() || segments->size() > SamplerAttachment::maxCurveSegments)
        return nullptr;

    try
    {
        return SegmentCurve::fromValue (value);
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
}

Value presetFileAnswer (const FileBackedPreset& saved, bool replaced)
{
    return { { "path", saved.getRelativePath().toStdString() }, { "replaced", replaced } };
}

bool presetFileExists (Resources& resources, const std::string& category, const std::string& name)
{
    return getFileInFolder (getFileInFolder (resources.getPresetsFolder(), juce::String (category)),
                            juce::String (name) + ".vlpreset").existsAsFile();
}
} // namespace

//==============================================================================
PresetManager::ProductData PresetManager::ProductData::read (const Value& data)
{
    ProductData result;
    result.mappingName = getMember (data, "mappingName", "");
    result.mappingPath = getMember (data, "mappingPath", "");
    result.tuningMode = juce::jlimit (sampler2::TuningManager::detuneOnly, sampler2::TuningManager::scaleFile,
                                      getMember (data, "tuningMode", 0));

    if (data.is_object())
    {
        if (const auto state = data.find ("mappingState"); state != data.end() && state->is_object())
            result.mappingState = *state;

        if (const auto curve = data.find ("velocityCurve"); curve != data.end())
            result.velocityCurve = *curve;

        if (const auto tuning = data.find ("fileTuning"); tuning != data.end() && tuning->is_object())
            result.fileTuning = *tuning;
    }

    return result;
}

bool PresetManager::ProductData::namesMapping() const noexcept
{
    return ! mappingName.empty() || ! mappingPath.empty() || ! mappingState.is_null();
}

PresetManager::JobStamp PresetManager::JobStamp::of (const sampler2::MappingLoadJob& job)
{
    return { job.requestTime, job.name, job.state.getName() };
}

bool PresetManager::JobStamp::matches (const sampler2::MappingLoadJob& job) const
{
    return job.requestTime == requestTime && job.name == name && job.state.getName() == stateName;
}

bool PresetManager::JobStamp::isOlderThan (const sampler2::MappingLoadJob& job) const noexcept
{
    // The millisecond counter wraps; what matters is which came first.
    return static_cast<juce::int32> (job.requestTime - requestTime) > 0;
}

//==============================================================================
PresetManager::PresetManager (velmora::UIConnection* connectionToUse, velmora::Processor& processorToUse,
                              sampler2::Sampler& samplerToUse, MappingFileManager& managerToUse,
                              MappingFileAttachment& attachmentToUse, Transform transformToUse)
    : velmora::UIAttachment (connectionToUse),
      processor (processorToUse),
      sampler (samplerToUse),
      mappingFileManager (managerToUse),
      mappingFileAttachment (attachmentToUse),
      transform (std::move (transformToUse)),
      resources (Resources::getInstance()),
      maxVoices (processor.getParameter (maxVoicesUid))
{
    // Before the processor hands its parameters to the engine, so both start from the setting.
    if (maxVoices != nullptr)
        maxVoices->setUserValue (static_cast<float> (getMaxVoicesSetting()));
}

PresetManager::~PresetManager()
{
    stopTimer();
    cancelPendingUpdate();
    mappingFileManager.removeListener (this);
    sampler.getMappingManager().removeListener (this);

    // A host may destroy the processor on its own thread while the message thread is in here.
    const std::lock_guard<std::recursive_mutex> sl (lock);
    pendingAudio.store (nullptr);
}

void PresetManager::init()
{
    sampler.getMappingManager().addListener (this);
    mappingFileManager.addListener (this);
    refreshProductSnapshot();
    startTimer (timerIntervalMs);
    loadDefaultPreset();
}

int PresetManager::getMaxVoicesSetting() const
{
    const auto stored = resources->getConfigFile().getIntValue ("maxVoices", defaultMaxVoices);
    return stored > 0 ? juce::jmin (stored, sampler2::Sampler::maxVoices) : defaultMaxVoices;
}

void PresetManager::loadDefaultPreset()
{
    auto& config = resources->getConfigFile();

    // A default that no longer exists or cannot be read is skipped: the stored state is next.
    if (const auto path = fileFromPage (config.getValue ("defaultPresetPath").toStdString()); path && path->existsAsFile())
    {
        try
        {
            if (auto preset = FileBackedPreset::load (*path, nullptr); preset && ! presetLoaded)
                processor.setLastLoadedPreset (*preset, false);
        }
        catch (const std::exception& e)
        {
            resources->errorLog.logMessage ("default preset not loaded: " + juce::String::fromUTF8 (e.what()));
        }
    }

    if (const auto text = config.getValue ("defaultPresetState"); text.isNotEmpty() && ! presetLoaded)
    {
        try
        {
            auto preset = Preset::fromState (velmora::parseJSON (text.toStdString()), false, nullptr);
            preset.isDAWSaveState = false;
            processor.requestPresetLoad (preset, false);
        }
        catch (const std::exception& e)
        {
            resources->errorLog.logMessage ("default preset state not loaded: " + juce::String::fromUTF8 (e.what()));
        }
    }
}

//==============================================================================
void PresetManager::addBindings()
{
    connection->bind ("sampler_savePresetJSON", [this] (const Value& args)
    {
        const auto category = getArgument (args, 0, defaultCategory);
        return savePresetJSON (category, getArgument (args, 1, Value()));
    });

    connection->bind ("sampler_savePreset", [this] (const Value& args)
    {
        const auto name = getArgument (args, 0, "");
        const auto description = getArgument (args, 1, "");
        const auto category = getArgument (args, 2, "");
        return savePreset (name, description, category, getArgument (args, 3, false));
    });

    connection->bind ("sampler_getVelocityCurveLocked", [this] (const Value&) { return Value (isVelocityCurveLocked()); });

    connection->bind ("sampler_setVelocityCurveLocked", [this] (const Value& args)
    {
        setVelocityCurveLocked (getArgument (args, 0, false));
        return Value();
    });
}

Value PresetManager::savePreset (const std::string& name, const std::string& description,
                                 const std::string& category, bool keepMaxVoices)
{
    FileBackedPreset::checkPathComponent (category, "category");
    FileBackedPreset::checkPathComponent (name, "name");

    const auto replaced = presetFileExists (*resources, category, name);
    const auto saved = FileBackedPreset::createFromPreset (createPreset (juce::String (name), false, description, keepMaxVoices),
                                                           category);
    connection->eventCallback ("window.ui.reloadPresets", {});

    processor.setLastLoadedPreset (saved, true);
    return presetFileAnswer (saved, replaced);
}

Value PresetManager::savePresetJSON (const std::string& category, const Value& state)
{
    if (! state.is_object())
        throw std::invalid_argument ("a preset must be a preset object");

    // Shared text is never a host state, whatever it claims.
    auto preset = Preset::fromState (state, false, nullptr);
    preset.isDAWSaveState = false;

    const auto folder = category.empty() ? std::string (defaultCategory) : category;
    FileBackedPreset::checkPathComponent (folder, "category");
    FileBackedPreset::checkPathComponent (preset.name, "name");

    const auto replaced = presetFileExists (*resources, folder, preset.name);
    return presetFileAnswer (FileBackedPreset::createFromPreset (preset, folder), replaced);
}

//==============================================================================
Preset PresetManager::createPreset (const juce::String& name, bool isDAWSaveState, const std::string& description,
                                    bool keepMaxVoices)
{
    const std::lock_guard<std::recursive_mutex> sl (lock);

    if (isMessageThread())
        refreshProductSnapshot();

    // The framework's own preset: this product's presets carry no page data.
    auto preset = processor.velmora::Processor::createPreset (name, isDAWSaveState);
    preset.description = description;

    if (! keepMaxVoices)
        preset.removeParamState (maxVoicesUid);

    if (! preset.data.is_object())
        preset.data = Value::object();

    auto product = productSnapshot;

    // The snapshot names the piano a restored session still waits for, so that the host's next
    // save keeps asking for it; a preset of the user's names the one playing.
    if (! isDAWSaveState && isMessageThread() && waitsForHostStatesMapping())
    {
        auto playing = getPlayingMappingData();

        for (auto& [key, value] : product.items())
            if (key != "mappingName" && key != "mappingPath" && key != "mappingState")
                playing[key] = std::move (value);

        product = std::move (playing);
    }

    // A host saving while a user preset (the default one at start) is still on its way stores
    // that preset: restoring the session must bring back what the instance was becoming.
    const auto* arriving = incoming.has_value() ? &*incoming : (waiting.has_value() ? &*waiting : nullptr);

    if (isDAWSaveState && arriving != nullptr && ! arriving->parametersApplied)
    {
        for (auto& state : preset.paramStates)
        {
            const auto& wanted = arriving->preset.paramStates;
            const auto found = std::find_if (wanted.rbegin(), wanted.rend(), [&] (const ParamState& s) { return s.uid == state.uid; });
            auto* parameter = processor.getParameter (juce::String (state.uid));

            if (found != wanted.rend() && parameter != nullptr && parameter != processor.getBypassParameter() && ! parameter->isLocked())
            {
                state.value = found->value;
                state.config = found->config;
                state.jitter = found->jitter;
            }
        }

        product = expectProductAfter (product, arriving->data);
    }

    for (const auto& [key, value] : product.items())
        preset.data[key] = value;

    return preset;
}

std::optional<std::string> PresetManager::validatePreset (const Preset& preset, bool allowPath, bool allowState) const
{
    const auto data = ProductData::read (preset.data);

    if (! data.namesMapping())
        return std::nullopt;

    if (allowPath && (mappingFileAt (data.mappingPath).has_value()
                      || mappingFileUnder (mappingFileManager.getMappingsPath(), data.mappingPath).has_value()))
        return std::nullopt;

    if (! data.mappingName.empty())
        for (const auto& entry : mappingFileManager.getLibrary())
            if (entry.getState().getName() == data.mappingName && entry.file.existsAsFile())
                return std::nullopt;

    if (allowState && readCarriedMapping (data).has_value())
        return std::nullopt;

    if (! data.mappingName.empty())
        return "needs " + data.mappingName;

    // The path may be from another system: its last name, without making a file of it.
    const auto path = juce::String::fromUTF8 (data.mappingPath.c_str()).replaceCharacter ('\\', '/');
    return "needs " + path.fromLastOccurrenceOf ("/", false, false).upToLastOccurrenceOf (".", false, false).toStdString();
}

//==============================================================================
void PresetManager::loadPreset (const Preset& preset)
{
    if (! preset.available)
        return;

    presetLoaded = true;

    {
        const std::lock_guard<std::recursive_mutex> sl (lock);
        Waiting arrived;
        arrived.preset = preset;
        arrived.data = ProductData::read (preset.data);

        // A host state is the session's own: its parameters apply now, on whichever thread the
        // host restores it, so nothing the host saves next can miss them.
        if (preset.isDAWSaveState)
        {
            applyParameters (preset);
            arrived.parametersApplied = true;
            productSnapshot = expectProductAfter (productSnapshot, arrived.data);
            snapshotSource = {};
        }

        // The newest preset replaces one that has not been seen yet.
        incoming = std::move (arrived);
        requestWork();

        if (isMessageThread())
        {
            advance();
            return;
        }
    }

    triggerAsyncUpdate();
}

void PresetManager::requestWork() noexcept
{
    workRequested.fetch_add (1);
}

bool PresetManager::hasPendingWork() const noexcept
{
    return workRequested.load() != workDone.load();
}

void PresetManager::processPendingWork()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const std::lock_guard<std::recursive_mutex> sl (lock);
    advance();
}

void PresetManager::advance()
{
    // Marked done only at the end, once any mapping asked for is in the sampler's hands.
    const auto requested = workRequested.load();

    if (incoming.has_value())
    {
        waiting = std::move (incoming);
        incoming.reset();

        if (const auto& record = sampler.getLastSavedMapping())
            waiting->seenMappingFile = record->fileBackedMapping.file;

        // A host state's curve and tuning apply at once, as its parameters did; only its
        // mapping may have to wait.
        if (waiting->preset.isDAWSaveState)
        {
            applyProduct (waiting->data);
            waiting->productApplied = true;
        }
    }

    libraryNews = false;
    scanSeen = scanSeen || mappingFileManager.hasScanned();

    const auto done = [this, requested]
    {
        refreshProductSnapshot();
        workDone.store (requested);
    };

    // Until the first scan ended the work is not done: the timer sees the scan end.
    if (waiting.has_value() && ! scanSeen)
        return refreshProductSnapshot();

    if (! waiting.has_value() || waiting->requestedMapping.has_value())
        return done();

    if (! waiting->data.namesMapping())
    {
        finishWaiting();
        return done();
    }

    auto mapping = findMapping (waiting->data, waiting->preset.isDAWSaveState);

    if (! mapping.has_value())
        mapping = readCarriedMapping (waiting->data);

    if (mapping.has_value())
    {
        const auto& record = sampler.getLastSavedMapping();

        // Found elsewhere than its path: from now on the preset asks for the file that plays, so
        // a save names it whether or not blocks have run since.
        if (mapping->file != juce::File() && mappingFileAt (waiting->data.mappingPath) != mapping->file)
        {
            waiting->data.mappingName = mapping->getState().getName();
            waiting->data.mappingPath = mapping->file.getFullPathName().toStdString();
            waiting->data.mappingState = Value();
        }

        // A mapping carried in the preset is always loaded: it has no file to compare.
        if (record.has_value() && mapping->file != juce::File() && record->fileBackedMapping.file == mapping->file)
        {
            finishWaiting();
            return done();
        }

        mappingFileAttachment.loadMapping ({}, std::move (*mapping));

        if (const auto& job = sampler.getActiveJob())
            waiting->requestedMapping = JobStamp::of (*job);

        return done();
    }

    // The mapping is not here. A host state plays on without it and takes it when the library
    // brings it; a user preset waits only while the library is empty.
    if (! waiting->preset.isDAWSaveState && ! mappingFileManager.getLibrary().empty())
    {
        resources->errorLog.logMessage ("preset \"" + juce::String::fromUTF8 (waiting->preset.name.c_str()) + "\" not loaded: "
                                        + juce::String::fromUTF8 (validatePreset (waiting->preset, true, true).value_or ("").c_str()));
        waiting.reset();
    }

    done();
}

void PresetManager::finishWaiting()
{
    // Taken out first: applying may finish an earlier deferred load, which comes back here.
    auto finishing = std::move (*waiting);
    waiting.reset();

    if (! finishing.parametersApplied)
        applyParameters (finishing.preset);

    if (! finishing.productApplied)
        applyProduct (finishing.data);
}

void PresetManager::applyParameters (const Preset& preset)
{
    if (maxVoices != nullptr)
        maxVoices->setUserValue (static_cast<float> (getMaxVoicesSetting()));

    // The framework's own load: parameters, modulation, listeners; no page data here.
    processor.velmora::Processor::loadPreset (Preset (preset));
}

void PresetManager::applyProduct (const ProductData& data)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! velocityCurveLocked)
    {
        auto curve = readCurve (data.velocityCurve);

        // A preset without a usable curve plays the default one; the page hears of it either way,
        // or its editor keeps drawing the curve it had.
        if (curve == nullptr)
            curve = SegmentCurve::getDefault();

        auto value = curve->toValue();
        sampler.setVelocityCurve (std::move (curve));
        connection->eventCallback ("window.ui.velocityCurveUpdated", { value });
    }

    std::shared_ptr<const sampler2::TuningState> tuning;

    // Parsed here, never on the audio thread; the same scale text is not parsed again. Where
    // that scale still waits in a hand-over the audio thread has not taken, this hand-over
    // replaces that one and must carry it on, or the scale is lost with it.
    if (data.fileTuning.is_object())
    {
        if (auto latest = getLatestTuning(); getMember (data.fileTuning, "scalaData", "") != latest->scalaData)
            tuning = std::make_shared<const sampler2::TuningState> (TuningStateValue::fromValue (data.fileTuning));
        else if (latest != sampler.getTuningManager().getActiveState())
            tuning = std::move (latest);
    }

    postToAudio (std::move (tuning), data.tuningMode);
}

//==============================================================================
void PresetManager::postToAudio (std::shared_ptr<const sampler2::TuningState> tuning, int tuningMode)
{
    auto handOver = std::make_unique<AudioHandOver>();
    handOver->tuning = std::move (tuning);
    handOver->tuningMode = tuningMode;
    auto* newest = handOver.get();
    postedAudio.push_back (std::move (handOver));

    // One the audio thread has not taken is superseded and can go at once.
    if (auto* displaced = pendingAudio.exchange (newest, std::memory_order_acq_rel))
        postedAudio.erase (std::remove_if (postedAudio.begin(), postedAudio.end(),
                                           [displaced] (const auto& h) { return h.get() == displaced; }),
                           postedAudio.end());
}

void PresetManager::processAudio() noexcept
{
    auto* handOver = pendingAudio.exchange (nullptr, std::memory_order_acq_rel);

    if (handOver == nullptr)
        return;

    auto& tuning = sampler.getTuningManager();

    if (! tuning.adoptState (handOver->tuning))
    {
        // The tuning manager has no room this block: try again next block, unless a newer
        // hand-over came meanwhile.
        AudioHandOver* expected = nullptr;

        if (! pendingAudio.compare_exchange_strong (expected, handOver, std::memory_order_acq_rel))
            handOver->taken.store (true, std::memory_order_release);

        return;
    }

    tuning.setMode (handOver->tuningMode, juce::sendNotificationAsync);
    handOver->taken.store (true, std::memory_order_release);
}

void PresetManager::releaseTakenHandOvers()
{
    postedAudio.erase (std::remove_if (postedAudio.begin(), postedAudio.end(),
                                       [] (const auto& h) { return h->taken.load (std::memory_order_acquire); }),
                       postedAudio.end());
}

std::shared_ptr<const sampler2::TuningState> PresetManager::getLatestTuning() const
{
    for (auto it = postedAudio.rbegin(); it != postedAudio.rend(); ++it)
        if (! (*it)->taken.load (std::memory_order_acquire) && (*it)->tuning != nullptr)
            return (*it)->tuning;

    return sampler.getTuningManager().getActiveState();
}

int PresetManager::getLatestTuningMode() const
{
    if (! postedAudio.empty() && ! postedAudio.back()->taken.load (std::memory_order_acquire))
        return postedAudio.back()->tuningMode;

    return sampler.getTuningManager().getMode();
}

//==============================================================================
std::optional<sampler2::FileBackedMapping> PresetManager::findMapping (const ProductData& data, bool isDAWSaveState) const
{
    // By path first: every mapping of this product is named "piano", so the name alone cannot
    // tell two installed pianos apart.
    if (const auto file = mappingFileAt (data.mappingPath))
        if (auto mapping = mappingFileManager.getMapping (*file))
            return mapping;

    if (const auto file = mappingFileUnder (mappingFileManager.getMappingsPath(), data.mappingPath))
        if (auto mapping = mappingFileManager.getMapping (*file))
            return mapping;

    if (data.mappingName.empty())
        return std::nullopt;

    const auto library = mappingFileManager.getLibrary();
    std::optional<sampler2::FileBackedMapping> found;
    int sameName = 0;

    for (auto it = library.rbegin(); it != library.rend(); ++it)
    {
        if (it->getState().getName() == data.mappingName && it->file.existsAsFile())
        {
            if (! found.has_value())
                found = *it;

            ++sameName;
        }
    }

    // A session whose piano is gone takes another of that name only when there is no other
    // choice; else it would play, and its next save name, whichever piano the library lists
    // last. It waits for its own instead.
    if (isDAWSaveState && ! data.mappingPath.empty() && sameName > 1)
        return std::nullopt;

    return found;
}

std::optional<sampler2::FileBackedMapping> PresetManager::readCarriedMapping (const ProductData& data) const
{
    if (! data.mappingState.is_object())
        return std::nullopt;

    try
    {
        // Without a file: the sampler then knows the mapping came from a preset.
        return sampler2::FileBackedMapping (juce::File(), sampler2::MappingState::fromJSON (data.mappingState, juce::File()),
                                            data.mappingState);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

//==============================================================================
void PresetManager::refreshProductSnapshot()
{
    JUCE_ASSERT_MESSAGE_THREAD

    // A host state restored on the host's thread is already in the snapshot.
    if (incoming.has_value())
        return;

    const auto* wanted = waitsForHostStatesMapping() ? &waiting->data : nullptr;
    const auto& record = sampler.getLastSavedMapping();

    // The timer asks ten times a second; a carried mapping or a scale text can be large.
    SnapshotSource source { record.has_value() ? record->fileBackedMapping.json : nullptr,
                            record.has_value() ? record->fileBackedMapping.file : juce::File(),
                            sampler.getVelocityCurve(), getLatestTuning(), getLatestTuningMode() };

    if (wanted == nullptr && source == snapshotSource)
        return;

    auto data = Value::object();

    if (wanted != nullptr)
    {
        // Still on its way: the session keeps asking for it.
        if (! wanted->mappingName.empty())    data["mappingName"] = wanted->mappingName;
        if (! wanted->mappingPath.empty())    data["mappingPath"] = wanted->mappingPath;
        if (! wanted->mappingState.is_null()) data["mappingState"] = wanted->mappingState;
    }
    else
    {
        data = getPlayingMappingData();
    }

    data["velocityCurve"] = source.curve->toValue();
    data["fileTuning"] = TuningStateValue::toValue (*source.tuning);
    data["tuningMode"] = source.tuningMode;
    productSnapshot = std::move (data);

    // One made for a host state's wanted mapping is made again each time.
    snapshotSource = wanted == nullptr ? std::move (source) : SnapshotSource();
}

Value PresetManager::getPlayingMappingData() const
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto data = Value::object();

    if (const auto& record = sampler.getLastSavedMapping(); record.has_value())
    {
        const auto& loaded = record->fileBackedMapping;
        data["mappingName"] = loaded.getState().getName();

        if (loaded.file != juce::File())
            data["mappingPath"] = loaded.file.getFullPathName().toStdString();
        else if (loaded.json != nullptr)
            data["mappingState"] = loaded.getJSON();
    }

    return data;
}

bool PresetManager::waitsForHostStatesMapping() const
{
    return ! incoming.has_value() && waiting.has_value() && waiting->preset.isDAWSaveState && waiting->data.namesMapping();
}

Value PresetManager::expectProductAfter (Value result, const ProductData& data) const
{
    if (data.namesMapping())
    {
        // In front, where refreshProductSnapshot puts them: a state saved after a host's restore
        // is then the same bytes as the one it restored.
        auto mapping = Value::object();

        if (! data.mappingName.empty())      mapping["mappingName"] = data.mappingName;
        if (! data.mappingPath.empty())      mapping["mappingPath"] = data.mappingPath;
        if (! data.mappingState.is_null())   mapping["mappingState"] = data.mappingState;

        for (auto& [key, value] : result.items())
            if (key != "mappingName" && key != "mappingPath" && key != "mappingState")
                mapping[key] = std::move (value);

        result = std::move (mapping);
    }

    if (! velocityCurveLocked)
    {
        const auto curve = readCurve (data.velocityCurve);
        result["velocityCurve"] = (curve != nullptr ? curve : SegmentCurve::getDefault())->toValue();
    }

    if (data.fileTuning.is_object()
        && getMember (data.fileTuning, "scalaData", "") != getMember (result["fileTuning"], "scalaData", ""))
        result["fileTuning"] = TuningStateValue::toValue (TuningStateValue::fromValue (data.fileTuning));

    result["tuningMode"] = data.tuningMode;
    return result;
}

//==============================================================================
void PresetManager::mappingChanged (const sampler2::MappingLoadJob& job)
{
    const std::lock_guard<std::recursive_mutex> sl (lock);

    if (! waiting.has_value())
        return;

    if (const auto& requested = waiting->requestedMapping)
    {
        // Ours, or a later one that overtook it: either way the preset's mapping has arrived.
        if (requested->matches (job) || requested->isOlderThan (job))
            finishWaiting();

        refreshProductSnapshot();
        return;
    }

    // A host state whose mapping is missing keeps asking for it until the user loads another:
    // the first file to arrive in an empty sampler may be the library's automatic choice.
    const auto& record = sampler.getLastSavedMapping();

    if (! waiting->preset.isDAWSaveState || ! record.has_value() || ! JobStamp::of (record->job).matches (job))
        return;

    const auto& file = record->fileBackedMapping.file;

    if (! waiting->seenMappingFile.has_value())
        waiting->seenMappingFile = file;
    else if (*waiting->seenMappingFile != file)
        waiting.reset();

    refreshProductSnapshot();
}

void PresetManager::mappingsChanged()
{
    libraryNews = true;
    requestWork();
    triggerAsyncUpdate();
}

void PresetManager::handleAsyncUpdate()
{
    const std::lock_guard<std::recursive_mutex> sl (lock);
    advance();
}

void PresetManager::timerCallback()
{
    const std::lock_guard<std::recursive_mutex> sl (lock);
    releaseTakenHandOvers();

    // The first scan of an empty or missing folder ends without news of the library.
    if (libraryNews || incoming.has_value() || (! scanSeen && mappingFileManager.hasScanned()))
        advance();
    else
        refreshProductSnapshot();
}
