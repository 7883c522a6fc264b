/*
 * Runs the script that makes the demo piano and checks its result as mapping data, as sound from
 * the sampler engine and as files on disk. The fixture builds once for its suite in a shared test
 * home; each of its tests then loads the mapping again, and play sends a note through a fresh
 * engine block by block so that the output can be measured. The other tests run the script in
 * homes of their own, to see what it keeps, refuses or leaves behind and which folder it chooses.
 * Tests that need rendering are skipped where fluidsynth or the sound font is absent.
 */
#include "framework/Resources.h"
#include "sampler/FileBackedMapping.h"
#include "sampler/LevelGain.h"
#include "sampler/MappingLoadRecord.h"
#include "sampler/Sampler.h"
#include "sampler/SoundData.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <set>

namespace
{
using namespace sampler2;

// The engine runs at the rate the sound files are expected to have, so a sample's own note plays
// at its recorded speed.
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
// -90 dB as a gain, about 0.0000316; sound below it counts as inaudible in these tests.
const float floorGain = std::pow (10.0f, -90.0f / 20.0f);

juce::File getScript()          { return juce::File (CORVANTIDE_MAKE_DEMO_PIANO); }

/** fluidsynth on the PATH and the sound font it renders from. */
bool canRender()
{
    if (! juce::File ("/usr/share/sounds/sf2/FluidR3_GM.sf2").existsAsFile())
        return false;

    // Empty and relative PATH entries are passed over, as juce::File expects an absolute path.
    for (const auto& folder : juce::StringArray::fromTokens (juce::SystemStats::getEnvironmentVariable ("PATH", {}), ":", ""))
        if (juce::File::isAbsolutePath (folder) && juce::File (folder).getChildFile ("fluidsynth").existsAsFile())
            return true;

    return false;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper and the test would run on.
#define SKIP_WITHOUT_RENDERER() \
    if (! canRender()) GTEST_SKIP() << "fluidsynth or the FluidR3 sound font is not installed"

struct ScriptRun
{
    // Remains -1 when the process never started, which differs from the codes 0, 1 and 124 that
    // the tests expect.
    int exitCode = -1;
    juce::String output;
};

/** Runs a command to its end; the child inherits the test home's environment. */
ScriptRun runCommand (const juce::StringArray& command)
{
    juce::ChildProcess process;

    if (! process.start (command))
        return { -1, "could not start " + command.joinIntoString (" ") };

    ScriptRun run;
    // The output is drained before the wait: a child that fills the pipe would block, and waiting
    // for it first would never end.
    run.output = process.readAllProcessOutput();
    // -1 waits without a time limit, as a full build can take long. The exit code is final only
    // after this.
    process.waitForProcessToFinish (-1);
    run.exitCode = static_cast<int> (process.getExitCode());
    return run;
}

ScriptRun runScript (juce::StringArray arguments)
{
    arguments.insert (0, getScript().getFullPathName());
    return runCommand (arguments);
}

// A file that is replaced by a new one gets another inode, while one left alone keeps its own, so
// comparing inodes shows whether a file was made anew. Answers 0 when the file cannot be examined.
ino_t getInode (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
}

/** Every "*.sm2" below a folder, hidden folders and links included: what a scan could find. */
juce::Array<juce::File> findMappingFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, true, "*.sm2");
}

/** How far, in cents, the strongest component within 150 cents of the expected frequency lies
    from it: a Hann-windowed DFT scanned in half-cent steps, refined by a parabola. */
double measureCents (const juce::AudioBuffer<float>& buffer, int from, int length, double expected)
{
    std::vector<double> windowed (static_cast<size_t> (length));
    // Looks at the left channel only.
    const auto* x = buffer.getReadPointer (0, from);

    for (int i = 0; i < length; ++i)
        windowed[static_cast<size_t> (i)] = x[i] * 0.5 * (1.0 - std::cos (juce::MathConstants<double>::twoPi * i / (length - 1)));

    // The DFT at one freely chosen frequency, with the phasor turned by a multiplication per
    // sample. An FFT over the 24000 samples used here would have bins 2 Hz apart, almost 8 cents
    // at 440 Hz, too coarse for a tolerance of 5.
    const auto magnitude = [&] (double frequency)
    {
        const auto step = std::polar (1.0, -juce::MathConstants<double>::twoPi * frequency / rate);
        std::complex<double> phasor (1.0), sum;

        for (const auto value : windowed)
        {
            sum += value * phasor;
            phasor *= step;
        }

        return std::abs (sum);
    };

    // 601 steps from -150 to 150 cents. The range goes past a semitone on both sides, so a note
    // repitched by one semitone too many or too few still shows as a peak.
    constexpr double range = 150.0, stepCents = 0.5;
    std::vector<double> magnitudes;

    for (auto cents = -range; cents <= range; cents += stepCents)
        magnitudes.push_back (magnitude (expected * std::pow (2.0, cents / 1200.0)));

    const auto best = static_cast<size_t> (std::max_element (magnitudes.begin(), magnitudes.end()) - magnitudes.begin());

    // A maximum at the edge has no neighbour on one side for the parabola. The edge itself is
    // returned, far outside the tolerance of the tuning test.
    if (best == 0 || best + 1 == magnitudes.size())
        return best == 0 ? -range : range;

    const auto a = magnitudes[best - 1], b = magnitudes[best], c = magnitudes[best + 1];
    // The top of the parabola through three points, as a fraction of a step: 0.8, 1.0 and 0.9 give
    // 0.5 * -0.1 / -0.3 = 0.17 steps, or 0.08 cents towards the louder neighbour.
    return -range + (static_cast<double> (best) + 0.5 * (a - c) / (a - 2.0 * b + c)) * stepCents;
}

// Silence reads as -200 dB, so that it stays a finite number in comparisons and messages.
float decibels (float gain)     { return juce::Decibels::gainToDecibels (gain, -200.0f); }

//==============================================================================
/** The demo piano built once for the whole suite, then loaded and played through the engine. */
class DemoPianoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Leaves home empty and the exit code at -1; SetUp skips each test before either is used.
        if (! canRender())
            return;

        // The home comes first: the mappings folder lies in it, and the script inherits the
        // environment it sets up.
        home = std::make_unique<velmora::test::ScopedTestHome>();
        build = runScript ({ "--out", getMappingsFolder().getFullPathName() });
    }

    static void TearDownTestSuite()
    {
        // Ends the shared home with the suite, so it is gone before the tests that create their
        // own.
        home.reset();
    }

    void SetUp() override
    {
        SKIP_WITHOUT_RENDERER();
        // A failed build is reported by each test with the script's output, rather than as a
        // puzzling load error.
        ASSERT_EQ (build.exitCode, 0) << build.output;

        std::string error;
        mapping = FileBackedMapping::load (getMappingFile(), &error);
        ASSERT_TRUE (mapping.has_value()) << error;
    }

    static juce::File getMappingsFolder()   { return home->getFolder().getChildFile ("mappings"); }
    static juce::File getMappingFile()      { return getMappingsFolder().getChildFile ("demo piano/piano.sm2"); }

    // The reference points into mapping, so it holds only as long as that is not loaded again.
    const Layer& getLayer() const           { return mapping->getState().getLayer (0); }

    /** A fresh engine, as the program runs it offline, with the demo loaded as the program loads it. */
    Sampler& loadSampler()
    {
        // Replacing the engine drops whatever still sounds from an earlier note, so measurements
        // in one test do not mix.
        sampler = std::make_unique<Sampler> (false);
        sampler->prepareToPlay (rate, blockSize, 2);
        sampler->loadMapping (MappingLoadRecord ("piano", *mapping, false, true));

        // The mapping becomes current at the start of a block; the message thread's copy follows.
        juce::AudioBuffer<float> block (2, blockSize);
        // An empty block without notes, there to make the load take effect; its output is thrown
        // away.
        sampler->processBlock (block, {});
        sampler->getMappingManager().processHandedBack();
        return *sampler;
    }

    /** Plays one note from a fresh engine: held for holdSeconds, rendered for totalSeconds. */
    juce::AudioBuffer<float> play (int note, juce::uint8 velocity, double holdSeconds, double totalSeconds)
    {
        auto& engine = loadSampler();
        // One more than the whole blocks, so the end is covered: 0.7 s is 33600 samples or 131.25
        // blocks, which makes 132.
        const auto numBlocks = static_cast<int> (totalSeconds * rate / blockSize) + 1;
        const auto releaseAt = static_cast<int> (holdSeconds * rate);
        juce::AudioBuffer<float> out (2, numBlocks * blockSize), block (2, blockSize);

        for (int b = 0; b < numBlocks; ++b)
        {
            juce::MidiBuffer midi;

            if (b == 0)
                midi.addEvent (juce::MidiMessage::noteOn (1, note, velocity), 0);

            // The release falls into one block at its exact sample: after 1 s it is sample 48000,
            // in block 187 at offset 128. A hold longer than the rendered time means no note-off
            // is sent.
            if (releaseAt >= b * blockSize && releaseAt < (b + 1) * blockSize)
                midi.addEvent (juce::MidiMessage::noteOff (1, note), releaseAt - b * blockSize);

            engine.processBlock (block, midi);

            for (int ch = 0; ch < 2; ++ch)
                out.copyFrom (ch, b * blockSize, block, ch, 0, blockSize);
        }

        return out;
    }

    // Static, as the build is shared by the suite; the mapping and the engine below belong to a
    // single test.
    static inline std::unique_ptr<velmora::test::ScopedTestHome> home;
    static inline ScriptRun build;

    std::optional<FileBackedMapping> mapping;
    std::unique_ptr<Sampler> sampler;
};

// Visits each sound point and checks its file, its range and its level, then the spread of notes
// and velocities gathered on the way.
TEST_F (DemoPianoTest, CoversTheKeyboardInThreeLoopFreeLayers)
{
    const auto& state = mapping->getState();
    EXPECT_EQ (state.getName(), "piano") << "the library lists mappings of this name only";
    ASSERT_EQ (state.getNumLayers(), 1);
    EXPECT_EQ (getLayer().type, static_cast<int> (LayerType::noteOn));

    // A set per note, so that the velocity layers can be compared between notes whatever the order
    // of the visit.
    std::map<int, std::set<float>> velocitiesByNote;
    juce::WavAudioFormat wav;
    int count = 0;

    visitSoundPoints (state, [&] (const SoundPoint& point)
    {
        ++count;
        velocitiesByNote[point.pointMidiNote].insert (point.pointVelocity);
        const auto& info = point.getSoundInfo();
        const auto name = info.file.getFileName();

        EXPECT_EQ (info.file.getParentDirectory(), getMappingFile().getParentDirectory()) << name;
        EXPECT_EQ (info.loopMode, 0) << name;

        // release hands the stream to the format, and true has it deleted if no reader can be
        // made, so ownership is settled both ways.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (info.file.createInputStream().release(), true));
        ASSERT_NE (reader, nullptr) << name;
        EXPECT_EQ (reader->sampleRate, rate) << name;
        EXPECT_EQ (reader->numChannels, 2u) << name;
        EXPECT_EQ (reader->bitsPerSample, 24u) << name;
        // Together with the three checks after it: the point plays its file from the first frame
        // to the last, so the trimming is in the file itself.
        EXPECT_EQ (info.sourceStartSample, 0) << name;
        EXPECT_EQ (info.playbackStartSample, 0) << name;
        EXPECT_EQ (info.sourceEndSample, reader->lengthInSamples) << name;
        EXPECT_EQ (info.playbackEndSample, reader->lengthInSamples) << name;

        // Both ends as played, at the point's level: below the floor, so neither clicks.
        const auto gain = levelGain (point.playbackLevelDb);
        const auto length = static_cast<int> (reader->lengthInSamples);
        juce::AudioBuffer<float> ends (2, 480);

        for (const auto start : { 0, length - 480 })
        {
            // Just 32 frames at the start, as the attack follows at once, but 480 frames or 10 ms
            // at the end, where the sound has died away.
            const auto frames = start == 0 ? 32 : 480;
            reader->read (&ends, 0, frames, start, true, true);
            EXPECT_LT (ends.getMagnitude (0, frames) * gain, floorGain) << name << (start == 0 ? " starts" : " ends") << " audibly";
        }

        // The first 100 ms must reach -15 dB at the point's level, which catches a start trimmed
        // too late.
        juce::AudioBuffer<float> attack (2, 4800);
        reader->read (&attack, 0, 4800, 0, true, true);
        EXPECT_GT (decibels (attack.getMagnitude (0, 4800) * gain), -15.0f) << name << ": the attack was cut";
    });

    // Thirty notes three semitones apart, from 21 to 108, with three velocities each.
    EXPECT_EQ (count, 90);
    ASSERT_FALSE (velocitiesByNote.empty());
    EXPECT_EQ (velocitiesByNote.begin()->first, 21) << "A0";
    EXPECT_EQ (velocitiesByNote.rbegin()->first, 108) << "C8";

    // The step to the next note needs a first element, which the assertion above guarantees. At a
    // distance of 3, no key is more than one semitone from a sampled note.
    for (auto it = velocitiesByNote.begin(); std::next (it) != velocitiesByNote.end(); ++it)
        EXPECT_LE (std::next (it)->first - it->first, 3) << "gap above " << it->first;

    for (const auto& [note, velocities] : velocitiesByNote)
        EXPECT_EQ (velocities, velocitiesByNote.begin()->second) << "note " << note << " has the same layers";
}

TEST_F (DemoPianoTest, EverySoundLoadsInTheEngine)
{
    loadSampler();
    int loaded = 0;

    // Walks the engine's state rather than the fixture's mapping, as it is the engine's points
    // that should carry sound data.
    visitSoundPoints (sampler->getMappingManager().getState (false), [&] (const SoundPoint& point)
    {
        const auto name = point.getSoundInfo().file.getFileName();
        // Inside the lambda a failed assertion ends the visit of this point alone; the count below
        // then falls short as well.
        ASSERT_NE (point.soundData, nullptr) << name;
        EXPECT_TRUE (point.soundData->isLoaded() && point.soundData->isReady()) << name;
        EXPECT_EQ (point.soundData->getSampleRate(), rate) << name;
        EXPECT_EQ (point.soundData->getNumChannels(), 2) << name;
        ++loaded;
    });

    // Also fails when the state holds no points at all and the checks above never ran.
    EXPECT_EQ (loaded, 90);
}

TEST_F (DemoPianoTest, NotesPlayInTune)
{
    struct Case { int note; const char* what; };

    // Covers notes that have a sample and notes one semitone below one, since the two could be out
    // of tune for different reasons.
    const Case cases[] = {
        { 57, "A3, a sample's own note" },
        { 69, "A4" },
        { 81, "A5" },
        { 58, "A#3, repitched down from C4" },
        { 70, "A#4, repitched down from C5" },
    };

    for (const auto& c : cases)
    {
        // Equal temperament from A4: note 57 is an octave down, 440 * 0.5 = 220 Hz, and note 58
        // about 233.1 Hz.
        const auto expected = 440.0 * std::pow (2.0, (c.note - 69) / 12.0);
        // The key is held longer than the rendering, so no release disturbs the stretch from 0.1 s
        // to 0.6 s, which also leaves out the attack.
        const auto out = play (c.note, 100, 1.0, 0.7);
        EXPECT_NEAR (measureCents (out, static_cast<int> (0.1 * rate), static_cast<int> (0.5 * rate), expected), 0.0, 5.0)
            << c.what;
    }
}

TEST_F (DemoPianoTest, VelocityLayersRiseAndMeetWithoutAJump)
{
    loadSampler();
    const auto state = sampler->getMappingManager().getState (false);
    ASSERT_EQ (state.getNumLayers(), 1);
    const auto& layer = state.getLayer (0);

    // Looks the layer up directly, without playing, to see which recorded velocity serves a played
    // one on A4; -1 means that none was found.
    const auto pointVelocityFor = [&] (int velocity)
    {
        const auto point = layer.findSoundPoint (69, 0.0f, static_cast<float> (velocity) / 127.0f, -1);
        return point.has_value() ? point->pointVelocity : -1.0f;
    };

    // The peak over both channels in the first 0.3 s. Each call plays on a fresh engine, so the
    // values are independent of their order.
    const auto attackPeak = [&] (juce::uint8 velocity)
    {
        const auto out = play (69, velocity, 1.0, 0.3);
        return decibels (out.getMagnitude (0, out.getNumSamples()));
    };

    // The layers split the range in thirds: soft below 43, loud from 85.
    EXPECT_LT (pointVelocityFor (42), pointVelocityFor (43));
    EXPECT_LT (pointVelocityFor (84), pointVelocityFor (85));
    // The first and the last velocity of the middle third share one recording.
    EXPECT_EQ (pointVelocityFor (43), pointVelocityFor (84));

    // Velocities near the middle of each third, 0 to 42, 43 to 84 and 85 to 127, well away from
    // the layer changes.
    const auto soft = attackPeak (21), medium = attackPeak (64), loud = attackPeak (106);
    // 3 dB is the least by which one third has to be louder than the one below it.
    EXPECT_GT (medium, soft + 3.0f);
    EXPECT_GT (loud, medium + 3.0f);
    EXPECT_GT (loud, -18.0f) << "a loud note is well above the floor";
    EXPECT_LT (attackPeak (127), -3.0f) << "one note leaves room for chords";

    // Neighbouring velocities on both sides of a layer change use different recordings, yet may
    // differ by at most 1.5 dB, or playing across the border would be heard as a jump.
    for (const auto& [below, above] : { std::pair<juce::uint8, juce::uint8> { 42, 43 }, { 84, 85 } })
        EXPECT_NEAR (attackPeak (above), attackPeak (below), 1.5f) << "layer change at velocity " << int (above);
}

TEST_F (DemoPianoTest, AHeldNoteEndsWithItsSampleBelowTheFloor)
{
    // C8's sound is short: held longer, it plays to the end of its file.
    const auto out = play (108, 127, 3.0, 3.0);
    // The note-off comes at sample 144000 of the 144128 rendered, in the last block, so it cannot
    // be what ends the sound found here.
    int last = out.getNumSamples() - 1;

    // Searches backwards for the last sample that is not exactly zero in either channel, which is
    // where playback stopped.
    while (last > 0 && out.getSample (0, last) == 0.0f && out.getSample (1, last) == 0.0f)
        --last;

    ASSERT_GT (last, 0) << "the note sounded";
    // At least a full second of silence must follow, which sets the end of the sample clearly
    // apart from the end of the rendering.
    ASSERT_LT (last, out.getNumSamples() - static_cast<int> (rate)) << "the sound ended while the key was held";

    // The loudest value in the last 241 samples up to and including the final one, about 5 ms. A
    // sound cut off while still audible would show here.
    const auto tail = std::max (out.getMagnitude (0, last - 240, 241), out.getMagnitude (1, last - 240, 241));
    EXPECT_LT (tail, floorGain) << decibels (tail) << " dB just before the end";
}

TEST_F (DemoPianoTest, ASecondRunLeavesTheMappingAsItIs)
{
    const auto folder = getMappingFile().getParentDirectory();
    std::map<juce::String, ino_t> before;

    // Takes in the sounds as well as the mapping, so a run that rewrites even one of them is
    // noticed.
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
        before[file.getFileName()] = getInode (file);

    // The same arguments as the suite's build, whose complete result is already in the folder.
    const auto run = runScript ({ "--out", getMappingsFolder().getFullPathName() });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    // The inodes alone would not show whether the script recognised its own work, so it has to say
    // so too.
    EXPECT_TRUE (run.output.contains ("up to date")) << run.output;

    for (const auto& [name, inode] : before)
        EXPECT_EQ (getInode (folder.getChildFile (name)), inode) << name << " was written again";
}

//==============================================================================
TEST (DemoPianoBuild, TouchesNothingButItsOwnFolder)
{
    SKIP_WITHOUT_RENDERER();
    // A home of its own, because this test deletes and rebuilds files that the fixture's tests
    // rely on.
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder().getChildFile ("mappings");
    const auto demo = folder.getChildFile ("demo piano");

    // Neighbours that are easy to mistake for the demo: a mapping with the same inner name, sound
    // in another folder, and a file whose name begins like the demo's folder.
    const std::map<juce::String, juce::String> others {
        { "mine.sm2", "{\"name\":\"piano\"}" },
        { "mine/take 1.wav", "not really audio" },
        { "demo piano.txt", "a neighbour with a similar name" },
    };

    for (const auto& [path, text] : others)
    {
        // One of the paths lies in a subfolder, which has to exist before the file can be written.
        folder.getChildFile (path).getParentDirectory().createDirectory();
        ASSERT_TRUE (folder.getChildFile (path).replaceWithText (text));
    }

    // Imitates the hidden work folder of a run that was stopped, with a half-written sound in it.
    const auto leftover = folder.getChildFile (".demo piano.partial-interrupted");
    ASSERT_TRUE (leftover.createDirectory());
    ASSERT_TRUE (leftover.getChildFile ("001-Cs-1-v021.wav").replaceWithText ("half"));

    // Compares contents, not mere existence, and names the stage after which a neighbour changed.
    const auto expectOthersIntact = [&] (const char* after)
    {
        for (const auto& [path, text] : others)
            EXPECT_EQ (folder.getChildFile (path).loadFileAsString(), text) << path << " after " << after;
    };

    auto run = runScript ({ "--out", folder.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    expectOthersIntact ("the first build");
    EXPECT_FALSE (leftover.exists()) << "an interrupted run's folder is cleared away";

    // A missing sound makes the mapping incomplete: the next run builds it again.
    const auto wav = demo.getChildFile ("069-A4-v064.wav");
    ASSERT_TRUE (wav.deleteFile());
    // Without --force: the script has to notice the gap by itself.
    run = runScript ({ "--out", folder.getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (wav.existsAsFile());
    expectOthersIntact ("a repair");

    // Taken after the repair, so that a new inode can only come from the forced run.
    const auto mappingInode = getInode (demo.getChildFile ("piano.sm2"));
    run = runScript ({ "--out", folder.getFullPathName(), "--force" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_NE (getInode (demo.getChildFile ("piano.sm2")), mappingInode) << "--force rebuilds";
    expectOthersIntact ("--force");

    // The search goes into hidden folders as well, so a mapping left in a work folder would raise
    // the count.
    EXPECT_EQ (findMappingFiles (folder).size(), 2) << "the demo's mapping and the user's";
    EXPECT_EQ (folder.findChildFiles (juce::File::findDirectories, false, ".*").size(), 0) << "no work folders are left";
}

// There is no renderer check here: the refusal has to come whether or not fluidsynth is installed.
TEST (DemoPianoBuild, RefusesAFolderOfTheSameNameItDidNotMake)
{
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder().getChildFile ("mappings");
    const auto demo = folder.getChildFile ("demo piano");
    const auto elsewhere = home.getFolder().getChildFile ("elsewhere");

    struct Case
    {
        const char* what;
        std::function<void()> make;
        // The file whose text has to survive; for the link it lies in the target folder, so
        // writing through the link would be caught.
        juce::File kept;
    };

    const Case cases[] = {
        { "the user's folder", [&] { demo.createDirectory(); demo.getChildFile ("my piano.sm2").replaceWithText ("mine"); }, demo.getChildFile ("my piano.sm2") },
        { "a link to another folder", [&] { elsewhere.getChildFile ("piano.sm2").replaceWithText ("mine");
                                            // elsewhere is the target and demo the link that is
                                            // created.
                                            elsewhere.createSymbolicLink (demo, true); }, elsewhere.getChildFile ("piano.sm2") },
        { "a file", [&] { demo.replaceWithText ("mine"); }, demo },
    };

    for (const auto& c : cases)
    {
        // Each case puts something else at the same path, so both folders start empty. Deleting
        // folder first removes the link of the case before.
        folder.deleteRecursively();
        elsewhere.deleteRecursively();
        folder.createDirectory();
        elsewhere.createDirectory();
        c.make();

        // Both runs work on the same set-up, so the second also relies on the first having left it
        // in place. --force may rebuild the script's own folder but not take over another.
        for (const auto* force : { "", "--force" })
        {
            auto arguments = juce::StringArray { "--out", folder.getFullPathName() };

            // The empty text is left out, as it would otherwise reach the script as an argument of
            // its own.
            if (*force != 0)
                arguments.add (force);

            const auto run = runScript (arguments);
            // 1 is the script's orderly refusal; -1 would mean that it never started.
            EXPECT_EQ (run.exitCode, 1) << c.what << " " << force;
            EXPECT_TRUE (run.output.contains ("not made by this script")) << run.output;
            EXPECT_EQ (c.kept.loadFileAsString(), "mine") << c.what << " " << force;
        }
    }
}

TEST (DemoPianoBuild, AnInterruptedBuildLeavesNoMappingToLoad)
{
    SKIP_WITHOUT_RENDERER();
    velmora::test::ScopedTestHome home;
    const auto folder = home.getFolder().getChildFile ("mappings");

    // One render at a time, so the build is still under way when it is stopped.
    const auto run = runCommand ({ "timeout", "-s", "TERM", "0.5", getScript().getFullPathName(),
                                   "--out", folder.getFullPathName(), "--jobs", "1" });
    // 124 is what timeout answers when it had to stop the command. Another code means the script
    // ended by itself within half a second and the checks below would prove nothing.
    ASSERT_EQ (run.exitCode, 124) << "the build was stopped: " << run.output;

    // Hidden folders count too: a scan must not find a mapping in the work folder either.
    EXPECT_TRUE (findMappingFiles (folder).isEmpty());
    EXPECT_FALSE (folder.getChildFile ("demo piano").exists());
}

//==============================================================================
/** The mappings folder the script uses unless told otherwise. */
juce::File getScriptsFolder()
{
    // Asks the script itself, so the tests compare its choice with the program's own folder
    // functions.
    const auto run = runScript ({ "--print-mappings-folder" });
    EXPECT_EQ (run.exitCode, 0) << run.output;
    return juce::File (run.output.trim());
}

void writeSettings (const std::map<juce::String, juce::String>& values)
{
    // Written with the JUCE class and its default options, so the script is tested against the XML
    // that JUCE really produces.
    juce::PropertiesFile config (getUserDataFolder().getChildFile ("config"), juce::PropertiesFile::Options());

    for (const auto& [key, value] : values)
        config.setValue (key, value);

    // With no values nothing has changed, and this succeeds without writing a file, so "no
    // settings" also means no config file.
    ASSERT_TRUE (config.saveIfNeeded());
}

TEST (DemoPianoFolder, IsWhereTheProgramLooks)
{
    struct Case
    {
        const char* what;
        std::map<juce::String, juce::String> settings;
        const char* legacyFolder;   // written to samplepath.txt; its folder holds a legacy set when it ends in "sets"
        const char* expected;       // below the test home; nullptr: the default folder
    };

    // The chosen folder wins over the stored default and over the old setting, and the old setting
    // counts only when its folder holds a set. The ampersand in one path checks that XML escapes
    // are undone.
    const Case cases[] = {
        { "no settings", {}, nullptr, nullptr },
        { "the stored default", { { "samplepath", "/stored & kept" } }, nullptr, "/stored & kept" },
        { "a chosen folder", { { "samplepath", "/stored" }, { "customSamplePath", "/chosen" } }, nullptr, "/chosen" },
        { "an old setting with sets", {}, "old sets", "old sets" },
        { "an old setting without sets", {}, "old empty", nullptr },
        { "a chosen folder over an old setting", { { "customSamplePath", "/chosen" } }, "old sets", "/chosen" },
    };

    for (const auto& c : cases)
    {
        velmora::test::ScopedTestHome home;
        // Puts a path below the test home, with or without a leading slash: "/chosen" and "old
        // sets" both become children of it.
        const auto below = [&] (juce::String path) { return home.getFolder().getFullPathName() + (path.startsWith ("/") ? path : "/" + path); };
        auto settings = c.settings;

        // Changes the copy of the settings, so the stored paths are real absolute ones inside this
        // case's home.
        for (auto& [key, value] : settings)
            if (value.startsWith ("/"))
                value = below (value);

        writeSettings (settings);

        if (c.legacyFolder != nullptr)
        {
            const juce::File legacy (below (c.legacyFolder));
            legacy.createDirectory();

            // One file is enough to make this a folder with sets; "old empty" stays without and
            // has to be ignored.
            if (legacy.getFileName().endsWith ("sets"))
                legacy.getChildFile ("grand.vlmr").replaceWithText ("<set/>");

            // The line ends in a newline, which must not become part of the path.
            getUserDataFolder().getChildFile ("samplepath.txt").replaceWithText (legacy.getFullPathName() + "\n");
        }

        const auto expected = c.expected == nullptr ? getCommonDataFolder().getChildFile ("samples") : juce::File (below (c.expected));
        EXPECT_EQ (getScriptsFolder(), expected) << c.what;
    }
}

TEST (DemoPianoFolder, FollowsAnAbsoluteDataHomeOnly)
{
    velmora::test::ScopedTestHome home;

    for (const auto* dataHome : { "relative/share", "" })
    {
        // Set after the home was made, so it replaces the value the script would inherit. The
        // empty value is a variable that exists but holds nothing, unlike one that is not set.
        setenv ("XDG_DATA_HOME", dataHome, 1);
        EXPECT_EQ (getScriptsFolder(), getCommonDataFolder().getChildFile ("samples")) << "XDG_DATA_HOME=" << dataHome;
        // Ties the result to a literal place below the home; the line above alone would also hold
        // if program and script made the same mistake.
        EXPECT_TRUE (getScriptsFolder().isAChildOf (home.getFolder().getChildFile (".local/share")));
    }
}

TEST (DemoPianoFolder, UnreadableSettingsCountAsNone)
{
    // A valid entry on its own, so a script that picked it out of a broken file would answer
    // /chosen and fail.
    const juce::String chosen = "<VALUE name=\"customSamplePath\" val=\"/chosen\"/>";
    juce::String deep;

    // 100000 open elements, enough to exhaust the stack of a parser that recurses per level.
    for (int i = 0; i < 100000; ++i)
        deep << "<a>";

    // Each entity repeats the one before ten times: a is 10 characters, e is 100000, and the nine
    // uses of e make a path of 900000 from a short file.
    const juce::String bomb = "<?xml version=\"1.0\"?><!DOCTYPE PROPERTIES [<!ENTITY a \"aaaaaaaaaa\">"
                              "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                              "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
                              "<PROPERTIES><VALUE name=\"customSamplePath\" val=\"/&e;&e;&e;&e;&e;&e;&e;&e;&e;\"/></PROPERTIES>";

    struct Case { const char* what; juce::String text; };

    // Broken, misplaced or oversized in different ways. The huge case is about 10 million
    // characters long and has a usable entry right at its start, which still must not count
    // because the file never closes its root.
    const Case cases[] = {
        { "not XML", "customSamplePath=/chosen" },
        { "cut off", "<PROPERTIES>" + chosen },
        { "another root", "<SETTINGS>" + chosen + "</SETTINGS>" },
        { "nested too deep to count", "<PROPERTIES><GROUP>" + chosen + "</GROUP></PROPERTIES>" },
        { "deeply nested", "<PROPERTIES>" + deep + chosen },
        { "expanding entities", bomb },
        { "huge and cut off", "<PROPERTIES>" + chosen + juce::String::repeatedString ("<VALUE name=\"k\" val=\"v\"/>", 400000) },
        { "binary", juce::String::charToString (0x01) + "\x02\x03 PROP" },
    };

    for (const auto& c : cases)
    {
        velmora::test::ScopedTestHome home;
        // Written as plain text and not through writeSettings, which can only produce well-formed
        // files.
        getUserDataFolder().getChildFile ("config").replaceWithText (c.text);
        // The script also has to exit with 0 here, which getScriptsFolder checks: bad settings
        // lead to the default folder, not to a failure.
        EXPECT_EQ (getScriptsFolder(), getCommonDataFolder().getChildFile ("samples")) << c.what;
    }
}

} // namespace
