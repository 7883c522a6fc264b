/*
 * Runs SampleMapConverter on legacy sets and audio generated in a test home folder, and checks the
 * .sm2 mappings and WAV copies it leaves beside them. The Node helpers build a set as XML and
 * writeAudio renders audio from a function, so expected samples and levels can be computed from
 * that same function. Most tests go through convert, which uses a fresh converter per set; those
 * about queueing, shared copies or shutdown hold a converter themselves. Outcomes arrive on the
 * converter's thread, and the Recorder's count tells a test when its lists are ready to read.
 */
#include "sampler/SampleMapConverter.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace
{
using namespace sampler2;
using velmora::test::pumpUntil;

constexpr int outcomeTimeoutMs = 10000;

//==============================================================================
using SampleFunction = std::function<float (int sample, int channel)>;

/** Exact in 24 bits; negated on the second channel. */
float ramp (int sample, int channel)
{
    // Values are n / 8192 with n from 0 to 4095, so they stay below 0.5 and need 13 fractional
    // bits. A 24-bit file holds them without rounding, which lets a test compare samples with !=
    // instead of a tolerance.
    const auto v = static_cast<float> (sample % 4096) / 8192.0f;
    return channel == 0 ? v : -v;
}

SampleFunction sine (float amplitude)
{
    // 440 Hz at 48000 samples per second, whatever rate the file is given. 4800 samples hold 44
    // whole periods, so the RMS over such a region is the amplitude divided by the square root of
    // 2.
    return [amplitude] (int sample, int)
    {
        return amplitude * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * sample / 48000.0));
    };
}

/** Writes 24-bit audio in the format the extension names. */
void writeAudio (const juce::File& file, int numSamples, const SampleFunction& value, int numChannels = 1, double sampleRate = 48000.0)
{
    // Extensions other than wav, aif and aiff fall through to FLAC.
    std::unique_ptr<juce::AudioFormat> format;

    if (file.hasFileExtension ("wav"))
        format = std::make_unique<juce::WavAudioFormat>();
    else if (file.hasFileExtension ("aif;aiff"))
        format = std::make_unique<juce::AiffAudioFormat>();
    else
        format = std::make_unique<juce::FlacAudioFormat>();

    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded. The directory is made here, so tests may name files in subfolders or in a folder
    // they have just deleted.
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    // juce::FileOutputStream appends to a file that exists, so an earlier one is removed to keep
    // its bytes out of the new audio.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    ASSERT_TRUE (stream->openedOk());

    // The writer takes over the stream only if it is created. The unique_ptr therefore keeps
    // ownership until the check has passed: releasing it earlier would leak the stream on failure,
    // and not releasing it would delete the stream twice.
    std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), sampleRate,
                                                                              static_cast<unsigned int> (numChannels), 24, {}, 0));
    ASSERT_NE (writer, nullptr);
    stream.release();

    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, value (i, ch));

    // The writer is destroyed at the end of this function, which completes the file, so callers
    // find a finished header.
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, numSamples));
}

/** The level the converter aims for: 0.01 over the region's RMS, times the sound's gain. */
double normalisedLevelDb (const SampleFunction& value, int start, int end, double gain)
{
    // Sums channel 0 alone. For sine (0.5f) over 4800 samples the RMS is about 0.3536, so a gain
    // of 1 gives 20 log10 (0.01 / 0.3536), about -30.97 dB. The region must hold at least one
    // sample that is not zero, as the RMS is the divisor.
    double sum = 0.0;

    for (int i = start; i < end; ++i)
        sum += static_cast<double> (value (i, 0)) * static_cast<double> (value (i, 0));

    return 20.0 * std::log10 (0.01 / std::sqrt (sum / (end - start)) * gain);
}

struct AudioFile
{
    double sampleRate = 0.0;
    int bitsPerSample = 0, numChannels = 0;
    juce::int64 length = 0;
    juce::AudioBuffer<float> region;
};

AudioFile readAudio (const juce::File& file, juce::int64 start = 0, int numSamples = 0)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    // An unreadable file yields the zeros of AudioFile and an empty region, so the caller's checks
    // on rate, bits and length fail in the ordinary way.
    if (reader == nullptr)
        return {};

    AudioFile audio { reader->sampleRate, static_cast<int> (reader->bitsPerSample), static_cast<int> (reader->numChannels),
                      reader->lengthInSamples, juce::AudioBuffer<float> (static_cast<int> (reader->numChannels), numSamples) };
    reader->read (&audio.region, 0, numSamples, start, true, true);
    return audio;
}

//==============================================================================
/** An element of a legacy set: tag, attributes in order, children. */
struct Node
{
    juce::String tag;
    std::vector<std::pair<juce::String, juce::String>> attributes;
    std::vector<Node> children;

    std::unique_ptr<juce::XmlElement> toXml() const
    {
        auto xml = std::make_unique<juce::XmlElement> (tag);

        for (const auto& [name, value] : attributes)
            xml->setAttribute (name, value);

        // addChildElement takes ownership of the raw pointer, hence the release. The recursion
        // ends at nodes without children.
        for (const auto& child : children)
            xml->addChildElement (child.toXml().release());

        return xml;
    }
};

using Attributes = std::vector<std::pair<juce::String, juce::String>>;

Node sound (Attributes attributes, const juce::String& noteVel = {})
{
    Node node { "sound", std::move (attributes), {} };

    // The child is left out altogether when noteVel is empty, which is how tests cover sounds
    // without one. The value reads as note, bar, velocity: "60|100" is note 60 at velocity 100 of
    // 127.
    if (noteVel.isNotEmpty())
        node.children.push_back ({ "point", { { "noteVel", noteVel } }, {} });

    return node;
}

// Nests its sounds under a "sounds" element, as layer does, so the result can stand in a layer's
// list among plain sounds.
Node multi (std::vector<Node> sounds)         { return { "multi", {}, { { "sounds", {}, std::move (sounds) } } }; }
Node layer (Attributes attributes, std::vector<Node> sounds)
{
    return { "layer", std::move (attributes), { { "sounds", {}, std::move (sounds) } } };
}

Node legacySet (const juce::String& monolithPath, std::vector<Node> layers)
{
    // The name is fixed, and tests that look at the mapping's name or the progress names expect
    // "Grand". The path is written as given, so a test can pass an empty or a malformed one.
    return { "set", { { "name", "Grand" }, { "monolithpath", monolithPath } }, std::move (layers) };
}

/** A note-on layer with one sound at [0, 4800) of the monolith. */
Node oneSoundSet (const juce::String& monolithPath)
{
    return legacySet (monolithPath, { layer ({ { "trigger", "Note On" } },
                                             { sound ({ { "monolithStartSample", "0" }, { "monolithEndSample", "4800" },
                                                        { "endSample", "4800" }, { "usingMonolith", "1" } }, "60|64") }) });
}

void writeSet (const juce::File& file, const Node& set)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (set.toXml()->writeTo (file));
}

// Takes a snapshot of the files in a folder and below it, as relative paths. Sorting lets two
// snapshots be compared with EXPECT_EQ whatever order the iterator gave. It sees names and not
// contents, so tests that care about a rewritten file compare its text as well.
juce::StringArray listFolder (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles, juce::File::FollowSymlinks::no))
        names.add (entry.getFile().getRelativePathFrom (folder));

    names.sort (false);
    return names;
}

//==============================================================================
/** Records every listener call; the calls arrive on the converter's thread. */
class Recorder : public SampleMapConverter::Listener
{
public:
    // The result is stored before the count goes up. A test that has seen the count reach its
    // target can therefore rely on the entry being in the list.
    void conversionFinished (const juce::File& setFile, const FileBackedMapping& result) override
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            finished.emplace_back (setFile, result);
            // getCurrentThread is null on a thread that JUCE did not start, so a call from such a
            // thread is recorded as an empty name.
            threadNames.add (juce::Thread::getCurrentThread() != nullptr ? juce::Thread::getCurrentThread()->getThreadName() : "");
        }

        ++outcomes;
    }

    void conversionProgress (const juce::String& setName, const juce::File&, const juce::File& monolith, float value) override
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            progress.push_back (value);
            progressNames.add (setName);
            monoliths.add (monolith.getFullPathName());
        }

        // Called after the lock is released, because a callback may block, as the one in
        // DestructionStopsARunningConversion does, and would otherwise keep everyone else from the
        // lists. It runs on the thread that reports progress, so it has to be set before a set is
        // queued.
        if (onProgress)
            onProgress (value);
    }

    void conversionFailed (const juce::File& setFile, const juce::String& reason) override
    {
        {
            const std::lock_guard<std::mutex> guard (lock);
            failures.emplace_back (setFile, reason);
        }

        ++outcomes;
    }

    /** Counted last in each call, so a waiter sees it as early as possible. */
    size_t getNumOutcomes() const noexcept      { return outcomes.load(); }

    // The count is a running total over the recorder's life, finished and failed alike. A test
    // that reuses a recorder has to wait for the earlier total plus the number of new sets.
    bool waitForOutcomes (size_t count)
    {
        return pumpUntil ([&] { return getNumOutcomes() >= count; }, outcomeTimeoutMs);
    }

    std::function<void (float)> onProgress;
    std::atomic<size_t> outcomes { 0 };

    // Guards the lists below. The outcome count is atomic and is read without it.
    std::mutex lock;
    std::vector<std::pair<juce::File, FileBackedMapping>> finished;
    std::vector<std::pair<juce::File, juce::String>> failures;
    std::vector<float> progress;
    juce::StringArray progressNames, monoliths, threadNames;
};

//==============================================================================
class SampleMapConverterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder lies one level below the test home, which leaves room for files outside it,
        // such as outside.wav in the path test.
        folder = home.getFolder().getChildFile ("sets");
        ASSERT_TRUE (folder.createDirectory().wasOk());
    }

    /** Converts one set with a fresh converter; the mapping, or nothing with failure set. */
    std::optional<FileBackedMapping> convert (const juce::File& setFile, juce::String* failure = nullptr)
    {
        // Declared outside the converter's scope so that it outlives the converter it is
        // registered with.
        Recorder recorder;
        std::optional<FileBackedMapping> result;

        {
            // The converter is destroyed at the closing brace, and the recorder's lists are read
            // after that, which is why no lock is taken below.
            SampleMapConverter converter;
            converter.addListener (&recorder);
            converter.queueConversion (setFile);
            EXPECT_TRUE (recorder.waitForOutcomes (1));
        }

        if (! recorder.finished.empty())
            result = recorder.finished.front().second;

        // Emptied when there was no failure, so a text from an earlier call does not linger in the
        // caller's string.
        if (failure != nullptr)
            *failure = recorder.failures.empty() ? juce::String() : recorder.failures.front().second;

        return result;
    }

    std::vector<SoundPoint> pointsOf (const MappingState& state)
    {
        // Copies the points in the order visitSoundPoints yields them. Tests index the result by
        // the order of the sounds in the set file.
        std::vector<SoundPoint> points;
        visitSoundPoints (state, [&] (const SoundPoint& point) { points.push_back (point); });
        return points;
    }

    velmora::test::ScopedTestHome home;
    juce::File folder;
};

//==============================================================================
TEST_F (SampleMapConverterTest, ConvertsWavAndFlacMonoliths)
{
    // monolithRate is the rate the audio is written at, setRate the one the set claims in
    // sourceSampleRate. The last row makes them disagree, to show that the audio's own rate wins.
    struct Case { const char* monolithName; double monolithRate; const char* setRate; };

    const std::vector<Case> cases {
        { "piano.wav",  48000.0, "48000" },
        { "piano.flac", 48000.0, "48000" },
        // The copy keeps the rate of the audio it holds, and positions follow it.
        { "piano.flac", 44100.0, "48000" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.monolithName) + " at " + juce::String (c.monolithRate));
        // Removes the mapping and the copy of the row before, as the rows share these names;
        // writeAudio makes the folder again.
        folder.deleteRecursively();

        const auto monolith = folder.getChildFile (c.monolithName);
        const auto setFile = folder.getChildFile ("grand.vlmr");
        // For piano.wav this is the monolith itself, so the mapping must point at the file already
        // there. For piano.flac it is the WAV written beside it.
        const auto copy = folder.getChildFile ("piano.wav");
        writeAudio (monolith, 20000, ramp, 2, c.monolithRate);

        writeSet (setFile, legacySet (c.monolithName, {
            layer ({ { "trigger", "Note On" }, { "layername", "Hammers" } }, {
                sound ({ { "monolithStartSample", "1000" }, { "monolithEndSample", "9000" },
                         { "startSample", "100" }, { "endSample", "7000" },
                         { "loopStart", "0.05" }, { "loopEnd", "0.1" }, { "loopCrossfadeSeconds", "0.01" },
                         { "usingMonolith", "1" }, { "rootMidiNote", "60" }, { "maxSample", "0.5" },
                         { "detuneCents", "-7" }, { "gain", "2" }, { "sourceSampleRate", c.setRate } }, "60|100"),
                sound ({ { "monolithStartSample", "10000" }, { "monolithEndSample", "18000" },
                         { "endSample", "8000" }, { "usingMonolith", "true" }, { "rootMidiNote", "69" } }) }) }));

        const auto mapping = convert (setFile);
        ASSERT_TRUE (mapping.has_value());
        EXPECT_EQ (mapping->file, setFile.withFileExtension ("sm2"));

        std::string error;
        const auto reread = FileBackedMapping::load (mapping->file, &error);
        ASSERT_TRUE (reread.has_value()) << error;
        EXPECT_EQ (reread->getState().getName(), "Grand");
        ASSERT_EQ (reread->getState().getNumLayers(), 1);
        EXPECT_EQ (reread->getState().getLayer (0).getName(), "Hammers");

        const auto points = pointsOf (reread->getState());
        ASSERT_EQ (points.size(), 2u);

        const auto& a = points[0];
        const auto& info = a.getSoundInfo();
        const auto rate = c.monolithRate;
        EXPECT_EQ (info.file, copy);
        EXPECT_EQ (a.soundID, 1);
        EXPECT_EQ (points[1].soundID, 2);
        EXPECT_EQ (info.sourceStartSample, 1000);
        EXPECT_EQ (info.sourceEndSample, 9000);
        // startSample and endSample count from the start of the region, so the expected values are
        // 1000 + 100 and 1000 + 7000.
        EXPECT_EQ (info.playbackStartSample, 1100);
        EXPECT_EQ (info.playbackEndSample, 8000);
        // Loop points are seconds from the region's start, turned into samples at the file's rate:
        // 0.05 s gives 3400 at 48000 Hz and 3205 at 44100 Hz. The crossfade is a length, so the
        // region's start is not added to it.
        EXPECT_EQ (info.loopStartSample, 1000 + static_cast<int> (0.05 * rate));
        EXPECT_EQ (info.loopEndSample, 1000 + static_cast<int> (0.1 * rate));
        EXPECT_EQ (info.loopCrossfadeSamples, static_cast<int> (0.01 * rate));
        // The pitch follows from rootMidiNote in equal temperament with note 69 at 440 Hz; note 60
        // is nine semitones lower.
        EXPECT_NEAR (info.detectedPitchHz, 261.6256f, 1.0e-3f);
        EXPECT_FLOAT_EQ (info.maxSample, 0.5f);
        EXPECT_EQ (a.pointMidiNote, 60);
        EXPECT_FLOAT_EQ (a.pointVelocity, 100.0f / 127.0f);
        EXPECT_FLOAT_EQ (a.detuneCents, -7.0f);
        // The level is measured over the whole region, 1000 to 9000, and not over the shorter
        // playback range. The gain of 2 adds about 6.02 dB.
        EXPECT_NEAR (a.playbackLevelDb, normalisedLevelDb (ramp, 1000, 9000, 2.0), 1.0e-3);
        EXPECT_FLOAT_EQ (points[1].pointVelocity, 0.0f);       // no "noteVel"
        EXPECT_NEAR (points[1].getSoundInfo().detectedPitchHz, 440.0f, 1.0e-3f);

        // The raw JSON shows both stored forms of the path, where the loaded state has a single
        // file.
        const auto& storedInfo = reread->getJSON()["layers"][0]["noteGroups"][0]["soundPoints"][0]["soundInfo"];
        EXPECT_EQ (storedInfo.value ("sourceFileRelative", ""), "piano.wav");
        EXPECT_EQ (storedInfo.value ("sourceFileAbsolute", ""), copy.getFullPathName().toStdString());

        // The copy: 24 bits at the monolith's own rate, and the region holds the monolith's samples.
        const auto audio = readAudio (copy, info.sourceStartSample, info.sourceEndSample - info.sourceStartSample);
        EXPECT_EQ (audio.bitsPerSample, 24);
        EXPECT_EQ (audio.sampleRate, c.monolithRate);
        EXPECT_EQ (audio.numChannels, 2);
        EXPECT_EQ (audio.length, 20000);

        // Differences are counted and checked once, so a wrong copy gives one message and not up
        // to 16000. In the 44100 Hz row, equal samples also show that the audio was not resampled
        // to the rate the set claims.
        int mismatches = 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.region.getNumSamples(); ++i)
                mismatches += audio.region.getSample (ch, i) != ramp (info.sourceStartSample + i, ch) ? 1 : 0;

        EXPECT_EQ (mismatches, 0);
    }
}

//==============================================================================
TEST_F (SampleMapConverterTest, TriggerTable)
{
    // The order is attack, decay, sustain, release. The first matches the attributes the sounds
    // carry below, the second is expected where a layer does not take them over or the sound has
    // none, and the third is what a layer without sounds keeps.
    const ADSRParams given { 0.2f, 0.3f, 0.6f, 0.7f }, fixed { 0.0f, 0.4f, 1.0f, 0.1f }, constructed { 0.01f, 0.4f, 1.0f, 0.04f };

    // The first five fields are input for building the layer; the rest is what the converted layer
    // must show.
    struct Row
    {
        const char* trigger;
        const char* layerGain;        // nullptr: not given
        const char* shouldRepitch;
        bool hasEnvelope, hasSound;
        int type;
        bool ignoreSustain;
        int retriggerMode;
        bool repitch;
        ADSRParams adsr;
        int loopMode;
        bool normalised;
        float layerGainDB;
    };

    // Layer gain turns into dB: 0.5 is -6.0206, while 0 and negative values end at -100. An
    // unknown trigger such as "Pedal Stomp" must come out like "Note On". "Note Off (No Sustain)"
    // ends up without repitch although shouldRepitch is "1", and a shouldRepitch of "-1" counts as
    // true.
    const std::vector<Row> rows {
        //  trigger                   gain     repitch  env    sound  type ignore retrig repitch adsr         loop  norm   gain dB
        { "Note On",                 "0.5",   "1",     true,  true,  0,   false, 0,     true,   fixed,       0,    true,  -6.0206f },
        { "Note On (1)",             nullptr, "1",     true,  true,  4,   false, 0,     true,   given,       1,    false, 0.0f },
        { "Note Off",                "1",     "true",  true,  true,  1,   false, 0,     true,   given,       0,    true,  0.0f },
        { "Note Off (No Sustain)",   "2",     "1",     true,  true,  1,   true,  2,     false,  given,       0,    true,  6.0206f },
        { "Sustain On",              "0",     "-1",    true,  true,  2,   false, 0,     true,   given,       0,    true,  -100.0f },
        { "Sustain On",              "-1",    "1",     false, true,  2,   false, 0,     true,   fixed,       0,    true,  -100.0f },
        { "Sustain Off",             "1",     "0",     true,  true,  3,   false, 0,     false,  given,       0,    true,  0.0f },
        { "None",                    "1",     "false", true,  true,  5,   false, 0,     false,  given,       0,    true,  0.0f },
        { "Pedal Stomp",             "1",     "1",     true,  true,  0,   false, 0,     true,   fixed,       0,    true,  0.0f },
        { "Note Off",                "1",     "1",     true,  false, 1,   false, 0,     true,   constructed, 0,    true,  0.0f },
    };

    const auto tone = sine (0.5f);
    writeAudio (folder.getChildFile ("tone.wav"), 9600, tone);

    std::vector<Node> layers;

    for (const auto& row : rows)
    {
        Attributes soundAttributes { { "monolithStartSample", "0" }, { "monolithEndSample", "4800" }, { "endSample", "4800" },
                                     { "usingMonolith", "1" }, { "gain", "0.8" }, { "shouldRepitch", row.shouldRepitch },
                                     { "minVelocity", "0.25" }, { "maxNoteOnLength", "1.5" }, { "shouldUseVelocity", "0" } };

        // The envelope is written on the sound, but the checks below read it from the converted
        // layer.
        if (row.hasEnvelope)
            for (const auto& [name, value] : Attributes { { "attack", "0.2" }, { "decay", "0.3" }, { "sustain", "0.6" }, { "release", "0.7" } })
                soundAttributes.emplace_back (name, value);

        Attributes layerAttributes { { "trigger", row.trigger }, { "layername", "layer " + juce::String (layers.size()) } };

        if (row.layerGain != nullptr)
            layerAttributes.emplace_back ("gain", row.layerGain);

        // One row is hidden explicitly; the others leave the attribute out and must come out
        // visible.
        if (std::string (row.trigger) == "None")
            layerAttributes.emplace_back ("visible", "0");

        layers.push_back (layer (layerAttributes, row.hasSound ? std::vector<Node> { sound (soundAttributes, "60|90") } : std::vector<Node>()));
    }

    // Sounds inside a "multi" count where the "multi" stands.
    const auto regionSound = [] (const char* note)
    {
        // Leaves out monolithStartSample, endSample and noteVel, so these sounds rely on the
        // converter's defaults, and the expected note comes from rootMidiNote.
        return sound ({ { "rootMidiNote", note }, { "monolithEndSample", "4800" }, { "usingMonolith", "1" } });
    };

    layers.push_back (layer ({ { "trigger", "Note On" } }, {
        regionSound ("60"),
        multi ({ regionSound ("61"), regionSound ("62") }),
        regionSound ("63") }));

    const auto setFile = folder.getChildFile ("triggers.vlmr");
    writeSet (setFile, legacySet ("tone.wav", layers));

    const auto mapping = convert (setFile);
    ASSERT_TRUE (mapping.has_value());
    const auto& state = mapping->getState();
    ASSERT_EQ (state.getNumLayers(), static_cast<int> (rows.size() + 1));

    // Both levels include the sound's gain of 0.8: about -32.91 dB when normalised by the tone's
    // RMS, and about -1.94 dB when the gain alone counts.
    const auto normalisedDb = static_cast<float> (normalisedLevelDb (tone, 0, 4800, 0.8));
    const auto plainDb = static_cast<float> (20.0 * std::log10 (0.8));

    for (size_t i = 0; i < rows.size(); ++i)
    {
        const auto& row = rows[i];
        const auto& l = state.getLayer (static_cast<int> (i));
        SCOPED_TRACE (juce::String (row.trigger) + " (layer " + juce::String (static_cast<int> (i)) + ")");

        EXPECT_EQ (l.getName(), "layer " + std::to_string (i));
        EXPECT_EQ (l.type, row.type);
        EXPECT_EQ (l.ignoreSustain, row.ignoreSustain);
        EXPECT_EQ (l.retriggerMode, row.retriggerMode);
        EXPECT_EQ (l.repitch, row.repitch);
        EXPECT_FLOAT_EQ (l.adsr.attack, row.adsr.attack);
        EXPECT_FLOAT_EQ (l.adsr.decay, row.adsr.decay);
        EXPECT_FLOAT_EQ (l.adsr.sustain, row.adsr.sustain);
        EXPECT_FLOAT_EQ (l.adsr.release, row.adsr.release);
        EXPECT_NEAR (l.layerGainDB, row.layerGainDB, 1.0e-3f);
        EXPECT_EQ (l.visible, std::string (row.trigger) != "None");
        // The colour differs from one conversion to the next, so the test can check no more than
        // its form.
        EXPECT_TRUE (juce::String (l.getColor()).matchesWildcard ("rgb(*,*,*)", false));
        ASSERT_EQ (l.getNumNoteGroups(), 1);
        ASSERT_EQ (l.getNoteGroup (0).getNumSoundPoints(), row.hasSound ? 1 : 0);

        // These values are written on the sound as minVelocity, maxNoteOnLength and
        // shouldUseVelocity but belong to the layer after conversion. A layer without sounds has
        // nothing to take them from and shows the defaults.
        EXPECT_FLOAT_EQ (l.minVelocityThreshold, row.hasSound ? 0.25f : 0.0f);
        EXPECT_FLOAT_EQ (l.maxNoteOnTime, row.hasSound ? 1.5f : 0.0f);
        EXPECT_EQ (l.useNoteOnVelocity, ! row.hasSound);

        if (row.hasSound)
        {
            const auto& point = l.getNoteGroup (0).getSoundPoint (0);
            EXPECT_EQ (point.getSoundInfo().loopMode, row.loopMode);
            EXPECT_NEAR (point.playbackLevelDb, row.normalised ? normalisedDb : plainDb, 1.0e-3f);
            EXPECT_FLOAT_EQ (point.pointVelocity, 90.0f / 127.0f);
        }
    }

    // Identities run through the whole set in document order.
    const auto points = pointsOf (state);
    // Nine of the ten rows have a sound, and the last layer adds four.
    ASSERT_EQ (points.size(), 13u);

    for (size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ (points[i].soundID, static_cast<int> (i + 1));

    const auto& multiLayer = state.getLayer (state.getNumLayers() - 1).getNoteGroup (0);
    ASSERT_EQ (multiLayer.getNumSoundPoints(), 4);

    // Notes 60 to 63 in sequence show that the sounds of the "multi" were placed between its two
    // neighbours.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (multiLayer.getSoundPoint (i).pointMidiNote, 60 + i);
}

//==============================================================================
TEST_F (SampleMapConverterTest, TheMonolithResolvesInsideTheSetsFolderAndSoundFilesWhereTheyLie)
{
    // A real, readable file in the parent of the set's folder, so a refusal cannot come from the
    // file being missing.
    const auto outside = home.getFolder().getChildFile ("outside.wav");
    writeAudio (folder.getChildFile ("mono.wav"), 9600, ramp);
    writeAudio (folder.getChildFile ("sub/mono.wav"), 9600, ramp);
    writeAudio (folder.getChildFile ("sub/voice.wav"), 9600, ramp);
    writeAudio (outside, 9600, ramp);
    const auto outsideSize = outside.getSize();
    // createSymbolicLink is called on the target and is given the link to create: "link" leads to
    // the parent folder and "linked.wav" to outside.wav.
    ASSERT_TRUE (home.getFolder().createSymbolicLink (folder.getChildFile ("link"), true));
    ASSERT_TRUE (outside.createSymbolicLink (folder.getChildFile ("linked.wav"), true));

    struct Case { bool isSoundPath; juce::String path; const char* resolvesTo; };   // nullptr: refused

    // Accepted forms include backslashes, "." parts and a different letter case. An absolute path
    // is refused for the monolith even where the file exists, but accepted as a sound's own path.
    const std::vector<Case> cases {
        { false, "mono.wav",                      "mono.wav" },
        { false, "sub\\mono.wav",                 "sub/mono.wav" },
        { false, "./sub/./mono.wav",              "sub/mono.wav" },
        { false, "SUB\\Mono.WAV",                 "sub/mono.wav" },
        { false, "../outside.wav",                nullptr },
        { false, "sub\\..\\..\\outside.wav",      nullptr },
        { false, outside.getFullPathName(),       nullptr },
        { false, "C:\\Samples\\mono.wav",         nullptr },
        { false, "\\\\server\\share\\mono.wav",   nullptr },
        { false, "~/outside.wav",                 nullptr },
        { false, "",                              nullptr },
        { false, "link/outside.wav",              nullptr },    // a link inside that leads out
        { false, "linked.wav",                    nullptr },    // the file itself such a link
        { true,  "sub\\voice.wav",                "sub/voice.wav" },
        { true,  "..\\outside.wav",               nullptr },
        { true,  outside.getFullPathName(),       "../outside.wav" },     // the format's own form
        { true,  "",                              nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.isSoundPath ? "sound path " : "monolith path ") + juce::String (c.path).quoted());

        const auto setFile = folder.getChildFile ("paths.vlmr");
        Attributes soundAttributes { { "monolithStartSample", "0" }, { "monolithEndSample", "4800" }, { "endSample", "4800" } };

        // A sound with its own path carries no usingMonolith. The monolith path stays valid in
        // those rows, so a refusal there is due to the sound's path.
        if (c.isSoundPath)
            soundAttributes.emplace_back ("path", c.path);
        else
            soundAttributes.emplace_back ("usingMonolith", "1");

        writeSet (setFile, legacySet (c.isSoundPath ? juce::String ("mono.wav") : c.path,
                                      { layer ({ { "trigger", "Note On" } }, { sound (soundAttributes) }) }));

        juce::String failure;
        const auto mapping = convert (setFile, &failure);

        if (c.resolvesTo != nullptr)
        {
            ASSERT_TRUE (mapping.has_value()) << failure;
            EXPECT_EQ (pointsOf (mapping->getState()).at (0).getSoundInfo().file, folder.getChildFile (c.resolvesTo));
            // The rows reuse one set name, and a converter loads an earlier conversion of the same
            // set. A mapping left behind would therefore hide the result of the next row.
            setFile.withFileExtension ("sm2").deleteFile();
        }
        else
        {
            EXPECT_FALSE (mapping.has_value());
            // The same reason is expected for every refused row, the empty path and the links
            // included.
            EXPECT_TRUE (failure.contains ("inside the set's folder")) << failure;
            EXPECT_FALSE (setFile.withFileExtension ("sm2").exists());
        }
    }

    // The file outside kept its size through all rows, the one that reads from it included.
    EXPECT_EQ (outside.getSize(), outsideSize);
}

//==============================================================================
TEST_F (SampleMapConverterTest, NeverReplacesAFileItDidNotWrite)
{
    const auto monolith = folder.getChildFile ("mono.flac");
    const auto copy = folder.getChildFile ("mono.wav");
    writeAudio (monolith, 9600, ramp);

    struct Case { const char* what; juce::File taken; };

    const auto setFile = folder.getChildFile ("grand.vlmr");
    writeSet (setFile, oneSoundSet ("mono.flac"));

    // Each row puts a foreign file where the converter wants to write one of its two outputs.
    for (const auto& c : { Case { "the copy's name is taken", copy }, Case { "the mapping's name is taken", setFile.withFileExtension ("sm2") } })
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (c.taken.replaceWithText ("someone else's file"));
        const auto before = listFolder (folder);

        juce::String failure;
        EXPECT_FALSE (convert (setFile, &failure).has_value());
        EXPECT_TRUE (failure.contains (c.taken.getFullPathName()) && failure.contains ("already exists")) << failure;
        EXPECT_EQ (c.taken.loadFileAsString(), "someone else's file");
        // Matters most when the mapping's name is the one taken: the WAV copy must not be left
        // behind by an attempt that could not be completed.
        EXPECT_EQ (listFolder (folder), before);
        // Removed so that the next row meets one obstacle alone.
        c.taken.deleteFile();
    }

    // Two sets on one monolith: the same converter may replace the copy it made; another may not.
    const auto secondSet = folder.getChildFile ("soft.vlmr");
    writeSet (secondSet, oneSoundSet ("mono.flac"));

    Recorder recorder;
    {
        SampleMapConverter converter;
        converter.addListener (&recorder);
        converter.queueConversion (setFile);
        converter.queueConversion (secondSet);
        ASSERT_TRUE (recorder.waitForOutcomes (2));
    }

    // The converter went out of scope above, so the lists are read without the lock. On a mismatch
    // the first failure reason is printed, if there is one.
    ASSERT_EQ (recorder.finished.size(), 2u) << (recorder.failures.empty() ? "" : recorder.failures[0].second);
    EXPECT_TRUE (FileBackedMapping::load (setFile.withFileExtension ("sm2")).has_value());
    EXPECT_TRUE (FileBackedMapping::load (secondSet.withFileExtension ("sm2")).has_value());

    const auto copyBytes = copy.loadFileAsString();
    const auto thirdSet = folder.getChildFile ("third.vlmr");
    writeSet (thirdSet, oneSoundSet ("mono.flac"));

    juce::String failure;
    // convert makes a new converter, to which the copy from the step above is a file it did not
    // write. The bytes compared afterwards show that the copy was left alone.
    EXPECT_FALSE (convert (thirdSet, &failure).has_value());
    EXPECT_TRUE (failure.contains ("mono.wav")) << failure;
    EXPECT_EQ (copy.loadFileAsString(), copyBytes);

    // Two monoliths that differ only in their extension would share one copy: the second is refused.
    for (const auto& f : { copy, setFile.withFileExtension ("sm2"), secondSet.withFileExtension ("sm2") })
        f.deleteFile();

    // Its copy would be named mono.wav as well, like the one for mono.flac, which is still in the
    // folder.
    writeAudio (folder.getChildFile ("mono.aiff"), 9600, ramp);
    const auto aiffSet = folder.getChildFile ("aiff.vlmr");
    writeSet (aiffSet, oneSoundSet ("mono.aiff"));

    Recorder sharing;
    {
        SampleMapConverter converter;
        converter.addListener (&sharing);
        converter.queueConversion (setFile);
        converter.queueConversion (aiffSet);
        ASSERT_TRUE (sharing.waitForOutcomes (2));
    }

    // One set gets through. The other is the AIFF set, queued second, as its missing mapping
    // shows.
    EXPECT_EQ (sharing.finished.size(), 1u);
    ASSERT_EQ (sharing.failures.size(), 1u);
    EXPECT_TRUE (sharing.failures[0].second.contains ("mono.wav")) << sharing.failures[0].second;
    EXPECT_FALSE (aiffSet.withFileExtension ("sm2").exists());
}

//==============================================================================
TEST_F (SampleMapConverterTest, LevelsStayFiniteAndClamped)
{
    // Monolith: a tone, silence, then a constant a few steps above silence.
    const auto tone = sine (0.5f);
    // The constant is 2 to the power of -20, eight steps of 24-bit audio. Normalising it would
    // take about 80.4 dB, which must be cut to maxPlaybackLevelDb.
    const SampleFunction monolithAudio = [tone] (int i, int ch)
    {
        return i < 4800 ? tone (i, ch) : (i < 9600 ? 0.0f : 1.0f / 1048576.0f);
    };

    const auto voice = sine (0.05f);
    writeAudio (folder.getChildFile ("mono.flac"), 14400, monolithAudio);
    writeAudio (folder.getChildFile ("voice.wav"), 4800, voice);

    struct Case { const char* what; Attributes sound; double expectedDb; };

    // Where there is no level to measure, the gain alone counts: the silent region with gain 0.5
    // gives about -6.02 dB, and the region beyond the file's 14400 samples gives 0 dB. A gain of 0
    // has no finite logarithm and must come out as -100.
    const std::vector<Case> cases {
        { "tone",                  { { "monolithStartSample", "0" }, { "monolithEndSample", "4800" }, { "usingMonolith", "1" } },
                                   normalisedLevelDb (tone, 0, 4800, 1.0) },
        { "silent region",         { { "monolithStartSample", "4800" }, { "monolithEndSample", "9600" }, { "usingMonolith", "1" }, { "gain", "0.5" } },
                                   20.0 * std::log10 (0.5) },
        { "region past the end",   { { "monolithStartSample", "20000" }, { "monolithEndSample", "30000" }, { "usingMonolith", "1" } },
                                   0.0 },
        { "nearly silent region",  { { "monolithStartSample", "9600" }, { "monolithEndSample", "14400" }, { "usingMonolith", "1" } },
                                   SampleMapConverter::maxPlaybackLevelDb },
        { "own file",              { { "path", "voice.wav" }, { "endSample", "4800" } },
                                   normalisedLevelDb (voice, 0, 4800, 1.0) },
        { "no gain",               { { "monolithStartSample", "0" }, { "monolithEndSample", "4800" }, { "usingMonolith", "1" }, { "gain", "0" } },
                                   -100.0 },
    };

    std::vector<Node> sounds;

    for (const auto& c : cases)
        sounds.push_back (sound (c.sound));

    const auto setFile = folder.getChildFile ("levels.vlmr");
    writeSet (setFile, legacySet ("mono.flac", { layer ({ { "trigger", "Note On" } }, sounds) }));

    const auto mapping = convert (setFile);
    ASSERT_TRUE (mapping.has_value());
    const auto points = pointsOf (mapping->getState());
    // Points are matched to rows by index, so a sound left out would shift all that follow; the
    // size check stops the test before that can mislead.
    ASSERT_EQ (points.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        EXPECT_TRUE (std::isfinite (points[i].playbackLevelDb));
        EXPECT_NEAR (points[i].playbackLevelDb, cases[i].expectedDb, 1.0e-3);
    }

    // Index 4 is the row with its own file; the other rows refer to the monolith.
    EXPECT_EQ (points[4].getSoundInfo().file, folder.getChildFile ("voice.wav"));
}

//==============================================================================
// The player reads an end of 0 as the file's end: an empty region must not become one.
TEST_F (SampleMapConverterTest, SoundsWithAnEmptyRegionAreLeftOut)
{
    writeAudio (folder.getChildFile ("mono.flac"), 14400, ramp);

    struct Case { const char* what; const char* start; const char* end; bool kept; };

    const std::vector<Case> cases {
        { "empty at the start",       "0",    "0",    false },
        { "empty inside",             "4800", "4800", false },
        { "ending before it starts",  "9600", "4800", false },
        { "one sample",               "4800", "4801", true },
        { "a region",                 "0",    "4800", true },
    };

    std::vector<Node> sounds;

    // Sounds may be left out, so a position in the result does not tell which one it is. The root
    // note does: row i gets note 60 + i, which comes back as pointMidiNote.
    for (size_t i = 0; i < cases.size(); ++i)
        sounds.push_back (sound ({ { "monolithStartSample", cases[i].start }, { "monolithEndSample", cases[i].end },
                                   { "endSample", "4800" }, { "usingMonolith", "1" }, { "rootMidiNote", juce::String (60 + static_cast<int> (i)) } }));

    const auto setFile = folder.getChildFile ("empty.vlmr");
    writeSet (setFile, legacySet ("mono.flac", { layer ({ { "trigger", "Note On" } }, sounds) }));

    juce::String failure;
    const auto mapping = convert (setFile, &failure);
    ASSERT_TRUE (mapping.has_value()) << failure;

    std::set<int> notes;

    for (const auto& point : pointsOf (mapping->getState()))
    {
        notes.insert (point.pointMidiNote);
        EXPECT_GT (point.getSoundInfo().sourceEndSample, point.getSoundInfo().sourceStartSample) << point.pointMidiNote;
    }

    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        // Compares presence with expectation, so a sound wrongly kept fails just as one wrongly
        // dropped does.
        EXPECT_EQ (notes.count (60 + static_cast<int> (i)) == 1, cases[i].kept);
    }
}

TEST_F (SampleMapConverterTest, LayerGainsStayFiniteAndClamped)
{
    writeAudio (folder.getChildFile ("mono.flac"), 4800, ramp);

    struct Case { const char* gain; double expectedDb; };

    // 1e300 does not fit a float and would be 6000 dB, and 1e3 would be 60 dB; both must end at
    // the limit. A gain of 0 ends at the floor of -100 dB.
    const std::vector<Case> cases {
        { "1e300", SampleMapConverter::maxPlaybackLevelDb },
        { "1e3",   SampleMapConverter::maxPlaybackLevelDb },
        { "0.5",   20.0 * std::log10 (0.5) },
        { "0",     -100.0 },
    };

    std::vector<Node> layers;

    for (const auto& c : cases)
        layers.push_back (layer ({ { "trigger", "Note On" }, { "gain", c.gain } },
                                 { sound ({ { "monolithStartSample", "0" }, { "monolithEndSample", "4800" },
                                            { "endSample", "4800" }, { "usingMonolith", "1" } }, "60|64") }));

    const auto setFile = folder.getChildFile ("gains.vlmr");
    writeSet (setFile, legacySet ("mono.flac", layers));

    juce::String failure;
    const auto mapping = convert (setFile, &failure);
    ASSERT_TRUE (mapping.has_value()) << failure;
    ASSERT_EQ (mapping->getState().getNumLayers(), static_cast<int> (cases.size()));

    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].gain);
        EXPECT_NEAR (mapping->getState().getLayer (static_cast<int> (i)).layerGainDB, cases[i].expectedDb, 1.0e-3);
    }
}

//==============================================================================
TEST_F (SampleMapConverterTest, FailuresAreReportedWithTheirReason)
{
    writeAudio (folder.getChildFile ("mono.flac"), 9600, ramp);
    ASSERT_TRUE (folder.getChildFile ("notaudio.flac").replaceWithText ("this is not audio"));

    // The monolith named here is valid audio, so the sound's missing file is the one thing wrong
    // with the set.
    const auto ownFileSet = legacySet ("mono.flac", { layer ({}, { sound ({ { "path", "missing.wav" }, { "endSample", "100" } }) }) });

    struct Case { const char* what; std::function<void (const juce::File&)> write; const char* reasonPart; };

    // Each row prepares its own broken set and names a part of the message it must cause. The
    // deeply nested set is also never closed, so the nesting limit has to be reported ahead of the
    // missing end tags.
    const std::vector<Case> cases {
        { "no set file",                [] (const juce::File&) {},                                                  "does not exist" },
        { "text that is not XML",       [] (const juce::File& f) { f.replaceWithText ("<set name=\"x"); },        "is not valid XML" },
        { "no monolith path",           [] (const juce::File& f) { writeSet (f, { "set", { { "name", "x" } }, {} }); }, "monolith path" },
        { "missing monolith",           [] (const juce::File& f) { writeSet (f, oneSoundSet ("gone.flac")); },     "gone.flac\" does not exist" },
        { "monolith that is not audio", [] (const juce::File& f) { writeSet (f, oneSoundSet ("notaudio.flac")); }, "not a readable audio file" },
        { "a sound's file is missing",  [&] (const juce::File& f) { writeSet (f, ownFileSet); },                   "missing.wav\" is missing" },
        { "a set 100,000 levels deep",  [] (const juce::File& f) { f.replaceWithText ("<set monolithpath=\"mono.flac\">" + juce::String::repeatedString ("<a>", 100000)); },
                                        "elements nest deeper than 64 levels" },
        { "a set larger than the limit", [] (const juce::File& f)
                                         {
                                             ASSERT_TRUE (f.create().wasOk());
                                             // Grows the empty file to one byte past the limit
                                             // without the test having to build that much text.
                                             std::filesystem::resize_file (f.getFullPathName().toStdString(), SampleMapConverter::maximumSetFileSize + 1);
                                         },
                                        "larger than 16777216 bytes" },
        { "a truncated set",            [] (const juce::File& f)
                                        {
                                            // A valid document cut in half, so the text stops
                                            // before the root element is closed.
                                            const auto text = oneSoundSet ("mono.flac").toXml()->toString();
                                            f.replaceWithText (text.substring (0, text.length() / 2));
                                        },
                                        "the text ends inside" },
        { "an external entity",         [] (const juce::File& f) { f.replaceWithText ("<!DOCTYPE set SYSTEM \"/dev/zero\"><set name=\"&e;\"/>"); },
                                        "<!DOCTYPE" },
    };

    // One converter takes all rows in turn, which also shows that a failed set does not stop the
    // ones after it.
    Recorder recorder;
    SampleMapConverter converter;
    converter.addListener (&recorder);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The file name comes from the description, so "missing monolith" becomes
        // missing-monolith.vlmr. The last step of the test queues that file again, so renaming the
        // row means changing it there too.
        const auto setFile = folder.getChildFile (juce::String (c.what).replaceCharacter (' ', '-') + ".vlmr");
        c.write (setFile);
        // Taken after the row has written its own file, so what differs later was added or removed
        // by the conversion.
        const auto before = listFolder (folder);
        const auto outcomes = recorder.getNumOutcomes();

        converter.queueConversion (setFile);
        ASSERT_TRUE (recorder.waitForOutcomes (outcomes + 1));

        // The converter stays alive between rows, so the lists are read under the lock. The guard
        // ends with the row, before the next wait; held across a wait, it would block the very
        // listener call being waited for.
        const std::lock_guard<std::mutex> guard (recorder.lock);
        EXPECT_TRUE (recorder.finished.empty());
        ASSERT_FALSE (recorder.failures.empty());
        EXPECT_EQ (recorder.failures.back().first, setFile);
        EXPECT_TRUE (recorder.failures.back().second.contains (c.reasonPart)) << recorder.failures.back().second;
        EXPECT_EQ (listFolder (folder), before);     // nothing added, the WAV copy included
    }

    // A set that failed converts once what it needs is there.
    writeAudio (folder.getChildFile ("gone.flac"), 9600, ramp);
    const auto outcomes = recorder.getNumOutcomes();
    converter.queueConversion (folder.getChildFile ("missing-monolith.vlmr"));
    ASSERT_TRUE (recorder.waitForOutcomes (outcomes + 1));
    EXPECT_EQ (recorder.finished.size(), 1u);
}

//==============================================================================
TEST_F (SampleMapConverterTest, ListenersHearProgressAndCompletionOnTheConverterThread)
{
    // One and a quarter copy chunks.
    const auto monolith = folder.getChildFile ("long.flac");
    // Progress is reported after 200000 of the 250000 samples, which is the 0.8 expected below. A
    // different chunk size in the converter would change that list.
    writeAudio (monolith, 250000, ramp);
    const auto setFile = folder.getChildFile ("long.vlmr");
    writeSet (setFile, oneSoundSet ("long.flac"));
    const auto badSet = folder.getChildFile ("bad.vlmr");
    ASSERT_TRUE (badSet.replaceWithText ("not a set"));

    Recorder recorder;
    SampleMapConverter converter;
    converter.addListener (&recorder);

    // Queued twice, converted once and reported twice; the failing set behind it shows the
    // queue was worked through.
    converter.queueConversion (setFile);
    converter.queueConversion (setFile);
    converter.queueConversion (badSet);
    // Two completions and one failure.
    ASSERT_TRUE (recorder.waitForOutcomes (3));

    const std::lock_guard<std::mutex> guard (recorder.lock);
    EXPECT_EQ (recorder.progress, (std::vector<float> { 0.0f, 0.8f, 1.0f, 1.0f }));
    EXPECT_EQ (recorder.progressNames, juce::StringArray ({ "Grand", "Grand", "Grand", "Grand" }));
    EXPECT_EQ (recorder.monoliths[0], monolith.getFullPathName());

    ASSERT_EQ (recorder.finished.size(), 2u);
    EXPECT_EQ (recorder.finished[0].first, setFile);
    EXPECT_EQ (recorder.finished[0].second.file, setFile.withFileExtension ("sm2"));
    EXPECT_EQ (recorder.finished[1].second.file, setFile.withFileExtension ("sm2"));
    EXPECT_EQ (recorder.finished[0].second.lastModified, setFile.withFileExtension ("sm2").getLastModificationTime());
    // The recorder noted the calling thread once per completion, so two equal names stand for the
    // two reports.
    EXPECT_EQ (recorder.threadNames, juce::StringArray ({ SampleMapConverter::threadName, SampleMapConverter::threadName }));
    ASSERT_EQ (recorder.failures.size(), 1u);
    EXPECT_EQ (recorder.failures[0].first, badSet);
}

TEST_F (SampleMapConverterTest, ASetConvertedBeforeLoadsItsEarlierConversion)
{
    writeAudio (folder.getChildFile ("mono.flac"), 9600, ramp);
    const auto setFile = folder.getChildFile ("grand.vlmr");
    const auto mappingFile = setFile.withFileExtension ("sm2");
    const auto copy = folder.getChildFile ("mono.wav");
    writeSet (setFile, oneSoundSet ("mono.flac"));

    const auto first = convert (setFile);
    ASSERT_TRUE (first.has_value());
    // The mapping carries the name of the set it was made from. The last step of this test changes
    // that name and is refused, so this entry decides whether an existing mapping may be taken
    // over.
    EXPECT_EQ (first->getJSON()[SampleMapConverter::convertedFromKey], "grand.vlmr");

    // Another converter, as another instance or a later run of the program would have.
    // Each conversion gives the layers new random colours, so a new one shows in the text.
    const auto writtenText = mappingFile.loadFileAsString();
    juce::String failure;
    const auto again = convert (setFile, &failure);
    ASSERT_TRUE (again.has_value()) << failure;
    EXPECT_EQ (again->file, mappingFile);
    EXPECT_EQ (mappingFile.loadFileAsString(), writtenText) << "converted again";
    EXPECT_EQ (pointsOf (again->getState()).size(), 1u);

    // Its audio gone, the earlier conversion is made again in place.
    copy.deleteFile();
    const auto remade = convert (setFile, &failure);
    ASSERT_TRUE (remade.has_value()) << failure;
    // The mapping itself was still there. Loading it without looking for its audio would have left
    // the copy missing.
    EXPECT_TRUE (copy.existsAsFile());

    // A mapping of that name from elsewhere is still nobody's to replace.
    ASSERT_TRUE (mappingFile.replaceWithText (mappingFile.loadFileAsString().replace ("grand.vlmr", "other.vlmr")));
    // Set, monolith and copy are all in place, so the changed name inside the mapping is the one
    // difference from the runs that succeeded.
    EXPECT_FALSE (convert (setFile, &failure).has_value());
    EXPECT_TRUE (failure.contains ("already exists")) << failure;
}

TEST_F (SampleMapConverterTest, ASetQueuedAsTheThreadEndsIsStillConverted)
{
    const auto badSet = folder.getChildFile ("bad.vlmr");
    // Not XML, so it fails without any audio work and the thread soon has nothing left to do.
    ASSERT_TRUE (badSet.replaceWithText ("not a set"));

    Recorder recorder;
    SampleMapConverter converter;
    converter.addListener (&recorder);

    // Each set is queued a little later after the previous outcome than the one before, so
    // that some arrive while the thread is on its way out.
    for (size_t i = 1; i <= 2000; ++i)
    {
        // The delay is i % 200 steps of 20 ns, from 0 to 3.98 microseconds, and the sweep is
        // repeated ten times over the 2000 sets.
        const auto delayEnd = juce::Time::getHighResolutionTicks()
                              + juce::Time::secondsToHighResolutionTicks (static_cast<double> (i % 200) * 0.02e-6);

        // Spins, because a sleep is far too coarse for delays this short.
        while (juce::Time::getHighResolutionTicks() < delayEnd) {}

        converter.queueConversion (badSet);
        const auto end = juce::Time::getMillisecondCounter() + 2000;

        // Polls the atomic count directly, so that the next set follows this outcome as closely as
        // its delay allows. The two-second limit turns a set left in the queue into a failure
        // instead of a hang.
        while (recorder.getNumOutcomes() < i && juce::Time::getMillisecondCounter() < end) {}

        // One outcome per set: fewer means that the set was not handled in time, more that one was
        // reported twice.
        ASSERT_EQ (recorder.getNumOutcomes(), i) << "set " << i << " was left waiting";
    }
}

TEST_F (SampleMapConverterTest, DestructionStopsARunningConversion)
{
    writeAudio (folder.getChildFile ("long.flac"), 250000, ramp);
    const auto setFile = folder.getChildFile ("long.vlmr");
    writeSet (setFile, oneSoundSet ("long.flac"));
    // Taken with the set and its monolith in place, so the comparison at the end shows whatever a
    // stopped conversion leaves behind.
    const auto before = listFolder (folder);

    Recorder recorder;
    // Declared ahead of the converter, like the recorder, because the callback uses it on the
    // converter's thread and it has to outlive that thread.
    std::atomic<bool> copying { false };

    // Holds the copy at its first progress report until the converter is asked to stop.
    recorder.onProgress = [&] (float)
    {
        // Tells the test that the copy has begun. The loop then ends when the converter's thread
        // is told to exit, which the test brings about by destroying the converter.
        copying = true;

        while (! juce::Thread::currentThreadShouldExit())
            juce::Thread::sleep (1);
    };

    // Held by pointer so that the test can choose the moment of destruction.
    auto converter = std::make_unique<SampleMapConverter>();
    converter->addListener (&recorder);
    converter->queueConversion (setFile);
    ASSERT_TRUE (pumpUntil ([&] { return copying.load(); }, outcomeTimeoutMs));

    // The checks below read the recorder without its lock, so they rely on the thread having
    // finished when the destructor returns.
    converter.reset();

    // The 0 is the report that was held back by the callback. After the stop there must be no
    // further progress, and the set is reported neither as finished nor as failed.
    EXPECT_EQ (recorder.progress, std::vector<float> { 0.0f });
    EXPECT_TRUE (recorder.finished.empty());
    EXPECT_TRUE (recorder.failures.empty());
    EXPECT_EQ (listFolder (folder), before);    // no mapping, no copy, no temporary file
}

} // namespace
