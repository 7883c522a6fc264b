/*
 * Runs Resources against real files below a test home and checks what it leaves on disk: the data
 * folders, the shared instance, the error log, the preset library and the settings file. Stored
 * settings are read back through a separate PropertiesFile or a new Resources, so a value held
 * only in memory cannot pass for a saved one. Two Resources objects in one test stand for two
 * processes working on the same files. Objects are often destroyed in mid-test, because the last
 * release adds the time opened and saves once more. The home must exist before the first Resources
 * and outlive the last one.
 */
#include "framework/Resources.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr const char* banner = "======= log started ========";

juce::File getConfigPath()  { return getUserDataFolder().getChildFile ("config"); }
juce::File getErrorLogPath() { return getUserDataFolder().getChildFile ("error-log.txt"); }

// Tells how many Resources objects have started on the current log, as each start writes the
// banner once. A missing log loads as an empty string and gives 0.
int countBanners()
{
    const auto text = getErrorLogPath().loadFileAsString();
    int count = 0;

    for (auto index = text.indexOf (banner); index >= 0; index = text.indexOf (index + 1, banner))
        ++count;

    return count;
}

/** What is on disk, read by a writer of its own. */
juce::String readStored (const juce::String& key, const juce::String& fallback = "<absent>")
{
    // PropertiesFile parses the file as it is constructed, so the value is the one on disk at this
    // moment. Nothing is changed here, so the reader's destructor writes nothing back. The default
    // fallback tells a missing key from a key stored with an empty value.
    juce::PropertiesFile reader (getConfigPath(), juce::PropertiesFile::Options());
    return reader.getValue (key, fallback);
}

// Adds to the settings file instead of replacing it: the writer loads the stored keys first, and
// those not named in values are written back unchanged.
void store (const juce::StringPairArray& values)
{
    juce::PropertiesFile writer (getConfigPath(), juce::PropertiesFile::Options());

    for (const auto& key : values.getAllKeys())
        writer.setValue (key, values[key]);

    writer.save();
}

juce::int64 readTimeOpened()
{
    return readStored ("timeOpened", "0").getLargeIntValue();
}
} // namespace

//==============================================================================
TEST (ResourcesFolders, FollowTheXDGVariablesAndFallBackToHome)
{
    // A null pointer unsets the variable, "" sets it to an empty string, and a leading "~" marks a
    // value passed on as a relative path: "~rel" becomes "rel". Other names are turned into an
    // absolute path below the test home. In the last three rows the expected folders are the
    // defaults below that home.
    const struct { const char* config; const char* data; const char* expectedConfig; const char* expectedData; } cases[] = {
        { "cfg",    "dat",    "cfg",     "dat" },           // absolute, below the test home
        { nullptr,  nullptr,  ".config", ".local/share" },  // unset
        { "",       "",       ".config", ".local/share" },
        { "~rel",   "~rel",   ".config", ".local/share" },  // relative paths are ignored
    };

    for (const auto& c : cases)
    {
        // A new home for each case, so folders made by the case before cannot satisfy the
        // isDirectory checks.
        velmora::test::ScopedTestHome home;
        const auto root = home.getFolder();

        const auto setVariable = [&] (const char* name, const char* value)
        {
            // The final argument 1 makes setenv overwrite a value that is already there. setenv
            // copies its string, so the temporaries behind toRawUTF8 may end with the statement.
            if (value == nullptr)
                unsetenv (name);
            else if (juce::String (value).startsWithChar ('~'))
                setenv (name, juce::String (value).substring (1).toRawUTF8(), 1);
            else
                setenv (name, *value == 0 ? "" : root.getChildFile (value).getFullPathName().toRawUTF8(), 1);
        };

        setVariable ("XDG_CONFIG_HOME", c.config);
        setVariable ("XDG_DATA_HOME", c.data);

        const auto user = getUserDataFolder();
        const auto common = getCommonDataFolder();
        const auto trace = juce::String (c.config == nullptr ? "unset" : c.config).toStdString();

        EXPECT_EQ (user, root.getChildFile (c.expectedConfig).getChildFile ("velmora/corvantide piano tavik")) << trace;
        EXPECT_EQ (common, root.getChildFile (c.expectedData).getChildFile ("velmora/corvantide piano tavik")) << trace;
        // The test makes no folder itself, so the two getters have to create what they return.
        EXPECT_TRUE (user.isDirectory()) << trace;
        EXPECT_TRUE (common.isDirectory()) << trace;
    }
}

//==============================================================================
TEST (ResourcesLifetime, HoldersShareOneObjectAndTheLastReleaseAddsItsTimeOnce)
{
    velmora::test::ScopedTestHome home;

    // Beyond 32 bits: about two months of use.
    constexpr juce::int64 earlier = 5'000'000'000;
    // The argument false keeps keys case-sensitive, as they are in the settings file.
    juce::StringPairArray initial (false);
    initial.set ("timeOpened", juce::String (earlier));
    store (initial);

    // Taken before the object exists, and matched by a second reading after the last release, so
    // the interval encloses the object's whole life and is an upper bound for the time it adds.
    const auto start = juce::Time::currentTimeMillis();
    auto first = Resources::getInstance();
    auto second = Resources::getInstance();

    EXPECT_EQ (first, second);
    EXPECT_EQ (countBanners(), 1);

    juce::Thread::sleep (50);
    first.reset();
    EXPECT_EQ (readTimeOpened(), earlier) << "a holder is left: nothing is added yet";

    second.reset();
    const auto elapsed = juce::Time::currentTimeMillis() - start;
    const auto added = readTimeOpened() - earlier;

    // The 50 ms sleep lies inside the object's life and gives the lower bound. Added twice, a life
    // of 55 ms would count as 110, above an elapsed time of, say, 60.
    EXPECT_GE (added, 50);
    EXPECT_LE (added, elapsed) << "added more than once";

    auto next = Resources::getInstance();
    EXPECT_NE (next.get(), nullptr);
    // The allocator may put the new object at the old address, so comparing pointers would prove
    // nothing. A second banner shows that a constructor ran again.
    EXPECT_EQ (countBanners(), 2) << "a new object after every holder let go";
}

// Hosts build instances on several threads at once, and each instance reaches for the settings
// and the presets folder as it is built. Run under ThreadSanitizer too.
TEST (ResourcesLifetime, FirstUsesOnSeveralThreadsAtOnceShareOneSettingsFile)
{
    velmora::test::ScopedTestHome home;

    // Enough to read that the first uses overlap.
    juce::StringPairArray initial (false);

    for (int i = 0; i < 200; ++i)
        initial.set ("key" + juce::String (i), juce::String (i));

    initial.set ("shared", "1");
    store (initial);

    constexpr size_t users = 4;
    const auto expectedFolder = getUserDataFolder().getChildFile ("Presets");

    // A race shows only now and then, hence the repetition. The holders in seen go at the end of
    // each round, so every round begins with no object alive and tests a first use again.
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));

        // What one thread got. Each thread fills its own element, so the results need no lock.
        // Keeping holder is essential: if a thread let go early, the object could be destroyed and
        // built again for the next thread, and config would point into a dead one.
        struct Seen
        {
            std::shared_ptr<Resources> holder;
            const Resources::ConfigFile* config = nullptr;
            juce::String value;
            juce::File folder;
        };

        // Sized once before the threads start, because they hold references to the elements and a
        // growing vector would move them.
        std::vector<Seen> seen (users);
        std::atomic<size_t> ready { 0 };
        std::vector<std::thread> threads;

        for (auto& s : seen)
            threads.emplace_back ([&ready, &s]
            {
                ++ready;

                // Spins until all four threads have counted themselves in, so that they call
                // getInstance as close together as possible. Starting a thread takes long enough
                // that the first could otherwise be finished before the last begins.
                while (ready.load() < users) {}

                s.holder = Resources::getInstance();
                auto& config = s.holder->getConfigFile();
                s.config = &config;
                s.value = config.getValue ("shared");
                s.folder = s.holder->getPresetsFolder();
            });

        for (auto& t : threads)
            t.join();

        // Read after every join, which makes the threads' writes visible here.
        for (const auto& s : seen)
        {
            EXPECT_EQ (s.holder, seen[0].holder);
            EXPECT_EQ (s.config, seen[0].config) << "more than one settings file was opened";
            EXPECT_EQ (s.value, "1");
            EXPECT_EQ (s.folder, expectedFolder);
        }
    }
}

//==============================================================================
TEST (ResourcesErrorLog, NeverGrowsBeyondItsLimit)
{
    velmora::test::ScopedTestHome home;
    constexpr auto limit = Resources::ErrorLog::maximumSize;

    // The first log has 20,000 lines of 23 bytes, 460,000 in all, and can be cut at a line break.
    // The second offers no line break to cut at, yet has to come down to the limit too.
    const struct { const char* what; juce::String oldLog; } cases[] = {
        { "old log of many lines", juce::String::repeatedString ("an old line of the log\n", 20000) },
        { "old log without line breaks", juce::String::repeatedString ("x", 3 * limit) },
    };

    for (const auto& c : cases)
    {
        getErrorLogPath().replaceWithText (c.oldLog);
        // Built directly instead of through getInstance, so each pass has an object of its own
        // that meets the old log in its constructor. The size is checked before any message is
        // logged.
        Resources resources;
        EXPECT_LE (getErrorLogPath().getSize(), limit) << c.what;
        EXPECT_EQ (countBanners(), 1) << c.what;

        // Measured after every message, so that a log which outgrows the limit and is trimmed
        // again a message later is noticed.
        juce::int64 largest = 0;

        for (int i = 0; i < 3000; ++i)
        {
            resources.errorLog.logMessage ("message " + juce::String (i) + " " + juce::String::repeatedString ("-", 100));
            largest = std::max (largest, getErrorLogPath().getSize());
        }

        // Each of these characters takes two bytes in UTF-8, so this single message is over
        // 400,000 bytes long. A limit counted in characters would see about half of that.
        resources.errorLog.logMessage (juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 200000) + " huge");
        largest = std::max (largest, getErrorLogPath().getSize());
        resources.errorLog.logMessage ("the last one");

        EXPECT_LE (std::max (largest, getErrorLogPath().getSize()), limit) << c.what;
        EXPECT_TRUE (getErrorLogPath().loadFileAsString().trimEnd().endsWith ("the last one")) << c.what;
    }
}

// The trimmed copy is written beside the log: a full disk refuses it just when the log holds the
// errors the user needs.
TEST (ResourcesErrorLog, AFullDiskNeverCostsTheLog)
{
    velmora::test::ScopedTestHome home;
    Resources resources;

    // Stops less than 200 bytes below the limit. A line adds about 70 bytes, so one step cannot
    // jump over that gap, and the 18 characters of the important line still fit without trimming.
    // The message of over 300 characters that follows then goes past the limit.
    for (int i = 0; getErrorLogPath().getSize() < Resources::ErrorLog::maximumSize - 200; ++i)
        resources.errorLog.logMessage ("line " + juce::String (i) + " " + juce::String::repeatedString ("y", 60));

    resources.errorLog.logMessage ("the important line");

    {
        // Past the size, so the log is trimmed before the line is added.
        const velmora::test::ScopedFileSizeLimit disk (4096);
        // The size limit covers this message alone and is lifted with the block, so the checks
        // below work with room on the disk again.
        resources.errorLog.logMessage ("after the disk filled " + juce::String::repeatedString ("z", 300));
    }

    EXPECT_TRUE (getErrorLogPath().loadFileAsString().contains ("the important line")) << "log size " << getErrorLogPath().getSize();

    // Trimming has to work again once there is room: a refused attempt may leave the log too long
    // for a while, but the next message brings it back below the limit.
    resources.errorLog.logMessage ("with room again");
    EXPECT_LE (getErrorLogPath().getSize(), Resources::ErrorLog::maximumSize);
    EXPECT_TRUE (getErrorLogPath().loadFileAsString().trimEnd().endsWith ("with room again"));
}

TEST (ResourcesErrorLog, ALineAWriterDiedInDoesNotSwallowTheNext)
{
    velmora::test::ScopedTestHome home;
    Resources resources;
    resources.errorLog.logMessage ("before");

    // What a writer killed halfway through its line leaves: no line break at the end.
    {
        // FileOutputStream opens an existing file at its end, so the text is appended. The block
        // closes the stream, which puts its buffer on disk before the next message is logged.
        juce::FileOutputStream out (getErrorLogPath());
        ASSERT_TRUE (out.openedOk());
        out.writeText ("a line cut sh", false, false, nullptr);
    }

    resources.errorLog.logMessage ("after");

    juce::StringArray lines;
    lines.addLines (getErrorLogPath().loadFileAsString());
    // Blank lines are dropped so that the last entry is the last line with text, however many line
    // breaks surround it.
    lines.removeEmptyStrings();
    EXPECT_TRUE (lines.contains ("before"));
    EXPECT_TRUE (lines.contains ("a line cut sh"));
    // Appended without a line break first, the message would have become "a line cut shafter" and
    // no line would equal "after".
    EXPECT_EQ (lines[lines.size() - 1], "after");
}

TEST (ResourcesErrorLog, LinesFromSeveralThreadsStayWhole)
{
    velmora::test::ScopedTestHome home;
    Resources resources;
    // The closing "|" marks the end of a message. If another thread writes into the middle of the
    // tail, fewer than 200 unbroken signs stand before the mark and the line no longer ends with
    // tail.
    const juce::String tail (juce::String::repeatedString ("=", 200) + "|");

    std::vector<std::thread> writers;

    for (int t = 0; t < 4; ++t)
        writers.emplace_back ([&resources, &tail, t]
        {
            // Four threads with 400 messages of 210 characters write about 336,000 bytes in all.
            // The loop number t is captured by value because it changes while the threads run;
            // resources and tail outlive the joins and can be shared by reference.
            for (int i = 0; i < 400; ++i)
                resources.errorLog.logMessage ("thread " + juce::String (t) + " " + tail);
        });

    for (auto& writer : writers)
        writer.join();

    EXPECT_LE (getErrorLogPath().getSize(), Resources::ErrorLog::maximumSize);

    juce::StringArray lines;
    lines.addLines (getErrorLogPath().loadFileAsString());

    for (const auto& line : lines)
    {
        // The banner and other lines that do not come from these threads are passed over.
        if (line.startsWith ("thread "))
        {
            EXPECT_TRUE (line.endsWith (tail)) << line;
        }
    }
}

//==============================================================================
struct PresetLibrary : ::testing::Test
{
    // Members are built in this order and destroyed in reverse. The home comes first so that
    // Resources finds its files there, and so that its last save still has a folder to go to.
    velmora::test::ScopedTestHome home;
    Resources resources;
    juce::File presets = resources.getPresetsFolder();

    // Saves through FileBackedPreset, so the file has the format the program writes. The name goes
    // inside the file and is independent of the file name: "Keys/first.vlpreset" holds the preset
    // "b", which shows whether a list is sorted by the one or the other.
    juce::File writePreset (const juce::String& relativePath, const std::string& name)
    {
        Preset preset;
        preset.name = name;
        preset.addParamState ({ "gain", 0.5f, "default", 0.0f, false });

        const auto file = presets.getChildFile (relativePath);
        FileBackedPreset (preset, file).saveTo (file);
        return file;
    }

    // Creates the parent folder first, so it can be called for a category that has no preset yet.
    juce::File writeText (const juce::String& relativePath, const juce::String& text)
    {
        const auto file = presets.getChildFile (relativePath);
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text);
        return file;
    }

    /** Keys: "b", "B", "a" and two broken files; Pads: "z"; Empty: nothing; plus files that
        are not part of the library. */
    void writeLibrary()
    {
        writePreset ("Keys/first.vlpreset", "b");
        writePreset ("Keys/second.vlpreset", "B");
        writePreset ("Keys/third.vlpreset", "a");
        writePreset ("Pads/z.vlpreset", "z");
        presets.getChildFile ("Empty").createDirectory();

        // Two ways to be unreadable: JSON that stops after its first character, and well-formed
        // JSON with a number where the parameter states belong. Both are to be listed as
        // unavailable, under "broken" and "shape".
        writeText ("Keys/broken.vlpreset", "{");
        writeText ("Keys/shape.vlpreset", R"({"name": "shape", "paramStates": 5})");
        // An empty file is expected in no list at all, unlike the two broken ones.
        writeText ("Keys/blank.vlpreset", "");
        // One level too deep, while the next preset is one level too high: only files directly
        // inside a category folder count.
        writePreset ("Keys/Nested/deep.vlpreset", "deep");
        writePreset ("top.vlpreset", "top");
        writeText ("Keys/notes.txt", "not a preset");
    }

    static std::vector<std::string> namesOf (const std::vector<FileBackedPreset>& list)
    {
        std::vector<std::string> names;

        for (const auto& preset : list)
            names.push_back (preset.name);

        return names;
    }
};

TEST_F (PresetLibrary, ScansCategoriesSortsByNameAndListsBrokenFilesAsUnavailable)
{
    writeLibrary();
    resources.reloadPresets (nullptr);

    std::vector<juce::String> categories;

    for (const auto& entry : resources.presetsByCategory)
        categories.push_back (entry.first);

    EXPECT_EQ (categories, (std::vector<juce::String> { "Empty", "Keys", "Pads" }));
    EXPECT_TRUE (resources.presetsByCategory["Empty"].empty());

    // A reference into the map, so it is used only until the next reload, which may rebuild the
    // lists.
    const auto& keys = resources.presetsByCategory["Keys"];
    // Sorting goes by character code, where capitals precede small letters: "B" (66), "a" (97),
    // "b" (98).
    EXPECT_EQ (namesOf (keys), (std::vector<std::string> { "B", "a", "b", "broken", "shape" }));

    for (const auto& preset : keys)
    {
        const bool broken = preset.name == "broken" || preset.name == "shape";
        EXPECT_EQ (preset.available, ! broken) << preset.name;
        EXPECT_EQ (preset.errorString.empty(), ! broken) << preset.name;
        EXPECT_EQ (preset.getFile().getParentDirectory(), presets.getChildFile ("Keys")) << preset.name;
    }

    EXPECT_EQ (keys[3].getFile(), presets.getChildFile ("Keys/broken.vlpreset"));
    // One list across the categories, in the same order and without the unavailable presets. Next
    // and previous step through this list.
    EXPECT_EQ (namesOf (resources.availablePresets), (std::vector<std::string> { "B", "a", "b", "z" }));

    presets.getChildFile ("Keys/second.vlpreset").deleteFile();
    presets.getChildFile ("Pads").deleteRecursively();
    resources.reloadPresets (nullptr);

    // Asked with count, as the index operator would insert an empty "Pads" and so create the entry
    // it looks for.
    EXPECT_EQ (resources.presetsByCategory.count ("Pads"), 0u);
    EXPECT_EQ (namesOf (resources.availablePresets), (std::vector<std::string> { "a", "b" }));
}

TEST_F (PresetLibrary, NextAndPreviousWrapAndSkipUnavailablePresets)
{
    // No preset exists yet, so there is nothing to step to. The result is an empty preset with a
    // default File, not an error.
    EXPECT_EQ (resources.getNextPreset ({}).getFile(), juce::File());
    EXPECT_EQ (resources.getPreviousPreset ({}).name, "");

    writeLibrary();
    resources.reloadPresets (nullptr);

    // The available presets form the ring B, a, b, z. From "b" in third place, next is "z" and
    // previous "a"; from "z", next wraps round to "B". A file that is not in the ring has no place
    // to step from, and both directions give the first preset.
    const struct { const char* current; const char* next; const char* previous; } cases[] = {
        { "Keys/second.vlpreset", "a", "z" },   // "B", the first
        { "Keys/first.vlpreset",  "z", "a" },   // "b", across categories
        { "Pads/z.vlpreset",      "B", "b" },   // the last
        { "Keys/broken.vlpreset", "B", "B" },   // not in the list
        { "Keys/gone.vlpreset",   "B", "B" },
    };

    for (const auto& c : cases)
    {
        const auto current = presets.getChildFile (c.current);
        EXPECT_EQ (resources.getNextPreset (current).name, c.next) << c.current;
        EXPECT_EQ (resources.getPreviousPreset (current).name, c.previous) << c.current;
    }
}

TEST_F (PresetLibrary, FavouritesAreListedOncePerMarkAndStored)
{
    // Built from an empty Preset, so the object does not carry the name "warm". Marks therefore
    // have to go by the file, stored as its path relative to the presets folder.
    const FileBackedPreset warm (Preset(), writePreset ("Keys/warm.vlpreset", "warm"));
    const FileBackedPreset cold (Preset(), writePreset ("Keys/cold.vlpreset", "cold"));

    resources.setFavorite (warm, true);
    // Marking twice adds a second entry. Each unmarking removes one, so warm goes from two entries
    // to one and stays a favourite until it is unmarked again.
    resources.setFavorite (warm, true);
    EXPECT_EQ (resources.getFavorites().getNumChildren(), 2);
    EXPECT_EQ (resources.getFavorites().getChild (0).getProperty ("path").toString(), "Keys/warm.vlpreset");
    EXPECT_TRUE (resources.isFavorite (warm));
    EXPECT_FALSE (resources.isFavorite (cold));

    // Unmarking a preset that has no entry must leave the entries of the others alone.
    resources.setFavorite (cold, false);
    resources.setFavorite (warm, false);
    EXPECT_EQ (resources.getFavorites().getNumChildren(), 1);
    EXPECT_TRUE (resources.isFavorite (warm)) << "one entry is left";

    // Saved at once because the next Resources reads its favourites from disk.
    resources.getConfigFile().save();
    Resources later;
    EXPECT_TRUE (later.isFavorite (warm));
    EXPECT_FALSE (later.isFavorite (cold));

    resources.setFavorite (warm, false);
    EXPECT_FALSE (resources.isFavorite (warm));
}

// The program and a plug-in instance are separate processes, each storing the whole tree.
TEST_F (PresetLibrary, FavouritesMarkedByTheOtherProcessAreKept)
{
    const FileBackedPreset warm (Preset(), writePreset ("Keys/warm.vlpreset", "warm"));
    const FileBackedPreset cold (Preset(), writePreset ("Keys/cold.vlpreset", "cold"));
    Resources host;

    // Both pages listed the presets before either marked one.
    EXPECT_FALSE (resources.isFavorite (warm));
    EXPECT_FALSE (host.isFavorite (cold));

    host.setFavorite (cold, true);
    host.getConfigFile().saveIfNeeded();
    // This object last saw the favourites before the host stored cold. It has to take in the
    // stored tree before adding warm, or its save would put a tree with warm alone over the
    // host's.
    resources.setFavorite (warm, true);
    resources.getConfigFile().saveIfNeeded();
    EXPECT_TRUE (resources.isFavorite (cold)) << "taken in with the edit";

    {
        // Its block ends before the host edits again, so the save in its destructor cannot fall
        // between the steps below.
        Resources later;
        EXPECT_TRUE (later.isFavorite (warm));
        EXPECT_TRUE (later.isFavorite (cold)) << "the other process's favourite was lost";
    }

    // The host never marked warm itself; the entry came from the other object. Removing it works
    // only if the host takes in the stored tree before the edit.
    host.setFavorite (warm, false);
    host.getConfigFile().saveIfNeeded();
    Resources later;
    EXPECT_FALSE (later.isFavorite (warm)) << "unmarked where it was not marked";
    EXPECT_TRUE (later.isFavorite (cold));
}

TEST_F (PresetLibrary, StoredFavouritesAreReadLeniently)
{
    const FileBackedPreset warm (Preset(), writePreset ("Keys/warm.vlpreset", "warm"));

    // A backslash in a path counts as a slash. The element's tag is not looked at: in the third
    // row the path under "other" makes warm a favourite, and both children count as entries. Text
    // that is no valid XML gives an empty tree.
    const struct { const char* stored; bool favourite; int entries; } cases[] = {
        { R"(<favorites><favorite path="Keys/warm.vlpreset"/></favorites>)", true, 1 },
        { R"(<favorites><favorite path="Keys\warm.vlpreset"/></favorites>)", true, 1 },  // written on Windows
        { R"(<favorites><other path="Keys/warm.vlpreset"/><favorite path="x"/></favorites>)", true, 2 },
        { R"(<favorites><favorite path="Keys/cold.vlpreset"/></favorites>)", false, 1 },
        { "<favorites", false, 0 },
    };

    for (const auto& c : cases)
    {
        juce::StringPairArray values (false);
        values.set ("favorites", c.stored);
        store (values);

        // Destroyed at the end of the pass, so its final save is over before the next case is
        // stored.
        Resources fresh;
        EXPECT_EQ (fresh.isFavorite (warm), c.favourite) << c.stored;
        EXPECT_EQ (fresh.getFavorites().getNumChildren(), c.entries) << c.stored;
    }
}

//==============================================================================
/** Two writers of one settings file, as the program and a host running the plug-in are. */
struct ConfigWriters : ::testing::Test
{
    velmora::test::ScopedTestHome home;

    // Runs after home is built and before each test body. "shared" is there to be changed by one
    // writer while the other holds the old value, "doomed" to be removed.
    void SetUp() override
    {
        juce::StringPairArray initial (false);
        initial.set ("shared", "1");
        initial.set ("doomed", "x");
        store (initial);
    }
};

TEST_F (ConfigWriters, SavesKeepWhatTheOtherWriterSaved)
{
    Resources program, host;
    // Both files are opened before either changes, so each object starts with its own copy of
    // "shared" and "doomed".
    auto& a = program.getConfigFile();
    auto& b = host.getConfigFile();

    a.setValue ("fromProgram", "1");
    a.removeValue ("doomed");
    a.save();

    // This copy still has "doomed" and lacks "fromProgram". The save must write only its own
    // change over what is on disk now: writing the whole copy would bring the one back and lose
    // the other.
    b.setValue ("fromHost", "2");
    b.save();

    EXPECT_EQ (readStored ("fromProgram"), "1");
    EXPECT_EQ (readStored ("fromHost"), "2");
    EXPECT_EQ (readStored ("doomed"), "<absent>") << "a removal is a change too";
    // Merging works in both directions: after its save the host also holds in memory what the
    // program stored.
    EXPECT_EQ (b.getValue ("fromProgram"), "1");

    a.setValue ("shared", "3");
    a.save();
    b.setValue ("Shared", "4"); // key names are case-sensitive
    b.save();
    // The host still held "shared" as 1 when it saved "Shared". It did not change that key itself,
    // so the 3 on disk stands.
    EXPECT_EQ (readStored ("shared"), "3") << "the host's older copy must not win";
    EXPECT_EQ (readStored ("Shared"), "4");

    // A save without a change first (callers do that) writes the other writer's keys as well.
    b.setValue ("fromHost", "5");
    b.save();
    program.getConfigFile().save();
    EXPECT_EQ (readStored ("fromHost"), "5");
}

TEST_F (ConfigWriters, DelayedAndFinalSavesMergeToo)
{
    // Held by pointer so that it can be destroyed in mid-test, which is how the program's final
    // save is brought about.
    auto program = std::make_unique<Resources>();
    Resources host;

    program->getConfigFile().setValue ("late", "1");  // saved by the timer
    host.getConfigFile().setValue ("fromHost", "2");
    host.getConfigFile().save();

    // JUCE timers fire from the message loop, so the loop has to run while waiting; a plain sleep
    // would hold up the save it waits for.
    EXPECT_TRUE (velmora::test::pumpUntil ([] { return readStored ("late") == "1"; }, 10000));
    EXPECT_EQ (readStored ("fromHost"), "2");

    // Left unsaved while the host stores a newer "fromHost". The final save in the destructor must
    // therefore merge as well, and not write back the 2 it knew.
    program->getConfigFile().setValue ("atExit", "3");
    host.getConfigFile().setValue ("fromHost", "4");
    host.getConfigFile().save();
    program.reset();

    EXPECT_EQ (readStored ("atExit"), "3");
    EXPECT_EQ (readStored ("fromHost"), "4");
    EXPECT_EQ (readStored ("shared"), "1");
}

// The disk takes the start of the file and refuses the rest. A save that reported success left an
// unreadable file, which the next start set aside, losing every setting.
TEST_F (ConfigWriters, ASaveOnAFullDiskKeepsTheOldFileAndTheChange)
{
    // Longer than the 4,096 bytes allowed below, so the new file can be begun but not finished.
    const auto large = juce::String::repeatedString ("x", 8000);
    const auto refused = getConfigPath().getSiblingFile ("config.refused");

    // One way to trigger a save. It gets the pointer itself, not the object, because the last case
    // destroys the program to make it save.
    struct Case
    {
        const char* what;
        std::function<void (std::unique_ptr<Resources>&)> save;
    };

    const std::vector<Case> cases {
        { "save", [] (std::unique_ptr<Resources>& r) { EXPECT_FALSE (r->getConfigFile().save()); } },
        { "saveIfNeeded", [] (std::unique_ptr<Resources>& r) { EXPECT_FALSE (r->getConfigFile().saveIfNeeded()); } },
        { "through the PropertiesFile", [] (std::unique_ptr<Resources>& r)
            {
                // Callers may know only the base type, and a save through it has to report the
                // refusal in the same way.
                juce::PropertiesFile& base = r->getConfigFile();
                EXPECT_FALSE (base.saveIfNeeded());
            } },
        { "as the program quits", [] (std::unique_ptr<Resources>& r) { r.reset(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto program = std::make_unique<Resources>();
        program->getConfigFile().setValue ("large", large);

        {
            const velmora::test::ScopedFileSizeLimit disk (4096);
            c.save (program);
        }

        EXPECT_EQ (readStored ("shared"), "1") << "the old file is gone";
        // A new start parses the file. Had the refused save left half a file, this start would
        // have moved it to config.refused, so that name is checked afterwards.
        EXPECT_EQ (Resources().getConfigFile().getValue ("shared"), "1");
        EXPECT_FALSE (refused.existsAsFile()) << "set aside as damaged";

        // Empty after the case that quits, where no object is left to try again.
        if (program != nullptr)
        {
            // A refused save must leave the change marked as unsaved; otherwise saveIfNeeded would
            // find nothing to do and "large" would never reach the disk.
            EXPECT_TRUE (program->getConfigFile().saveIfNeeded());
            EXPECT_EQ (readStored ("large"), large) << "the change waited for room";
            // Saved as program is destroyed at the end of the pass. If the value stayed in the
            // file, the next case's setValue would find it there already and change nothing.
            program->getConfigFile().removeValue ("large");
        }
    }
}

TEST_F (ConfigWriters, EachWriterAddsItsOwnTimeOpened)
{
    const auto start = juce::Time::currentTimeMillis();
    auto program = std::make_unique<Resources>();
    auto host = std::make_unique<Resources>();
    host->getConfigFile(); // opened before the program adds its time

    juce::Thread::sleep (30);
    program.reset();
    const auto afterProgram = readTimeOpened();
    juce::Thread::sleep (30);
    host.reset();
    const auto elapsed = juce::Time::currentTimeMillis() - start;

    EXPECT_GE (afterProgram, 30);
    // The host lived through both sleeps, at least 60 ms. With lives of 31 and 62 ms the file ends
    // at 93. If the host added its time to the 0 it read when it opened the file, the file would
    // hold 62, a gain of only 31.
    EXPECT_GE (readTimeOpened() - afterProgram, 60) << "the host's time is added to the program's";
    // Neither object lived longer than elapsed, so the sum of both is at most twice that.
    EXPECT_LE (readTimeOpened(), 2 * elapsed);
}

/** A save the system refused, and the reason it gives. */
struct RefusedSave
{
    // Chooses in the test body how the save is refused, and serves as the test's suffix, where
    // GoogleTest allows only letters, digits and underscores.
    const char* name;
    int error;
    bool needsPermissions = false;

    // GoogleTest finds this by argument-dependent lookup and prints the name in its messages
    // instead of the raw bytes of the struct.
    friend void PrintTo (const RefusedSave& save, std::ostream* out) { *out << save.name; }
};

// Uses WithParamInterface because ConfigWriters already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
struct ConfigSaveRefused : ConfigWriters, ::testing::WithParamInterface<RefusedSave> {};

// Every failed save was logged as a full disk, also when the folder was read-only: the user
// looked for room instead of mending the permission.
TEST_P (ConfigSaveRefused, TheLogSaysWhyTheSettingsWereNotSaved)
{
    const auto& c = GetParam();

    if (c.needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder whatever its permissions";

    const auto folder = getUserDataFolder().getFullPathName();
    // Started while the folder is still writable, so the log file already exists. A folder without
    // write permission refuses new files, but an existing one can still be appended to, and so the
    // reason can be logged.
    Resources program;
    auto& config = program.getConfigFile();
    config.setValue ("large", juce::String::repeatedString ("x", 8000));

    {
        // Optional so that one branch can set the limit and have it last beyond the if, up to the
        // end of the block with the save.
        std::optional<velmora::test::ScopedFileSizeLimit> disk;

        if (juce::String (c.name) == "fullDisk")
            disk.emplace (4096);
        else
            ASSERT_EQ (::chmod (folder.toRawUTF8(), 0555), 0);

        EXPECT_FALSE (config.save());
    }

    // Given back before the program's final save. The call changes nothing in the full-disk case.
    ASSERT_EQ (::chmod (folder.toRawUTF8(), 0755), 0);

    juce::StringArray lines;
    lines.addLines (getErrorLogPath().loadFileAsString());
    // Compared as a whole line: the log must give the full path and the system's own text for the
    // error code of this case.
    const auto expected = "the settings could not be saved to " + getConfigPath().getFullPathName() + ": " + juce::String (std::strerror (c.error));
    EXPECT_TRUE (lines.contains (expected)) << "wanted: " << expected << "\nlog: " << lines.joinIntoString ("\n");
}

INSTANTIATE_TEST_SUITE_P (EachReason, ConfigSaveRefused,
                          ::testing::Values (RefusedSave { "fullDisk",       EFBIG },   // what the stand-in for a full disk gives
                                             RefusedSave { "readOnlyFolder", EACCES, true }),
                          [] (const auto& reason) { return std::string (reason.param.name); });

//==============================================================================
struct HostileConfig : ::testing::Test
{
    velmora::test::ScopedTestHome home;

    static juce::String readLog()   { return getErrorLogPath().loadFileAsString(); }

    // Puts the given elements into the frame of a JUCE settings file. The text goes in as it is,
    // so values must already be escaped, and a case may pass broken XML on purpose.
    static std::string configText (const std::string& values)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>" + values + "</PROPERTIES>\n";
    }

    // Writes the bytes unchanged, which text functions might not do with malformed input. A failed
    // ASSERT leaves only this function: the test is marked as failed, but its body goes on.
    static void writeConfig (const std::string& text)
    {
        ASSERT_TRUE (getConfigPath().getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (getConfigPath().replaceWithData (text.data(), text.size()));
    }
};

TEST_F (HostileConfig, AFileJUCECouldNotReadSafelyIsSetAside)
{
    // None of the 100,000 elements is closed, yet the expected reason is the depth, not the
    // missing end: reading has to stop at the limit instead of going through the whole text.
    const auto deep = configText ("<VALUE name=\"deep\">" + juce::String::repeatedString ("<a>", 100000).toStdString());
    const auto good = configText ("<VALUE name=\"kept\" val=\"1\"/>");
    const std::string binary ("PROP\xff\xff\xff\x7f", 8);

    struct Case { const char* what; std::string text; const char* reasonPart; };

    // The second text has 16 * 1024 * 1024 = 16,777,216 spaces, exactly the limit, and the frame
    // around them takes it over. The third stops halfway through a good file.
    const std::vector<Case> cases {
        { "100,000 levels deep",     deep,                                                             "elements nest deeper than 64" },
        { "larger than the limit",   configText (std::string (16 * 1024 * 1024, ' ')),                 "larger than 16777216 bytes" },
        { "truncated",               good.substr (0, good.size() / 2),                                  "the text ends inside" },
        { "an external entity",      "<!DOCTYPE PROPERTIES SYSTEM \"/dev/zero\">" + configText (""),   "<!DOCTYPE" },
        { "the binary form",         binary,                                                           "malformed UTF-8" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeConfig (c.text);

        {
            Resources resources;
            auto& config = resources.getConfigFile();
            EXPECT_TRUE (config.getAllProperties().getAllKeys().isEmpty());
            config.setValue ("fresh", "1");
            config.save();
        }

        const auto refused = getConfigPath().getSiblingFile ("config.refused");
        // The size shows that the whole file was kept, and that it took the place of the one set
        // aside by the case before.
        EXPECT_EQ (refused.getSize(), static_cast<juce::int64> (c.text.size())) << "kept for the user to look at";
        EXPECT_EQ (readStored ("fresh"), "1");
        EXPECT_TRUE (readLog().contains ("settings file set aside as config.refused")) << readLog();
        // All cases share one home, so the log may still hold earlier lines. The reason differs
        // from case to case and ties the entry to this one.
        EXPECT_TRUE (readLog().contains (c.reasonPart)) << readLog();
    }
}

TEST_F (HostileConfig, ValuesThatWouldNestTooDeepAreDroppedBeforeASave)
{
    // Safe as an attribute on disk, but a save parses every value that looks like XML.
    const auto escapedDeep = juce::String::repeatedString ("&lt;a&gt;", 1000).toStdString();
    // "kept" begins like a tag but is no XML, and has to survive. The other two become 1,000
    // nested elements once unescaped; they must be gone after loading, and the favourites are then
    // empty.
    writeConfig (configText ("<VALUE name=\"kept\" val=\"&lt;3 love\"/><VALUE name=\"deep\" val=\"" + escapedDeep + "\"/>"
                             "<VALUE name=\"favorites\" val=\"" + escapedDeep + "\"/>"));

    {
        Resources resources;
        auto& config = resources.getConfigFile();
        EXPECT_EQ (config.getValue ("kept"), "<3 love");
        EXPECT_FALSE (config.containsKey ("deep"));
        EXPECT_EQ (resources.getFavorites().getNumChildren(), 0);

        // The same rule holds for a value set while running: it is dropped at once, so it cannot
        // spoil the later save of "other".
        config.setValue ("fromPage", juce::String::repeatedString ("<a>", 100000));
        EXPECT_FALSE (config.containsKey ("fromPage"));
        config.setValue ("other", "2");
        EXPECT_TRUE (config.save());
    }

    EXPECT_EQ (readStored ("kept"), "<3 love");
    EXPECT_EQ (readStored ("other"), "2");
    EXPECT_EQ (readStored ("deep"), "<absent>");
    EXPECT_TRUE (readLog().contains ("settings value \"fromPage\" dropped")) << readLog();
}

//==============================================================================
/** What the settings file is when the program starts, and what must become of it. */
struct SettingsAtStart
{
    // With read, the stored values are used. With setAside, the file moves to config.refused and a
    // new one is saved in its place. With leftAsItIs, the program runs on defaults, its saves fail
    // and the file stays untouched.
    enum Outcome { read, setAside, leftAsItIs };

    // Also selects how the test body prepares the file, so a new kind needs a branch there unless
    // an intact file will do.
    const char* name;
    Outcome outcome;
    const char* logPart;
    bool needsPermissions = false;

    friend void PrintTo (const SettingsAtStart& settings, std::ostream* out) { *out << settings.name; }
};

struct ConfigFileAtStart : HostileConfig, ::testing::WithParamInterface<SettingsAtStart>
{
    const std::string good = configText ("<VALUE name=\"kept\" val=\"1\"/>");

    // Tells whether a path still names the same file: a save that writes a new file and renames it
    // over the old one gives another inode, even with equal contents. stat needs no read
    // permission on the file itself, so this works at mode 0. Returns 0 if it fails.
    static ino_t getInode (const juce::File& file)
    {
        struct stat info {};
        return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
    }

    static int countOccurrences (const juce::String& text, const juce::String& part)
    {
        int count = 0;

        for (auto index = text.indexOf (part); index >= 0; index = text.indexOf (index + 1, part))
            ++count;

        return count;
    }
};

// A file the system would not let be read may hold every setting the user made (favourites,
// the mappings folder, recent pianos): setting it aside lost them all for good. A file whose
// contents are refused is still set aside.
TEST_P (ConfigFileAtStart, OnlyRefusedContentsAreSetAsideAndAnUnreadableFileIsLeftAsItIs)
{
    const auto& c = GetParam();

    if (c.needsPermissions && ::geteuid() == 0)
        GTEST_SKIP() << "root reads any file whatever its permissions";

    const auto config = getConfigPath();
    const auto refused = config.getSiblingFile ("config.refused");
    // Used when the settings path is itself a folder. This file inside shows afterwards whether
    // the folder was emptied or replaced.
    const auto inFolder = config.getChildFile ("settings");
    const juce::String name (c.name);

    if (name == "aFolderInItsPlace")
    {
        ASSERT_TRUE (inFolder.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (inFolder.replaceWithData (good.data(), good.size()));
    }
    else
    {
        writeConfig (name == "notWhole" ? good.substr (0, good.size() / 2) : good);
    }

    if (name == "permissionRemoved")
    {
        ASSERT_EQ (::chmod (config.getFullPathName().toRawUTF8(), 0), 0);
    }

    // Taken after the file is prepared and before Resources first sees it.
    const auto inode = getInode (config);

    {
        Resources resources;
        auto& settings = resources.getConfigFile();
        EXPECT_EQ (settings.getValue ("kept", "default"), c.outcome == SettingsAtStart::read ? "1" : "default");

        settings.setValue ("fresh", "1");
        // A file set aside leaves its place free, so saving works there as well; it must fail only
        // where the old file stays.
        EXPECT_EQ (settings.save(), c.outcome != SettingsAtStart::leftAsItIs);
        EXPECT_EQ (resources.getConfigFile().getValue ("fresh"), "1") << "this run's change is kept in memory";
    } // and saved again as the program quits

    EXPECT_TRUE (readLog().contains (c.logPart)) << readLog();
    // Asks for exists, not existsAsFile, so that a folder moved to that name would be noticed too.
    EXPECT_EQ (refused.exists(), c.outcome == SettingsAtStart::setAside);

    if (c.outcome != SettingsAtStart::leftAsItIs)
    {
        EXPECT_EQ (readStored ("fresh"), "1");
        return;
    }

    // The file was tried at the start, at the explicit save and at the save on quitting, and all
    // of this may give only one line.
    EXPECT_EQ (countOccurrences (readLog(), "cannot be read"), 1) << "logged once, not at every save: " << readLog();
    EXPECT_EQ (getInode (config), inode) << "replaced";

    if (name == "aFolderInItsPlace")
    {
        EXPECT_EQ (inFolder.loadFileAsString(), juce::String (good));
        return;
    }

    // Once the permission is given back, every setting is there again.
    ASSERT_EQ (::chmod (config.getFullPathName().toRawUTF8(), 0644), 0);
    EXPECT_EQ (config.loadFileAsString(), juce::String (good));

    Resources later;
    EXPECT_EQ (later.getConfigFile().getValue ("kept"), "1");
    // The change of the earlier run lived in memory only and must not have reached the file.
    EXPECT_FALSE (later.getConfigFile().containsKey ("fresh"));
}

// The log parts contain the system's texts for the errors. "fine" has nothing to report, so it
// looks for a part of the banner.
INSTANTIATE_TEST_SUITE_P (EachKindOfFile, ConfigFileAtStart,
                          ::testing::Values (SettingsAtStart { "fine",              SettingsAtStart::read,       "log started" },
                                             SettingsAtStart { "notWhole",          SettingsAtStart::setAside,   "settings file set aside as config.refused: the text ends inside" },
                                             SettingsAtStart { "aFolderInItsPlace", SettingsAtStart::leftAsItIs, "cannot be read: Is a directory; running with default settings, the file is left as it is" },
                                             SettingsAtStart { "permissionRemoved", SettingsAtStart::leftAsItIs, "cannot be read: Permission denied; running with default settings", true }),
                          [] (const auto& kind) { return std::string (kind.param.name); });

// The program and the plug-in re-read the file before each save: one that cannot be read then
// is no more known than at the start, and must not be replaced by this run's copy.
TEST_F (HostileConfig, AFileThatCannotBeReadAtASaveIsNotSavedOver)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads any file whatever its permissions";

    writeConfig (configText ("<VALUE name=\"kept\" val=\"1\"/>"));
    const auto path = getConfigPath().getFullPathName();

    // Opened while the file can be read, so this object has a good copy in memory, unlike an
    // unreadable file at the start.
    Resources resources;
    auto& config = resources.getConfigFile();
    ASSERT_EQ (config.getValue ("kept"), "1");

    // Mode 0 stops reading, but the folder stays writable, so replacing the file by a rename would
    // still succeed. The failed reading has to be what stops the save.
    ASSERT_EQ (::chmod (path.toRawUTF8(), 0), 0);
    config.setValue ("fresh", "1");
    EXPECT_FALSE (config.save());
    EXPECT_TRUE (readLog().contains ("cannot be read (Permission denied), so it is left as it is")) << readLog();

    ASSERT_EQ (::chmod (path.toRawUTF8(), 0644), 0);
    // The refused save kept "fresh" as an open change. With the file readable again, it is merged
    // with the stored "kept", and both end up on disk.
    EXPECT_TRUE (config.save()) << "the change waited";
    EXPECT_EQ (readStored ("kept"), "1");
    EXPECT_EQ (readStored ("fresh"), "1");
}
