/*
 * Converts a sampler set, an XML tree of layers and sounds whose regions usually lie in one large
 * audio file, into an sm2 mapping file on a background thread. queueConversion fills a queue that
 * run empties one set at a time; convertSet loads an earlier result, or copies the monolith to
 * WAV, builds a MappingState from the tree and writes it as JSON. The steps throw through fail
 * when something is wrong, which convertSet reports to the listeners, and give back an empty
 * optional when the thread is asked to stop. addedFiles collects what one conversion newly
 * created, so that an unfinished one can be undone. writtenFiles remembers which file was made
 * from which source, and checkMayReplace consults it before a target is written.
 */
#include "sampler/SampleMapConverter.h"

#include "framework/AtomicFileWriter.h"
#include "framework/XMLInput.h"

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sampler2
{
namespace
{
    // The exception unwinds to the catch block in convertSet, which removes the files added so far
    // and hands the text to the listeners, so the reason has to read as a message in its own
    // right.
    [[noreturn]] void fail (const juce::String& reason)
    {
        throw std::runtime_error (reason.toStdString());
    }

    juce::String quoted (const juce::String& text)     { return "\"" + text + "\""; }
    juce::String quoted (const juce::File& file)       { return quoted (file.getFullPathName()); }

    //==============================================================================
    // Set files store everything as attribute text.
    double readNumber (const juce::ValueTree& tree, const juce::Identifier& name, double defaultValue)
    {
        if (! tree.hasProperty (name))
            return defaultValue;

        const auto text = tree[name].toString().trim();

        // getDoubleValue takes the number a text begins with and ignores the rest, so "12abc"
        // would pass as 12 and "abc" as 0. The filter sends both to the default instead.
        if (text.isEmpty() || ! text.containsOnly ("0123456789+-.eE"))
            return defaultValue;

        const auto value = text.getDoubleValue();
        // An exponent too large for a double can give infinity, which would spread through the
        // sums and products made from it later.
        return std::isfinite (value) ? value : defaultValue;
    }

    bool readBool (const juce::ValueTree& tree, const juce::Identifier& name, bool defaultValue)
    {
        if (! tree.hasProperty (name))
            return defaultValue;

        const auto text = tree[name].toString().trim();

        if (text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes"))
            return true;

        if (text.equalsIgnoreCase ("false") || text.equalsIgnoreCase ("no"))
            return false;

        // The default goes in as 1 or 0, so text that is neither a known word nor a number comes
        // back as the default: "maybe" with a default of true gives 1.0, hence true, while "0"
        // gives false.
        return readNumber (tree, name, defaultValue ? 1.0 : 0.0) != 0.0;
    }

    /** Truncates toward zero, clamped into int's range. */
    int toInt (double value) noexcept
    {
        // Casting a double outside int's range is undefined behaviour, so the clamp has to come
        // first: 3e9 becomes 2147483647, and -2.7 becomes -2.
        return static_cast<int> (std::clamp (value,
                                             static_cast<double> (std::numeric_limits<int>::lowest()),
                                             static_cast<double> (std::numeric_limits<int>::max())));
    }

    int readInt (const juce::ValueTree& tree, const juce::Identifier& name, int defaultValue)
    {
        return toInt (readNumber (tree, name, defaultValue));
    }

    // Turns a linear gain into decibels between -100 and maxDecibels: before the upper limit, a
    // gain of 1 gives 0 dB and 0.5 about -6.02 dB.
    float gainToDecibels (double gain, double maxDecibels)
    {
        // The negated comparison also catches NaN, along with zero and negative gains, for which
        // the logarithm has no finite value.
        if (! (gain > 0.0))
            return -100.0f;

        return static_cast<float> (std::clamp (20.0 * std::log10 (gain), -100.0, maxDecibels));
    }

    //==============================================================================
    bool isWindowsAbsolute (const juce::String& path)
    {
        // Matches a drive letter with or without a slash after it, "C:/a" as well as "C:a".
        // Network paths need no test here: they begin with a slash once the caller has replaced
        // the backslashes.
        return path.length() >= 2 && juce::CharacterFunctions::isLetter (path[0]) && path[1] == ':';
    }

    /** The file a path stored in a set names inside the set's folder, matching names that differ
        only in case as the system the set was made on did. Nothing for an empty path, an
        absolute one, or one that climbs out of the folder. */
    std::optional<juce::File> resolveInsideSetFolder (const juce::File& setFile, const juce::String& storedPath)
    {
        // Replaced before any test, so that "..\a" and "\a" meet the same checks as their forms
        // with forward slashes.
        const auto path = storedPath.trim().replaceCharacter ('\\', '/');

        if (path.isEmpty() || path.startsWithChar ('/') || path.startsWithChar ('~') || isWindowsAbsolute (path))
            return std::nullopt;

        // Split into components so that each can be judged whole: "a/.//b" is left as "a" and "b".
        auto parts = juce::StringArray::fromTokens (path, "/", "");
        parts.removeEmptyStrings (false);
        parts.removeString (".");

        // Compares whole names, so "take..2" passes, while ".." in any position refuses the path,
        // even "a/../b", which would end up inside the folder.
        if (parts.isEmpty() || parts.contains (".."))
            return std::nullopt;

        const auto folder = setFile.getParentDirectory();
        const auto file = SoundInfo::resolveFile (parts.joinIntoString ("/"), {}, setFile);

        if (! file.isAChildOf (folder))
            return std::nullopt;

        // A symbolic link inside the folder must not lead the read or the copy out of it.
        const auto real = [] (const juce::File& f)
        {
            // realpath needs PATH_MAX bytes when it is given a buffer. It fails for a path that
            // does not exist, and the path then stands as it was.
            char buffer[PATH_MAX];
            return ::realpath (f.getFullPathName().toRawUTF8(), buffer) != nullptr ? juce::File (juce::String::fromUTF8 (buffer)) : f;
        };

        // The folder is resolved as well: if the set is itself reached through a link, a resolved
        // file would never appear to lie in the unresolved folder.
        const auto realFolder = real (folder);
        // The parent is resolved on its own because the file may not exist, and realpath could
        // then say nothing about the links on the way to it.
        const auto realParent = real (file.getParentDirectory());

        // A folder is not a child of itself, so a file directly beside the set needs the
        // comparison for equality.
        if (realParent != realFolder && ! realParent.isAChildOf (realFolder))
            return std::nullopt;

        // The file itself may be such a link too.
        if (file.exists() && ! real (file).isAChildOf (realFolder))
            return std::nullopt;

        return file;
    }

} // namespace

//==============================================================================
SampleMapConverter::SampleMapConverter()
    : juce::Thread (threadName)
{
    // createReaderFor chooses among the formats registered here; with none it would find no reader
    // for any monolith or sound.
    formatManager.registerBasicFormats();

    // Both "Note Off" texts share one layer type; buildMapping tells them apart by the text
    // itself. A trigger that is not in this table becomes noteOn there.
    triggerTable = {
        { "Note On",                static_cast<int> (LayerType::noteOn) },
        { "Note On (1)",            static_cast<int> (LayerType::ambience) },
        { "Note Off",               static_cast<int> (LayerType::noteOff) },
        { "Note Off (No Sustain)",  static_cast<int> (LayerType::noteOff) },
        { "Sustain On",             static_cast<int> (LayerType::pedalDown) },
        { "Sustain Off",            static_cast<int> (LayerType::pedalUp) },
        { "None",                   static_cast<int> (LayerType::none) }
    };
}

// Joins the thread while the members it works with still exist. Sets still in the queue are
// dropped, as run looks at the stop request before it takes the next one.
SampleMapConverter::~SampleMapConverter()
{
    // A time-out would kill the thread in the middle of a file: it checks for the request
    // between chunks, so waiting is short.
    stopThread (-1);
}

void SampleMapConverter::queueConversion (const juce::File& setFile)
{
    {
        // The lock joins the enqueue to the test of threadIsBusy, as run joins its failed dequeue
        // to clearing it. Either run still finds this set, or this call sees the flag cleared and
        // starts the thread again; no set is stranded between the two.
        const std::lock_guard<std::mutex> guard (startLock);
        conversionQueue.enqueue (setFile);

        if (threadIsBusy)
            return;

        // Set before the lock is released, so that a second caller arriving before the thread has
        // started only enqueues and does not start it too.
        threadIsBusy = true;
    }

    // A previous run may have found the queue empty and still be on its way out.
    waitForThreadToExit (-1);
    // On a thread that is still running this would do nothing, and the set would stay in the queue
    // with threadIsBusy left true.
    startThread();
}

//==============================================================================
void SampleMapConverter::run()
{
    for (;;)
    {
        juce::File setFile;

        {
            const std::lock_guard<std::mutex> guard (startLock);

            if (threadShouldExit() || ! conversionQueue.try_dequeue (setFile))
            {
                // Cleared under the same lock as the dequeue that found nothing; cleared later, it
                // could make queueConversion rely on a thread that has already decided to end.
                threadIsBusy = false;
                return;
            }
        }

        // Runs without the lock, so that further sets can be queued during a long conversion.
        convertSet (setFile);
    }
}

// Ends in conversionFinished or conversionFailed, or in neither when a stop request cuts the work
// short.
void SampleMapConverter::convertSet (const juce::File& setFile)
{
    // A set opened again, by this converter or another, now or in an earlier run, loads what
    // was made of it before.
    if (auto earlier = findEarlierConversion (setFile))
    {
        listeners.call ([&] (Listener& l) { l.conversionFinished (setFile, *earlier); });
        return;
    }

    // Declared outside the try block so that the catch block can still remove what was added
    // before the throw.
    std::vector<juce::File> addedFiles;

    try
    {
        const auto state = convertSampler1Set (setFile, addedFiles);

        // A state alone is not enough: on a stop request convertSounds breaks off and measureRMS
        // returns 0, so the state may lack sounds or hold wrong levels. Testing the thread as well
        // keeps such a state from being written.
        if (! state.has_value() || threadShouldExit())
        {
            removeAddedFiles (addedFiles);
            return;
        }

        const auto mapping = writeMapping (setFile, *state, addedFiles);
        listeners.call ([&] (Listener& l) { l.conversionFinished (setFile, mapping); });
    }
    catch (const std::exception& e)
    {
        removeAddedFiles (addedFiles);
        const auto reason = juce::String::fromUTF8 (e.what());
        listeners.call ([&] (Listener& l) { l.conversionFailed (setFile, reason); });
    }
}

std::optional<MappingState> SampleMapConverter::convertSampler1Set (const juce::File& setFile, std::vector<juce::File>& addedFiles)
{
    if (! setFile.existsAsFile())
        fail ("the set file " + quoted (setFile) + " does not exist");

    std::unique_ptr<juce::XmlElement> xml;

    try
    {
        xml = velmora::parseXMLInputFile (setFile, { maximumSetFileSize });
    }
    catch (const velmora::XMLInputError& e)
    {
        fail ("the set file " + quoted (setFile) + " is not valid XML: " + juce::String::fromUTF8 (e.what()));
    }

    const auto setTree = juce::ValueTree::fromXml (*xml);

    // Checked before the copy, which may take a while.
    checkMayReplace (setFile.withFileExtension ("sm2"), setFile);

    const auto monolithPath = setTree["monolithpath"].toString();
    // A missing attribute reads as empty text, which resolveInsideSetFolder refuses. A set without
    // a monolith path therefore fails here, even if its sounds all name files of their own.
    const auto monolith = resolveInsideSetFolder (setFile, monolithPath);

    if (! monolith.has_value())
        fail ("the monolith path " + quoted (monolithPath) + " does not name a file inside the set's folder");

    const auto name = setTree["name"].toString();
    // Captures locals by reference, which holds because convertMonolith calls it only while it
    // runs and does not keep it.
    const auto progress = [&] (float value)
    {
        listeners.call ([&] (Listener& l) { l.conversionProgress (name, setFile, *monolith, value); });
    };

    // Comes before buildMapping, which measures levels in the WAV file and converts loop times
    // with its sample rate.
    const auto copy = convertMonolith (*monolith, progress, addedFiles);

    if (! copy.has_value())
        return std::nullopt;

    return buildMapping (setTree, setFile, copy->file, copy->sampleRate);
}

//==============================================================================
std::optional<SampleMapConverter::MonolithCopy> SampleMapConverter::convertMonolith (const juce::File& monolith,
                                                                                     const std::function<void (float)>& progress,
                                                                                     std::vector<juce::File>& addedFiles)
{
    if (! monolith.existsAsFile())
        fail ("the monolith " + quoted (monolith) + " does not exist");

    const std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (monolith));

    if (reader == nullptr)
        fail ("the monolith " + quoted (monolith) + " is not a readable audio file");

    // The copy is labelled with the rate of the audio it holds, whatever the set claims.
    const auto sampleRate = reader->sampleRate;

    // A monolith that is already a WAV is used where it lies. It enters neither addedFiles nor
    // writtenFiles, so removeAddedFiles cannot delete the user's own file and checkMayReplace does
    // not take it for a copy.
    if (monolith.hasFileExtension ("wav"))
        return MonolithCopy { monolith, sampleRate };

    const auto wavFile = monolith.withFileExtension ("wav");
    checkMayReplace (wavFile, monolith);

    // Written beside the target and moved into place once complete, so a stopped or failed
    // copy never leaves a short file under the real name.
    velmora::AtomicFileWriter temporary (wavFile);
    auto stream = temporary.createOutputStream();

    if (stream == nullptr)
        fail ("cannot create the WAV copy " + quoted (wavFile));

    // Declared after temporary, so that on a throw or a stop the writer closes its stream before
    // temporary is destroyed.
    std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (stream.get(), sampleRate,
                                                                                            reader->numChannels,
                                                                                            24, {}, 0));
    // Without a writer the stream still belongs to its unique_ptr and is freed as fail unwinds;
    // released before this test, it would leak.
    if (writer == nullptr)
        fail ("cannot write a WAV copy of " + quoted (monolith) + " (" + juce::String (reader->numChannels) + " channels)");

    stream.release(); // the writer owns it now

    const auto length = reader->lengthInSamples;
    progress (0.0f);

    for (juce::int64 position = 0; position < length;)
    {
        if (threadShouldExit())
            return std::nullopt;

        // The last chunk is cut to what remains. A file of two and a half chunks takes three
        // passes, which report 0.4, 0.8 and 1.0; an empty one takes none and reports just the 0
        // and 1 around the loop.
        const auto numSamples = std::min<juce::int64> (copyChunkSamples, length - position);

        if (! writer->writeFromAudioReader (*reader, position, numSamples))
            fail ("copying " + quoted (monolith) + " to " + quoted (wavFile) + " failed");

        position += numSamples;
        // Divided as doubles because a float holds whole numbers exactly only up to 16777216, a
        // little over six minutes at 44100 Hz.
        progress (std::min (1.0f, static_cast<float> (static_cast<double> (position) / static_cast<double> (length))));
    }

    progress (1.0f);

    // The result is kept because the destructor that follows cannot report a failure. The writer
    // has to be gone before commit, since destroying it completes the WAV header and closes the
    // stream.
    const auto flushed = writer->flush();
    writer.reset();

    // Checked again: a file someone put there during the copy is not ours to replace.
    checkMayReplace (wavFile, monolith);
    // Asked before the commit, after which the file exists in either case.
    const auto existed = wavFile.exists();

    if (! flushed || ! temporary.commit())
        fail ("cannot write the WAV copy " + quoted (wavFile));

    // Only a file that was not there before is listed. A replaced copy stays when the conversion
    // fails later, as it came from an earlier one.
    if (! existed)
        addedFiles.push_back (wavFile);

    rememberWritten (wavFile, monolith);
    return MonolithCopy { wavFile, sampleRate };
}

//==============================================================================
std::optional<MappingState> SampleMapConverter::buildMapping (const juce::ValueTree& setTree, const juce::File& setFile,
                                                              const juce::File& wavFile, double sampleRate)
{
    // Opened on the file the mapping will name, and shared by the sounds of all layers that lie in
    // it.
    const std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (wavFile));

    if (reader == nullptr)
        fail ("cannot read the WAV copy " + quoted (wavFile));

    std::vector<Layer> layers;
    // Counts on across layers and nested groups. convertSounds raises it before use, so the first
    // sound gets 1 and no number occurs twice in a mapping.
    int soundID = 0;

    for (const auto& layerTree : setTree)
    {
        if (threadShouldExit())
            return std::nullopt;

        const auto trigger = layerTree["trigger"].toString();
        const auto typeEntry = triggerTable.find (trigger);
        const auto type = typeEntry != triggerTable.end() ? typeEntry->second : static_cast<int> (LayerType::noteOn);
        const auto ignoresSustain = trigger == "Note Off (No Sustain)";

        const auto colour = "rgb(" + std::to_string (colourRandom.nextInt (255)) + ","
                                   + std::to_string (colourRandom.nextInt (255)) + ","
                                   + std::to_string (colourRandom.nextInt (255)) + ")";

        Layer layer (layerTree["layername"].toString().toStdString(), colour);
        layer.visible = readBool (layerTree, "visible", true);
        layer.type = type;
        layer.layerGainDB = gainToDecibels (readNumber (layerTree, "gain", 1.0), maxPlaybackLevelDb);

        // Also covers a layer without sounds. Where there are sounds, repitch is assigned again
        // below, which is why that expression tests ignoresSustain once more.
        if (ignoresSustain)
        {
            layer.ignoreSustain = true;
            layer.retriggerMode = 2;
            layer.repitch = false;
        }

        const auto sounds = layerTree.getChildWithName ("sounds");

        if (sounds.getNumChildren() > 0)
        {
            // These values are stored with each sound but belong to the layer in the mapping, so
            // the first child speaks for all. If it is a "multi", its own attributes are read,
            // with the defaults for those it lacks.
            const auto first = sounds.getChild (0);
            layer.minVelocityThreshold = static_cast<float> (readNumber (first, "minVelocity", 0.0));
            layer.maxNoteOnTime = static_cast<float> (readNumber (first, "maxNoteOnLength", 0.0));
            layer.repitch = readBool (first, "shouldRepitch", true) && ! ignoresSustain;
            layer.useNoteOnVelocity = readBool (first, "shouldUseVelocity", true);

            // The stored envelope is used only for layers that are not noteOn. Those get fixed
            // values, the same ones that stand in for missing attributes here.
            if (type != static_cast<int> (LayerType::noteOn))
                layer.adsr = { static_cast<float> (readNumber (first, "attack", 0.0)),
                               static_cast<float> (readNumber (first, "decay", 0.4)),
                               static_cast<float> (readNumber (first, "sustain", 1.0)),
                               static_cast<float> (readNumber (first, "release", 0.1)) };
            else
                layer.adsr = { 0.0f, 0.4f, 1.0f, 0.1f };
        }

        const auto isAmbience = type == static_cast<int> (LayerType::ambience);
        // Ambience sounds get loop mode 1 and keep the gain of the set; the others get mode 0 and
        // are brought to a common level in convertSound. The reader is only lent: it has to
        // outlive the calls that use the context.
        const SoundContext context { setFile, wavFile, sampleRate, reader.get(), ! isAmbience, isAmbience ? 1 : 0 };

        // Has to be sized before convertSounds, because measureRMS takes its chunk length from
        // this buffer.
        scratchBuffer.setSize (1, levelChunkSamples);
        auto points = convertSounds (sounds, soundID, context);
        layers.push_back (layer.withNoteGroups ({ LayerNoteGroup (std::move (points)) }));
    }

    return MappingState (std::move (layers), setTree["name"].toString().toStdString());
}

// Flattens nested "multi" groups into one list in document order by calling itself for each group.
// A tree without sounds gives an empty list.
std::vector<SoundPoint> SampleMapConverter::convertSounds (const juce::ValueTree& sounds, int& soundID, const SoundContext& context)
{
    std::vector<SoundPoint> points;

    for (const auto& child : sounds)
    {
        // Leaves with a partial list, which convertSet discards because it tests the stop request
        // itself.
        if (threadShouldExit())
            break;

        if (child.hasType ("sound"))
        {
            // The player reads an end of 0 as the file's end: an empty region would play the
            // whole monolith. Left out, it is named in the log.
            if (readBool (child, "usingMonolith", false)
                && readNumber (child, "monolithEndSample", 0.0) <= readNumber (child, "monolithStartSample", 0.0))
            {
                juce::Logger::writeToLog ("converting " + quoted (context.setFile) + ": a sound for note "
                                          + juce::String (readInt (child, "rootMidiNote", 0))
                                          + " is left out: its region of the monolith is empty");
                // Skipped before soundID is raised, so the numbers stay consecutive.
                continue;
            }

            points.push_back (convertSound (child, ++soundID, context));
        }
        else if (child.hasType ("multi"))
        {
            auto inner = convertSounds (child.getChildWithName ("sounds"), soundID, context);
            points.insert (points.end(), inner.begin(), inner.end());
        }
    }

    return points;
}

// Builds one point from a sound's attributes. The monolith end is a position in the file, whereas
// the playback and loop values count from the region's start: with a start of 1000, a startSample
// of 50 gives 1050, and a loopStart of 0.5 seconds at 44100 Hz gives 1000 + 22050 = 23050.
SoundPoint SampleMapConverter::convertSound (const juce::ValueTree& sound, int soundID, const SoundContext& context)
{
    const auto start = readNumber (sound, "monolithStartSample", 0.0);
    const auto rate = context.sampleRate;

    SoundInfo info;
    info.sourceStartSample = toInt (start);
    info.sourceEndSample = readInt (sound, "monolithEndSample", 0);
    // The sums are made in double and clamped by toInt afterwards, so large offsets cannot
    // overflow an int.
    info.playbackStartSample = toInt (start + readNumber (sound, "startSample", 0.0));
    info.playbackEndSample = toInt (start + readNumber (sound, "endSample", 0.0));
    info.loopStartSample = toInt (start + std::trunc (readNumber (sound, "loopStart", 0.0) * rate));
    info.loopEndSample = toInt (start + std::trunc (readNumber (sound, "loopEnd", 0.0) * rate));
    info.loopCrossfadeSamples = toInt (readNumber (sound, "loopCrossfadeSeconds", 0.0) * context.reader->sampleRate);
    info.loopMode = context.loopMode;
    info = info.withValidRanges();

    float rms = 0.0f;

    if (readBool (sound, "usingMonolith", false))
    {
        info.file = context.wavFile;
        rms = measureRMS (*context.reader, info.sourceStartSample, info.sourceEndSample);
    }
    else
    {
        // The format stores a sound's own file as an absolute path: it is read where it lies.
        // Only what the converter writes must stay inside the set's folder.
        const auto path = sound["path"].toString();
        // A path with a drive letter goes to resolveInsideSetFolder, which refuses it, and so ends
        // the conversion below.
        const auto file = path.startsWithChar ('/') ? std::optional<juce::File> (juce::File (path))
                                                    : resolveInsideSetFolder (context.setFile, path);

        if (! file.has_value())
            fail ("sound " + juce::String (soundID) + ": the path " + quoted (path)
                  + " is neither absolute nor names a file inside the set's folder");

        info.file = *file;
        // A file of its own has no region cut out of a monolith, so the source range becomes the
        // playback range, and the level is measured over that.
        info.sourceStartSample = info.playbackStartSample;
        info.sourceEndSample = info.playbackEndSample;

        // Its level is that of its own file, not of whatever the monolith holds there.
        const std::unique_ptr<juce::AudioFormatReader> ownReader (formatManager.createReaderFor (*file));

        if (ownReader == nullptr)
            fail ("sound " + juce::String (soundID) + ": " + quoted (*file) + " is missing or not a readable audio file");

        rms = measureRMS (*ownReader, info.sourceStartSample, info.sourceEndSample);
    }

    const auto root = readInt (sound, "rootMidiNote", 0);
    // Equal temperament around note 69 at 440 Hz: note 57 gives 220 Hz, note 60 about 261.63 Hz.
    // Dividing by 12.0 matters, as whole numbers would turn -9 / 12 into 0.
    info.detectedPitchHz = static_cast<float> (440.0 * std::pow (2.0, (root - 69) / 12.0));
    info.maxSample = static_cast<float> (readNumber (sound, "maxSample", -1.0));

    const auto noteAndVelocity = sound.getChild (0)["noteVel"].toString();
    // Takes the number after the bar: "60|100" gives 100, stored below as 100 / 127, about 0.787.
    // Without a child or without a bar the text is empty and the velocity 0.
    const auto velocity = noteAndVelocity.fromFirstOccurrenceOf ("|", false, false).trim().getIntValue();

    // A region without level (empty, or silent) is left as loud as the set says.
    auto gain = readNumber (sound, "gain", 1.0);

    // Scales the region to an RMS of 0.01 on top of the set's own gain. An RMS of 0.05 with a gain
    // of 1 gives 0.2, about -14 dB; for a very quiet region the limit in gainToDecibels may hold
    // the boost back.
    if (context.normalise && rms > 0.0f)
        gain *= 0.01 / static_cast<double> (rms);

    SoundPoint point (soundID, std::move (info));
    point.pointMidiNote = root;
    point.pointVelocity = static_cast<float> (velocity) / 127.0f;
    point.detuneCents = static_cast<float> (readInt (sound, "detuneCents", 0));
    point.playbackLevelDb = gainToDecibels (gain, maxPlaybackLevelDb);
    return point;
}

float SampleMapConverter::measureRMS (juce::AudioFormatReader& reader, juce::int64 start, juce::int64 end)
{
    // What will play: an open end runs to the end of the file, and nothing past it.
    const auto length = reader.lengthInSamples;
    // The start is limited first because it is the lower bound for the end: jlimit needs its lower
    // bound not to exceed the upper one.
    start = juce::jlimit<juce::int64> (0, length, start);
    end = juce::jlimit<juce::int64> (start, length, end > 0 ? end : length);

    // An empty range would otherwise divide by zero at the end.
    if (end <= start)
        return 0.0f;

    double sumOfSquares = 0.0;

    for (auto position = start; position < end;)
    {
        if (threadShouldExit())
            return 0.0f;

        // A buffer of no samples would never move the position on, so scratchBuffer must have been
        // sized before the call.
        const auto numSamples = static_cast<int> (std::min<juce::int64> (scratchBuffer.getNumSamples(), end - position));

        // The two flags ask for the left channel only, so the level of a stereo file is that of
        // its left side.
        if (! reader.read (&scratchBuffer, 0, numSamples, position, true, false))
            fail ("cannot read the region " + juce::String (start) + ".." + juce::String (end) + " to measure its level");

        const auto* samples = scratchBuffer.getReadPointer (0);

        for (int i = 0; i < numSamples; ++i)
            sumOfSquares += static_cast<double> (samples[i]) * static_cast<double> (samples[i]);

        position += numSamples;
    }

    // Divides by the limited range, the number of samples actually summed: 0.3 and -0.4 give the
    // root of 0.25 / 2, about 0.354.
    return static_cast<float> (std::sqrt (sumOfSquares / static_cast<double> (end - start)));
}

//==============================================================================
FileBackedMapping SampleMapConverter::writeMapping (const juce::File& setFile, const MappingState& state,
                                                    std::vector<juce::File>& addedFiles)
{
    const auto mappingFile = setFile.withFileExtension ("sm2");
    // Repeats the test made in convertSampler1Set, since a file may have appeared under this name
    // while the audio was copied and measured.
    checkMayReplace (mappingFile, setFile);

    // Paths are also written relative to the mapping's folder, which the temporary file beside
    // it shares: no empty mapping file ever stands under the real name.
    velmora::AtomicFileWriter writer (mappingFile);

    if (! writer.isOpen())
        fail ("cannot create " + quoted (mappingFile));

    JSONWriteOptions options;
    options.includeRuntimeInfo = false;
    options.relativeTo = writer.getTemporaryFile();
    options.writeAbsolutePaths = true;

    auto json = state.toJSON (options);
    // Stored in the file itself so that recordsConversionOf can recognise it when writtenFiles has
    // no entry for it.
    json[convertedFromKey] = setFile.getFileName().toStdString();
    const auto text = juce::String::fromUTF8 (velmora::toJSON (json).c_str());
    const auto existed = mappingFile.exists();

    if (! writer.writeAndCommit (text, "\r\n"))
        fail ("cannot write " + quoted (mappingFile));

    if (! existed)
        addedFiles.push_back (mappingFile);

    rememberWritten (mappingFile, setFile);

    // Made after writing, so its time stamp is that of the finished file.
    return FileBackedMapping (mappingFile, state, std::move (json));
}

std::optional<FileBackedMapping> SampleMapConverter::findEarlierConversion (const juce::File& setFile)
{
    const auto mappingFile = setFile.withFileExtension ("sm2");

    if (! mappingFile.existsAsFile())
        return std::nullopt;

    auto mapping = FileBackedMapping::load (mappingFile);

    if (! mapping.has_value() || ! recordsConversionOf (*mapping, setFile))
        return std::nullopt;

    // One whose audio has gone is made again.
    bool complete = true;
    // One missing audio file is enough to reject the mapping; a mapping without sound points
    // counts as complete.
    visitSoundPoints (mapping->getState(), [&] (const SoundPoint& point) { complete = complete && point.getSoundInfo().file.existsAsFile(); });

    if (! complete)
        return std::nullopt;

    return mapping;
}

bool SampleMapConverter::recordsConversionOf (const FileBackedMapping& mapping, const juce::File& setFile)
{
    // The stored name tells apart sets that differ only in extension and so share one sm2 name. It
    // holds no folder, so a set moved together with its mapping still matches. Contents and dates
    // are not compared here.
    return mapping.file == setFile.withFileExtension ("sm2")
           && velmora::getMember (mapping.getJSON(), convertedFromKey, "") == setFile.getFileName().toStdString();
}

void SampleMapConverter::checkMayReplace (const juce::File& file, const juce::File& source) const
{
    const auto isEarlierConversion = [&]
    {
        // Only a mapping carries a record of its origin. For a WAV copy this is false, so
        // writtenFiles alone can vouch for it.
        const auto mapping = file.hasFileExtension ("sm2") ? FileBackedMapping::load (file) : std::nullopt;
        return mapping.has_value() && recordsConversionOf (*mapping, source);
    };

    // The cheap tests come first, so the mapping is loaded only when a file exists that
    // writtenFiles does not account for.
    if (file.exists() && ! wasWrittenHere (file, source) && ! isEarlierConversion())
        fail (quoted (file) + " already exists and was not written by the converter from " + quoted (source)
              + "; move it away to convert the set");
}

bool SampleMapConverter::wasWrittenHere (const juce::File& file, const juce::File& source) const
{
    // Written from another source ("piano.ogg" and "piano.flac" both become "piano.wav"), it is not
    // this conversion's to replace.
    return std::find (writtenFiles.begin(), writtenFiles.end(), std::make_pair (file, source)) != writtenFiles.end();
}

void SampleMapConverter::removeAddedFiles (std::vector<juce::File>& files)
{
    // Removed again, they are no longer ours: a file someone puts there later is left alone.
    for (const auto& file : files)
    {
        file.deleteFile();
        // Compares the file alone, whatever source it was paired with, because the entry stands
        // for a file that has just been deleted.
        writtenFiles.erase (std::remove_if (writtenFiles.begin(), writtenFiles.end(),
                                            [&file] (const auto& written) { return written.first == file; }),
                            writtenFiles.end());
    }

    files.clear();
}

void SampleMapConverter::rememberWritten (const juce::File& file, const juce::File& source)
{
    // Converting the same set again replaces the same files; the test keeps one entry for each
    // pair.
    if (! wasWrittenHere (file, source))
        writtenFiles.emplace_back (file, source);
}

} // namespace sampler2
