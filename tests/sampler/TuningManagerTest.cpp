/*
 * Tests the tuning manager by playing both of its threads by hand: loadScaleFile or requestReset
 * asks, timerCallback stands for the message thread's tick, and processAudio stands for an audio
 * block. Most checks hang on that order, since a file is read at a tick, becomes active at the
 * next block, and is announced to listeners at the tick after. The fixture writes two scale files
 * and opens a fake MTS-ESP library, whose state is shared with the managers under test. The last
 * test runs a real second thread to overlap the calls.
 */
#include "sampler/TuningManager.h"

#include "TuningFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using namespace sampler2;

//==============================================================================
/** The controls of the fake MTS-ESP library that the tests build. */
struct FakeMTSESP
{
    // The managers open the same path, and the dynamic loader returns the one loaded copy with a
    // higher count. Values set through these pointers are therefore what a manager's client reads.
    // RTLD_LOCAL keeps the symbols out of the global scope, so they are looked up through the
    // handle.
    FakeMTSESP()
        : handle (dlopen (CORVANTIDE_FAKE_MTS_LIBRARY, RTLD_NOW | RTLD_LOCAL))
    {
        // Leaves the pointers null if the library did not open. SetUp then stops the test before
        // any of them is called.
        if (handle == nullptr)
            return;

        reset = function<void (*)()> ("FakeMTS_reset");
        setMaster = function<void (*) (bool)> ("FakeMTS_setMaster");
        setStepsPerOctave = function<void (*) (int)> ("FakeMTS_setStepsPerOctave");
        setChannelOffset = function<void (*) (int, double)> ("FakeMTS_setChannelOffset");
        getNumClients = function<int (*)()> ("FakeMTS_getNumClients");
        getLastChannelAsked = function<int (*)()> ("FakeMTS_getLastChannelAsked");
        // Runs before a test sets its own master, steps or offsets, because the state lives in the
        // library and not in this object.
        reset();
    }

    ~FakeMTSESP()
    {
        // Gives up this object's reference only. Managers are locals of the test bodies, so they
        // are gone before the fixture destroys this member.
        if (handle != nullptr)
            dlclose (handle);
    }

    static juce::File getLibraryFile() { return juce::File (CORVANTIDE_FAKE_MTS_LIBRARY); }

    // The caller names the full pointer type, because dlsym returns a plain void pointer. The type
    // must match the exported function exactly, as neither the compiler nor the loader compares
    // them.
    template <typename Function>
    Function function (const char* name) { return reinterpret_cast<Function> (dlsym (handle, name)); }

    void* handle;
    void (*reset)() = nullptr;
    void (*setMaster) (bool) = nullptr;
    void (*setStepsPerOctave) (int) = nullptr;
    void (*setChannelOffset) (int, double) = nullptr;
    int (*getNumClients)() = nullptr;
    int (*getLastChannelAsked)() = nullptr;
};

// The tests declare a recorder after its manager, so it is destroyed first. They call
// removeListener at the end so that the manager does not keep a pointer to a dead listener.
struct ListenerRecorder : TuningManager::Listener
{
    // Counts more than file loads: mode changes and adopted preset states arrive through this call
    // too.
    void tuningLoaded() override { ++loaded; }

    void tuningLoadFailed (const juce::File& file, const juce::String& error) override
    {
        // The two arrays grow together, so errors[i] belongs to failedFiles[i].
        failedFiles.add (file);
        errors.add (error);
    }

    int loaded = 0;
    juce::Array<juce::File> failedFiles;
    juce::StringArray errors;
};

// GoogleTest builds a new fixture for each test, so the files are written again and the library
// controls are reset every time.
class TuningManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, which protects the calls
        // through the function pointers. dlerror supplies the loader's reason.
        ASSERT_NE (fake.handle, nullptr) << dlerror();
        nineteen = writeScale ("nineteen.scl", sampler2::test::equalScaleText (19, "19 tone"));
        seventeen = writeScale ("seventeen.scl", sampler2::test::equalScaleText (17, "17 tone"));
    }

    juce::File writeScale (const juce::String& name, const std::string& text)
    {
        const auto file = home.getFolder().getChildFile (name);
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a file.
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    /** What the page and the audio thread do to load a scale file. */
    static void loadAndAdopt (TuningManager& manager, const juce::File& file)
    {
        // A failed ASSERT leaves only this helper, not the calling test. The steps cannot be
        // swapped: the first queues the file, the tick reads it, and the block makes it active.
        ASSERT_TRUE (manager.loadScaleFile (file));
        manager.timerCallback();
        manager.processAudio();
    }

    velmora::test::ScopedTestHome home;
    FakeMTSESP fake;
    juce::File nineteen, seventeen;
};

//==============================================================================
TEST_F (TuningManagerTest, EveryModeGivesItsOffset)
{
    // Channel 0 gets its own offset of 0.5 so that a lookup there can be told from one in the main
    // table, which has 19 steps to the octave.
    fake.setMaster (true);
    fake.setStepsPerOctave (19);
    fake.setChannelOffset (0, 0.5);

    // Three managers cover the three situations: a scale with a master, a master without a scale,
    // and no library at all.
    TuningManager withScale (FakeMTSESP::getLibraryFile());
    loadAndAdopt (withScale, nineteen);
    TuningManager withoutScale (FakeMTSESP::getLibraryFile());
    TuningManager withoutLibrary (juce::File ("/nonexistent/libMTS.so"));

    // One key of the 19-step scale in semitones, about 0.632.
    const auto step = 12.0 / 19.0;

    // The expected value is what must be added to the note to reach its tuned pitch, in semitones.
    // Note 79 lies 19 keys above 60, which is one octave, so it sounds as 72 and its offset is -7.
    struct Case
    {
        const char* what;
        TuningManager& manager;
        int mode;
        float detune;
        double note;
        int channel;
        double expected;
    };

    // The far notes show where the scale table ends. Note 300 takes the offset of note 255, which
    // is 195 keys above 60: ten periods of 19 and 5 steps. Note -300 takes that of -256, 316 keys
    // below: 17 periods down and 7 steps up. With a master the fixed point is 69 instead of 60, so
    // 88 is the octave above it, and note 500 is read as 127, which is 58 keys up.
    const std::vector<Case> cases {
        { "mode 0: the detune alone",                       withScale,      0, 0.25f, 79.0, 1, 0.25 },
        { "scale: degree 0 stays",                          withScale,      2, 0.0f,  60.0, 1, 0.0 },
        { "scale: one step up",                             withScale,      2, 0.0f,  61.0, 1, step - 1.0 },
        { "scale: a period up is an octave",                withScale,      2, 0.0f,  79.0, 1, 72.0 - 79.0 },
        { "scale: a period down",                           withScale,      2, 0.5f,  41.0, 1, 48.0 - 41.0 + 0.5 },
        { "scale: fractions of a note are dropped",         withScale,      2, 0.0f,  61.75, 1, step - 1.0 },
        { "scale: above the table, the top entry's offset", withScale,      2, 0.0f,  300.0, 1, 60.0 + 10 * 12.0 + 5 * step - 255.0 },
        { "scale: below the table, the bottom entry's",     withScale,      2, 0.0f, -300.0, 1, 60.0 - 17 * 12.0 + 7 * step + 256.0 },
        { "scale: not a number",                            withScale,      2, 0.25f, std::nan (""), 1, 0.25 },
        { "scale mode, nothing loaded: equal temperament",  withoutScale,   2, 0.25f, 61.0, 1, 0.25 },
        { "master: A4 stays",                               withScale,      1, 0.0f,  69.0, 2, 0.0 },
        { "master: 19 keys up is an octave",                withScale,      1, 0.0f,  88.0, 2, 12.0 - 19.0 },
        { "master: 19 keys down, with detune",              withScale,      1, 0.5f,  50.0, 2, 19.0 - 12.0 + 0.5 },
        { "master: MIDI channel 1 reads channel 0's table", withScale,      1, 0.0f,  88.0, 1, 0.5 },
        { "master: unknown channel reads the main table",   withScale,      1, 0.0f,  88.0, 0, 12.0 - 19.0 },
        { "master: notes above 127 are 127",                withScale,      1, 0.0f,  500.0, 2, (127 - 69) * (12.0 / 19.0 - 1.0) },
        { "no library: the detune alone",                   withoutLibrary, 1, 0.25f, 88.0, 1, 0.25 },
        { "unknown mode: nothing, not even the detune",     withScale,      3, 0.25f, 79.0, 1, 0.0 },
        { "negative mode",                                  withScale,     -1, 0.25f, 79.0, 1, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Rows share their managers, so both mode and detune are set each time and nothing carries
        // over from the row before.
        c.manager.setMode (c.mode, juce::dontSendNotification);
        c.manager.setDetune (c.detune);
        EXPECT_NEAR (c.manager.getNoteOffset (c.note, c.channel), c.expected, 1e-6);
    }

    // The same manager and note gave -7 while a master was present. The change must be seen
    // without building a new manager.
    fake.setMaster (false);
    withScale.setMode (TuningManager::mtsESP);
    withScale.setDetune (0.25f);
    EXPECT_FALSE (withScale.hasMTSMaster());
    EXPECT_NEAR (withScale.getNoteOffset (88.0, 2), 0.25, 1e-9) << "without a master, the detune alone";
}

TEST_F (TuningManagerTest, TheClientRegistersForTheManagersLife)
{
    fake.setMaster (true);
    // The fixture has already opened the library, so this shows that opening it does not count as
    // a client; only the managers below do.
    EXPECT_EQ (fake.getNumClients(), 0);

    {
        TuningManager first (FakeMTSESP::getLibraryFile());
        TuningManager second (FakeMTSESP::getLibraryFile());
        EXPECT_EQ (fake.getNumClients(), 2);
        EXPECT_TRUE (first.getMTSClient().isLibraryLoaded());
        EXPECT_TRUE (first.hasMTSMaster());

        first.setMode (TuningManager::mtsESP);
        // The returned offset does not matter here. The call is made so that the library records
        // which channel it was asked for.
        first.getNoteOffset (60.0, 16);
        EXPECT_EQ (fake.getLastChannelAsked(), 15) << "MIDI channels 1-16 are 0-15 to the library";
    }

    EXPECT_EQ (fake.getNumClients(), 0);

    // A library without the client functions (here the C library) counts as no library.
    Dl_info info {};
    // dladdr returns zero on failure and otherwise fills in the path of the library that holds
    // dlopen. That yields a library which really loads but lacks the client functions, without a
    // fixed path.
    ASSERT_NE (dladdr (reinterpret_cast<void*> (&dlopen), &info), 0);
    const MTSESPClient wrongLibrary (juce::File (info.dli_fname));
    EXPECT_FALSE (wrongLibrary.isLibraryLoaded());
    EXPECT_FALSE (wrongLibrary.hasMaster());
    // Zero semitones means the note stays as it is, so callers can add the result without asking
    // first whether a library is there.
    EXPECT_EQ (wrongLibrary.getRetuningInSemitones (88, 0), 0.0);
}

//==============================================================================
TEST_F (TuningManagerTest, AScaleFileIsReadByTheTimerAndAdoptedByTheNextBlock)
{
    TuningManager manager (FakeMTSESP::getLibraryFile());
    ListenerRecorder recorder;
    manager.addListener (&recorder);

    // A folder is refused like a file that does not exist. The tick and block that follow would
    // make a queued request visible.
    EXPECT_FALSE (manager.loadScaleFile (home.getFolder().getChildFile ("missing.scl")));
    EXPECT_FALSE (manager.loadScaleFile (home.getFolder()));
    manager.timerCallback();
    manager.processAudio();
    EXPECT_EQ (manager.getActiveState()->scaleName, "default") << "a file that does not exist is not queued";

    ASSERT_TRUE (manager.loadScaleFile (nineteen));
    // A block alone must not read the file, since disk access belongs to the message thread.
    manager.processAudio();
    EXPECT_EQ (manager.getActiveState()->scaleName, "default") << "not read before the timer";

    manager.timerCallback();
    EXPECT_EQ (manager.getActiveState()->scaleName, "default") << "read, waiting for the audio thread";
    EXPECT_EQ (manager.getMode(), TuningManager::detuneOnly);

    manager.processAudio();
    // The scale takes its name from the file name without the extension, not from the description
    // inside, which is "19 tone". The text is kept exactly as read.
    const auto active = manager.getActiveState();
    EXPECT_EQ (active->scaleName, "nineteen");
    EXPECT_EQ (active->scalaData, nineteen.loadFileAsString().toStdString());
    EXPECT_EQ (active->tuning.getScale().getNumTones(), 19);
    // The mode switches in the same block as the scale, so there is no moment when one is new and
    // the other old.
    EXPECT_EQ (manager.getMode(), TuningManager::scaleFile);
    EXPECT_EQ (recorder.loaded, 0) << "listeners hear of it on the message thread, not from the audio thread";

    // The first tick after the adoption announces it and the second must stay quiet, so a pending
    // notice is used up once.
    manager.timerCallback();
    EXPECT_EQ (recorder.loaded, 1);
    manager.timerCallback();
    EXPECT_EQ (recorder.loaded, 1);

    // The real timer does the reading on its own.
    ASSERT_TRUE (manager.loadScaleFile (seventeen));
    // No audio thread runs here, so the condition itself supplies the blocks while the message
    // loop delivers the timer's ticks.
    EXPECT_TRUE (velmora::test::pumpUntil ([&] { manager.processAudio(); return manager.getActiveState()->scaleName == "seventeen"; }));
    manager.removeListener (&recorder);
}

// The mode tells apart rows that end with the same scale name. "default" with mode 2 means the
// file was adopted and then reset, while "default" with mode 0 means it never became active.
TEST_F (TuningManagerTest, LoadsAndResetsTakeEffectInTheOrderAskedFor)
{
    enum class Step
    {
        chooseNineteen,   // the page picks a file
        chooseSeventeen,
        reset,
        tick,             // the 100 ms timer
        block             // an audio block
    };

    using Steps = std::vector<Step>;

    struct Case
    {
        const char* what;
        Steps steps;
        const char* scaleName;
        int mode;
    };

    // Turns its arguments into a vector of steps, which keeps each table row on one line.
    const auto s = [] (auto... steps) { return Steps { steps... }; };
    using S = Step;

    const std::vector<Case> cases {
        { "reset, then a load, in one block",          s (S::reset, S::chooseNineteen, S::tick, S::block),                     "nineteen",  2 },
        { "reset and load in separate blocks",         s (S::reset, S::block, S::chooseNineteen, S::tick, S::block),           "nineteen",  2 },
        { "load, then a reset, in one block",          s (S::chooseNineteen, S::tick, S::reset, S::block),                     "default",   2 },
        { "a reset keeps the mode",                    s (S::chooseNineteen, S::tick, S::block, S::reset, S::block),           "default",   2 },
        { "a reset drops a file not yet read",         s (S::chooseNineteen, S::reset, S::tick, S::block),                     "default",   0 },
        { "a second file replaces one not yet read",   s (S::chooseNineteen, S::chooseSeventeen, S::tick, S::block),           "seventeen", 2 },
        { "two files read before one block",           s (S::chooseNineteen, S::tick, S::chooseSeventeen, S::tick, S::block),  "seventeen", 2 },
        { "nothing happens without a block",           s (S::chooseNineteen, S::tick, S::tick),                                "default",   0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A new manager starts from the default scale in mode 0. The message loop is not run here,
        // so the ticks listed in the row are the only ones.
        TuningManager manager (FakeMTSESP::getLibraryFile());

        for (auto step : c.steps)
        {
            switch (step)
            {
                case S::chooseNineteen:  manager.loadScaleFile (nineteen); break;
                case S::chooseSeventeen: manager.loadScaleFile (seventeen); break;
                case S::reset:           manager.requestReset(); break;
                case S::tick:            manager.timerCallback(); break;
                case S::block:           manager.processAudio(); break;
            }
        }

        EXPECT_EQ (manager.getActiveState()->scaleName, c.scaleName);
        EXPECT_EQ (manager.getMode(), c.mode);
    }
}

TEST_F (TuningManagerTest, AMalformedFileIsReportedOnceAndChangesNothing)
{
    TuningManager manager (FakeMTSESP::getLibraryFile());
    ListenerRecorder recorder;
    manager.addListener (&recorder);
    loadAndAdopt (manager, nineteen);

    const auto bad = writeScale ("bad.scl", "broken\n 3\n 100.0\n bad\n");
    ASSERT_TRUE (manager.loadScaleFile (bad));

    // If the refused file stayed queued, each of these five rounds would report it again.
    for (int tick = 0; tick < 5; ++tick)
    {
        EXPECT_NO_THROW (manager.timerCallback());
        manager.processAudio();
    }

    ASSERT_EQ (recorder.failedFiles.size(), 1);
    EXPECT_EQ (recorder.failedFiles[0], bad);
    const auto expected = bad.getFullPathName() + ": Scala scale, line 4: \"bad\" is not a pitch (expected cents such as 701.955 or a ratio such as 3/2)";
    EXPECT_EQ (recorder.errors[0], expected);
    EXPECT_EQ (manager.getLastError(), expected);
    // The scale loaded before the bad file remains active along with its mode, so a failed load
    // does not fall back to the default.
    EXPECT_EQ (manager.getActiveState()->scaleName, "nineteen");
    EXPECT_EQ (manager.getMode(), TuningManager::scaleFile);

    // A file that disappears between choosing and reading is reported the same way.
    const auto vanishing = writeScale ("vanishing.scl", sampler2::test::equalScaleText (12, "x"));
    // The existence check passes at this point. The deletion comes before the tick, so the failure
    // has to be noticed while reading.
    ASSERT_TRUE (manager.loadScaleFile (vanishing));
    ASSERT_TRUE (vanishing.deleteFile());
    manager.timerCallback();
    ASSERT_EQ (recorder.errors.size(), 2);
    EXPECT_TRUE (recorder.errors[1].startsWith ("Scale file not found"));

    // So is one longer than any scale a preset keeps: saved, it would come back as no scale.
    const auto huge = writeScale ("huge.scl", sampler2::test::equalScaleText (12, "x")
                                              + std::string (TuningState::maxScalaTextBytes, '!'));
    ASSERT_TRUE (manager.loadScaleFile (huge));
    manager.timerCallback();
    ASSERT_EQ (recorder.errors.size(), 3);
    EXPECT_TRUE (recorder.errors[2].startsWith ("Scale file too large")) << recorder.errors[2];

    // A later successful load clears the error text as well as replacing the scale.
    loadAndAdopt (manager, seventeen);
    EXPECT_TRUE (manager.getLastError().isEmpty());
    EXPECT_EQ (manager.getActiveState()->scaleName, "seventeen");
    manager.removeListener (&recorder);
}

// The first number in a row is the count straight after setMode and the second is the count after
// one tick. A synchronous notice gives 1 and 1, so the tick must not repeat it, while an
// asynchronous one gives 0 and then 1.
TEST_F (TuningManagerTest, ModeChangesAndPresetStatesNotifyOnTheMessageThread)
{
    TuningManager manager (FakeMTSESP::getLibraryFile());
    ListenerRecorder recorder;
    manager.addListener (&recorder);

    struct Case
    {
        juce::NotificationType notification;
        int callsAtOnce;
        int callsAfterTick;
    };

    for (const auto& c : std::vector<Case> { { juce::sendNotificationSync, 1, 1 },
                                             { juce::sendNotification, 1, 1 },
                                             { juce::sendNotificationAsync, 0, 1 },
                                             { juce::dontSendNotification, 0, 0 } })
    {
        // From the second row on the mode is already mtsESP, yet the notices still arrive: setMode
        // announces even when the value does not change.
        recorder.loaded = 0;
        manager.setMode (TuningManager::mtsESP, c.notification);
        EXPECT_EQ (manager.getMode(), TuningManager::mtsESP);
        EXPECT_EQ (recorder.loaded, c.callsAtOnce) << (int) c.notification;
        manager.timerCallback();
        EXPECT_EQ (recorder.loaded, c.callsAfterTick) << (int) c.notification;
    }

    // A preset's tuning, adopted on the audio thread: the mode stays, listeners hear later.
    recorder.loaded = 0;
    const auto preset = std::make_shared<const TuningState> (sampler2::test::equalScaleText (19, "p"), "from a preset");
    EXPECT_TRUE (manager.adoptState (preset));
    // Compares pointers, so the manager must hold the very object it was given. A copy would mean
    // an allocation on the audio thread.
    EXPECT_EQ (manager.getActiveState(), preset);
    EXPECT_EQ (manager.getMode(), TuningManager::mtsESP);
    EXPECT_EQ (recorder.loaded, 0);
    manager.timerCallback();
    EXPECT_EQ (recorder.loaded, 1);
    manager.removeListener (&recorder);
}

//==============================================================================
TEST_F (TuningManagerTest, AudioThreadCallsNeitherAllocateNorReleaseStates)
{
    fake.setMaster (true);
    fake.setStepsPerOctave (19);
    TuningManager manager (FakeMTSESP::getLibraryFile());
    loadAndAdopt (manager, nineteen);
    // Lets the manager finish with the first load, its notice and the default state it replaced,
    // so that nothing from it is left over for the part measured below.
    manager.timerCallback();

    // The temporary shared pointer ends with this statement, so the weak pointer watches the state
    // without keeping it alive.
    const std::weak_ptr<const TuningState> replacedFile = manager.getActiveState();
    auto preset = std::make_shared<const TuningState> (sampler2::test::equalScaleText (17, "p"), "preset");
    const std::weak_ptr<const TuningState> replacedPreset = preset;
    // The reset and the file are both made ready before counting starts. The tick does the reading
    // and parsing, which may allocate, and leaves the result for the next block.
    manager.requestReset();
    ASSERT_TRUE (manager.loadScaleFile (seventeen));
    manager.timerCallback();

    long allocations = 0;
    auto sum = 0.0;

    {
        const velmora::test::ScopedAllocationCounter counter;

        // The preset's state replaces the file's, then the reset and the next file follow.
        manager.adoptState (preset);
        manager.processAudio();

        // Mode 3 is not a known mode and is included so that the fallback path is measured too.
        // Channels run from 1 to 16, so note 15 uses channel 16 and note 16 uses channel 1 again.
        for (int mode = 0; mode < 4; ++mode)
        {
            manager.setMode (mode, juce::dontSendNotification);

            for (int note = 0; note < 128; ++note)
                sum += manager.getNoteOffset (note, 1 + note % 16);
        }

        // The count is copied out while the counter still exists, so the checks below, which may
        // allocate, are not included.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_TRUE (std::isfinite (sum));
    EXPECT_EQ (manager.getActiveState()->scaleName, "seventeen");

    // What the audio thread replaced stays alive until the message thread lets go of it.
    preset.reset();
    EXPECT_FALSE (replacedFile.expired());
    EXPECT_FALSE (replacedPreset.expired());

    // Two states were replaced since the last tick, the file's and the preset's, and this one tick
    // must release both.
    manager.timerCallback();
    EXPECT_TRUE (replacedFile.expired());
    EXPECT_TRUE (replacedPreset.expired());
}

TEST_F (TuningManagerTest, ConcurrentHandOversAndPageReads)
{
    fake.setMaster (true);
    TuningManager manager (FakeMTSESP::getLibraryFile());
    std::atomic<bool> running { true };
    // Counts blocks whose offsets were all finite. The loop below also uses it to see that the
    // audio thread has moved on.
    std::atomic<long> blocks { 0 };

    std::thread audio ([&] {
        while (running.load())
        {
            manager.processAudio();
            auto sum = 0.0;

            for (int note = 0; note < 128; note += 7)
                sum += manager.getNoteOffset (note, 1);

            if (std::isfinite (sum))
                ++blocks;
        }
    });

    const juce::File files[] { nineteen, seventeen };
    juce::StringArray seen;

    for (int i = 0; i < 300; ++i)
    {
        // Two loads are followed by one reset, with the files alternating by i: nineteen,
        // seventeen, reset, seventeen, nineteen, reset.
        if (i % 3 == 2)
            manager.requestReset();
        else
            manager.loadScaleFile (files[i % 2]);

        manager.setMode (i % 3, juce::dontSendNotification);

        // On a loaded machine the audio thread may not have run yet: let it take each request.
        const auto before = blocks.load();

        // Waits for two more blocks, because one may have begun before the request. If the count
        // was 10, block 11 may be too early but block 12 started afterwards. The limit of 1000
        // yields lets the test go on when the thread gets no time.
        for (int wait = 0; wait < 1000 && blocks.load() <= before + 1; ++wait)
            std::this_thread::yield();

        manager.timerCallback();

        // This shared pointer keeps the state alive while it is read, even if the audio thread
        // replaces it meanwhile.
        const auto state = manager.getActiveState();
        seen.addIfNotAlreadyThere (state->scaleName);
        EXPECT_TRUE (std::isfinite (state->tuning.getLogScaledFrequency (300)));

    }

    running = false;
    // The thread uses the manager and the counters by reference, so it has to end before they are
    // destroyed.
    audio.join();
    manager.timerCallback();

    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (seen.size(), 1) << "the page saw states change under it";
}

} // namespace
