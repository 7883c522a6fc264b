/*
 * Tests the library of mapping files against real folders: what a scan lists, in which order, what
 * it reports to listeners, and how it copes with links, broken files and folders that come and go.
 * makeManager builds a manager, attaches the recording listener and waits until the first scan is
 * over. Tests then change the disk and either call rescan(), whose results can be checked as soon
 * as it returns, or leave the change to the watcher and wait with pumpUntil. Events come from the
 * scan thread, so the listener keeps them behind a lock.
 */
#include "instrument/MappingFileManager.h"

#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
using velmora::test::pumpUntil;

/** What the library told its listener, in order, as "changed", "updated <name>" and
    "removed <name>"; calls arrive on the scan thread. */
class RecordingListener : public MappingFileManager::Listener
{
public:
    void mappingsChanged() override                              { add ("changed"); }
    void mappingChanged (sampler2::FileBackedMapping m) override  { add ("updated " + m.file.getFileName()); }
    void mappingRemoved (const juce::File& file) override         { add ("removed " + file.getFileName()); }

    // Returns a copy made under the lock, so a test can compare it while the scan thread goes on
    // adding events.
    juce::StringArray get() const
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        return events;
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        events.clear();
    }

private:
    void add (const juce::String& event)
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        events.add (event);
    }

    // Mutable so that the const get() can lock it.
    mutable std::mutex eventLock;
    juce::StringArray events;
};

// Keeps the order of the library, so comparing the result checks the order as well as the content.
juce::StringArray fileNames (const std::vector<sampler2::FileBackedMapping>& library)
{
    juce::StringArray names;

    for (const auto& mapping : library)
        names.add (mapping.file.getFileNameWithoutExtension());

    return names;
}

// The name is that of the file, while mappingName is written inside it; the manager's list of
// allowed names is matched against the second.
juce::File writeMapping (const juce::File& folder, const juce::String& name, const juce::String& mappingName = "piano")
{
    const auto file = velmora::test::writeSineMapping (folder, name, { 60 }, mappingName, 0.05);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the test goes on.
    EXPECT_TRUE (file.existsAsFile());
    return file;
}

void makeLink (const juce::File& target, const juce::File& link)
{
    // A failure here leaves only this helper; the calling test is marked as failed but continues.
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
}

//==============================================================================
class MappingFileManagerTest : public ::testing::Test
{
protected:
    std::unique_ptr<MappingFileManager> makeManager (juce::StringArray allowed = { "piano" })
    {
        auto manager = std::make_unique<MappingFileManager> (std::move (allowed));
        // The manager begins scanning when it is made, so the first scan may or may not reach the
        // listener. Tests that compare events therefore clear the listener after this function
        // returns.
        manager->addListener (&listener);
        // Waits for both conditions, so that no scan is still running when the test starts to
        // change files.
        EXPECT_TRUE (pumpUntil ([&] { return manager->hasScanned() && ! manager->isScanning(); }, 5000));
        return manager;
    }

    bool waitForEvents (int count)
    {
        // Accepts more events than asked for, so a surplus does not end in a timeout but shows up
        // when the caller compares the whole list.
        return pumpUntil ([&] { return listener.get().size() >= count; }, 5000);
    }

    velmora::test::ScopedTestHome home;
    juce::File folder = velmora::test::getDefaultMappingsFolder();
    // The managers are locals of the tests, so they are gone before the listener they report to.
    RecordingListener listener;
};

//==============================================================================
TEST_F (MappingFileManagerTest, FirstScanSortsByNameAndLaterFilesComeAfter)
{
    writeMapping (folder, "b");
    // Shows that the sort goes by file name and not by path: "deeper/a.sm2" would come after
    // "b.sm2" by path, yet "a" is listed first.
    writeMapping (folder.getChildFile ("deeper"), "a");
    writeMapping (folder, "Capital", "Piano");    // not the allowed name: not listed

    auto manager = makeManager();
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "a", "b" }));
    EXPECT_EQ (manager->getMappingsPath(), folder);

    // Would sort before "a", but is added at the end, because files found after the first scan do
    // not move the entries already there. No rescan is called, so the watcher has to find it.
    writeMapping (folder, "0");
    ASSERT_TRUE (pumpUntil ([&] { return manager->getLibrary().size() == 3; }, 5000)) << "the watcher saw no change";
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "a", "b", "0" }));
}

TEST_F (MappingFileManagerTest, AnEmptyNameListAllowsEveryMapping)
{
    writeMapping (folder, "x", "anything");
    auto manager = makeManager ({});
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "x" }));
}

TEST_F (MappingFileManagerTest, DeletedChangedAndBrokenFilesAreReported)
{
    const auto a = writeMapping (folder, "a");
    const auto b = writeMapping (folder, "b");
    const auto c = writeMapping (folder, "c");
    auto manager = makeManager();
    listener.clear();

    ASSERT_TRUE (a.deleteFile());
    manager->rescan();
    // rescan() returns when its events are out, so no wait is needed. The change of the library is
    // told first, then the file it concerns.
    EXPECT_EQ (listener.get(), juce::StringArray ({ "changed", "removed a.sm2" }));

    // Edited in place: the entry keeps its place and carries the new content.
    listener.clear();
    velmora::test::writeSineMapping (folder, "b", { 60, 72 }, "piano", 0.05);
    // The rewrite may follow the first write within moments, so the stamp is moved ahead to make
    // the change plain.
    b.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));
    manager->rescan();
    EXPECT_EQ (listener.get(), juce::StringArray ({ "changed", "updated b.sm2" }));
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "b", "c" }));
    // The first version had one note and the new one has two, so 2 proves that the entry was read
    // again.
    EXPECT_EQ (manager->getLibrary().front().getState().getLayer (0).getNoteGroup (0).getNumSoundPoints(), 2);

    // Cut short or broken in place (a read while an editor rewrites it): it leaves the library,
    // but is reported removed only once it is gone, and as changed when it reads again.
    struct Step { const char* what; juce::StringArray events; juce::StringArray library; };
    // Each step holds an action on c, the events expected and the library left behind. The second
    // cut reports nothing because c is already out of the library. The final deletion still
    // reports c as removed, although the cut before it had taken it off the list, since that is
    // the first time the file itself is gone.
    const std::vector<Step> steps {
        { "cut",     { "changed" },                  { "b" } },
        { "cut",     {},                             { "b" } },
        { "whole",   { "changed", "updated c.sm2" }, { "b", "c" } },
        { "cut",     { "changed" },                  { "b" } },
        { "deleted", { "changed", "removed c.sm2" }, { "b" } },
    };
    auto stamp = juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10);

    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (step.what) + " -> " + step.events.joinIntoString (", "));
        const juce::String what (step.what);
        listener.clear();

        if (what == "cut")
            ASSERT_TRUE (c.replaceWithText ("{\"layers\": ["));
        else if (what == "whole")
            velmora::test::writeSineMapping (folder, "c", { 60 }, "piano", 0.05);
        else
            ASSERT_TRUE (c.deleteFile());

        // Every step gets its own stamp, 15, 20, 25 seconds ahead and so on, so two cuts with the
        // same text still differ in time.
        stamp = stamp + juce::RelativeTime::seconds (5);
        // After the "deleted" step there is no file to stamp, and the result is ignored.
        c.setLastModificationTime (stamp);
        manager->rescan();
        EXPECT_EQ (listener.get(), step.events);
        EXPECT_EQ (fileNames (manager->getLibrary()), step.library);
    }
}

TEST_F (MappingFileManagerTest, TheWatcherReportsADeletedFile)
{
    const auto a = writeMapping (folder, "a");
    auto manager = makeManager();
    listener.clear();

    ASSERT_TRUE (a.deleteFile());
    // Nothing calls rescan here. Both events must be in before the comparison, as the scan thread
    // adds them one after the other.
    ASSERT_TRUE (waitForEvents (2));
    EXPECT_EQ (listener.get(), juce::StringArray ({ "changed", "removed a.sm2" }));
    EXPECT_TRUE (manager->getLibrary().empty());
}

TEST_F (MappingFileManagerTest, LinksAreFollowedOnlyInsideTheFolderAndOnlyOnce)
{
    const auto outside = home.getFolder().getChildFile ("elsewhere");
    writeMapping (outside, "outside");
    writeMapping (folder.getChildFile ("real"), "inside");

    makeLink (outside, folder.getChildFile ("link-out"));                                  // leads out: skipped
    makeLink (outside.getChildFile ("outside.sm2"), folder.getChildFile ("file-out.sm2"));  // a file out: skipped
    makeLink (folder.getChildFile ("real"), folder.getChildFile ("alias"));                // the same folder again
    // Following this link leads to the folder, then to "real" and to the link again, so a scan
    // that did not remember the folders it had visited would not end.
    makeLink (folder, folder.getChildFile ("real").getChildFile ("loop"));                 // a cycle

    auto manager = makeManager();
    // "inside.sm2" can be reached through "real", "alias" and "loop", but is listed once.
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "inside" }));
}

TEST_F (MappingFileManagerTest, GetMappingReadsAnyFileAndAScanDoesNotDropIt)
{
    const auto outside = writeMapping (home.getFolder().getChildFile ("chosen"), "mine", "not piano");
    // The mapping above was written elsewhere, so this folder has to be made before a file can be
    // put in it.
    folder.createDirectory();
    const auto notAMapping = folder.getChildFile ("junk.sm2");
    ASSERT_TRUE (notAMapping.replaceWithText ("not json"));
    auto manager = makeManager();
    listener.clear();

    // An unreadable file and a missing one both give an empty optional instead of an exception.
    EXPECT_FALSE (manager->getMapping (notAMapping).has_value());
    EXPECT_FALSE (manager->getMapping (home.getFolder().getChildFile ("missing.sm2")).has_value());

    const auto mapping = manager->getMapping (outside);
    ASSERT_TRUE (mapping.has_value());
    // The allowed names limit what the library lists, not what getMapping reads: this name is not
    // on the list.
    EXPECT_EQ (mapping->getState().getName(), "not piano");

    // A mapping from a chooser or a preset is not the library's: no scan lists or removes it.
    writeMapping (folder, "new");
    manager->rescan();
    // Just the one event for the new file: the outside mapping is missing from the scanned folder
    // but is not reported as removed.
    EXPECT_EQ (listener.get(), juce::StringArray ({ "changed" }));
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "new" }));
    EXPECT_TRUE (manager->getMapping (outside).has_value());
}

//==============================================================================
TEST_F (MappingFileManagerTest, ACustomFolderReplacesTheDefault)
{
    writeMapping (folder, "default");
    const auto custom = home.getFolder().getChildFile ("custom");
    writeMapping (custom, "custom");

    {
        // The inner block destroys this manager, so the one made after it has to find the folder
        // from what was saved.
        auto manager = makeManager();
        EXPECT_FALSE (manager->setMappingsPath (custom.getChildFile ("custom.sm2")));   // folders only
        EXPECT_FALSE (manager->setMappingsPath (home.getFolder().getChildFile ("nowhere")));

        ASSERT_TRUE (manager->setMappingsPath (custom));
        // setMappingsPath returns before the new folder is listed, so the library is awaited.
        // "default" has to leave as "custom" comes in.
        ASSERT_TRUE (pumpUntil ([&] { return fileNames (manager->getLibrary()) == juce::StringArray ({ "custom" }); }, 5000));
    }

    // Remembered for the next start.
    auto manager = makeManager();
    EXPECT_EQ (manager->getMappingsPath(), custom);
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "custom" }));
}

TEST_F (MappingFileManagerTest, AMissingCustomFolderKeepsTheLibrary)
{
    const auto custom = home.getFolder().getChildFile ("custom");
    writeMapping (custom, "custom");
    auto manager = makeManager();
    ASSERT_TRUE (manager->setMappingsPath (custom));
    // The default folder is empty here, so a size of 1 can only come from the custom folder.
    // Waiting for the scan to end as well keeps a late one from mixing with the deletion.
    ASSERT_TRUE (pumpUntil ([&] { return manager->getLibrary().size() == 1 && ! manager->isScanning(); }, 5000));

    ASSERT_TRUE (custom.deleteRecursively());
    manager->rescan();
    EXPECT_TRUE (manager->hasScanned());
    // A missing folder does not mean that its files were deleted, so the entries stay, unlike
    // those of single files deleted from a folder that is still there.
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "custom" }));
}

TEST_F (MappingFileManagerTest, AFolderThatGoesOrIsMissingIsScannedOnceItIsThere)
{
    using Step = std::function<void (const juce::File& mappings, const juce::File& home)>;
    // For the folder that is missing from the start: there is nothing to take away, and writing
    // the mapping creates the folder.
    const Step nothing = [] (const juce::File&, const juce::File&) {};

    struct Case
    {
        const char* what;
        bool customFolder;
        Step takeAway, bringBack;
    };

    const std::vector<Case> cases {
        { "deleted and made again", false,
          [] (const juce::File& mappings, const juce::File&) { ASSERT_TRUE (mappings.deleteRecursively()); },
          [] (const juce::File& mappings, const juce::File&) { ASSERT_TRUE (mappings.createDirectory()); } },
        { "renamed away and made again", false,
          [] (const juce::File& mappings, const juce::File& h) { ASSERT_TRUE (mappings.moveFileTo (h.getChildFile ("old samples"))); },
          [] (const juce::File& mappings, const juce::File&) { ASSERT_TRUE (mappings.createDirectory()); } },
        { "replaced by a link to another folder", false,
          [] (const juce::File& mappings, const juce::File&) { ASSERT_TRUE (mappings.deleteRecursively()); },
          [] (const juce::File& mappings, const juce::File& h)
          {
              ASSERT_TRUE (h.getChildFile ("other").createDirectory());
              // The mappings folder itself may be a link, unlike links inside it that lead out.
              // "b" is then written through it into "other".
              makeLink (h.getChildFile ("other"), mappings);
          } },
        { "a custom folder on a drive mounted later", true, nothing, nothing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case gets a home of its own. It must exist before the default folder is looked up,
        // which is why the fixture's folder is not used here.
        velmora::test::ScopedTestHome caseHome;
        const auto custom = caseHome.getFolder().getChildFile ("drive/pianos");
        const auto mappings = c.customFolder ? custom : velmora::test::getDefaultMappingsFolder();
        auto resources = Resources::getInstance();

        if (c.customFolder)
        {
            // Written straight to the configuration, because setMappingsPath refuses a folder that
            // does not exist yet.
            resources->getConfigFile().setValue ("customSamplePath", custom.getFullPathName());
            resources->getConfigFile().saveIfNeeded();
        }
        else
        {
            // Gives the library an entry that has to be gone at the end, which shows that the
            // folder was read afresh and not just added to.
            writeMapping (mappings, "a");
        }

        auto manager = makeManager();
        ASSERT_EQ (manager->getMappingsPath(), mappings);
        ASSERT_EQ (manager->getLibrary().size(), c.customFolder ? 0u : 1u);

        // Time for the watcher to see the folder go and for the scan that follows; no scan may
        // be still to come that would find the new mapping without the folder being watched.
        c.takeAway (mappings, caseHome.getFolder());
        velmora::test::pumpMessages (300);
        ASSERT_TRUE (pumpUntil ([&] { return ! manager->isScanning(); }, 5000));

        c.bringBack (mappings, caseHome.getFolder());
        // Also makes the folder, with its parent, in the case of the drive, where bringBack does
        // nothing.
        writeMapping (mappings, "b");

        // No rescan is called, so the watcher must have noticed that the folder is back. Exactly
        // "b" is expected: "a" must not survive from the old folder.
        EXPECT_TRUE (pumpUntil ([&] { return fileNames (manager->getLibrary()) == juce::StringArray ({ "b" })
                                             && ! manager->isScanning(); }, 10000))
            << fileNames (manager->getLibrary()).joinIntoString (", ");
    }
}

TEST_F (MappingFileManagerTest, AFileNameThatIsNotUTF8IsLeftOutAndNamedInTheLog)
{
    const auto plain = writeMapping (folder, "plain");
    // 0xfc is "ü" in Latin-1 but not valid in UTF-8. The path is kept as a std::string so that the
    // byte reaches the file system unchanged.
    const auto latin1 = folder.getFullPathName().toStdString() + "/Fl\xfc" "gel.sm2";
    ASSERT_TRUE (plain.copyFileTo (folder.getChildFile ("copy.sm2")));
    // The copy is first made under a plain name and then renamed with the system call, which takes
    // the raw bytes.
    ASSERT_EQ (::rename (folder.getChildFile ("copy.sm2").getFullPathName().toRawUTF8(), latin1.c_str()), 0);

    auto manager = makeManager();
    // With the first scan this makes at least three passes over the file, yet the log must name it
    // once.
    manager->rescan();
    manager->rescan();
    EXPECT_EQ (fileNames (manager->getLibrary()), juce::StringArray ({ "plain" }));

    const auto log = juce::StringArray::fromLines (getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString());
    // The log shows the byte as the four characters \xfc, so the line can be read and still tells
    // which file is meant.
    const auto named = [&] (const juce::String& line) { return line.contains (folder.getFullPathName() + "/Fl\\xfcgel.sm2"); };
    EXPECT_EQ (std::count_if (log.begin(), log.end(), named), 1) << log.joinIntoString ("\n");
    // The line that names the file must also speak of renaming it, so the user learns what to do.
    EXPECT_TRUE (std::any_of (log.begin(), log.end(), [&] (const juce::String& l) { return named (l) && l.contains ("rename"); }));
}

TEST_F (MappingFileManagerTest, TheLegacyFolderFileIsTakenOverOnce)
{
    struct Case
    {
        const char* name;
        bool folderHoldsLegacySets;
        bool expectTakenOver;
    };

    const Case cases[] = {
        { "a folder with legacy sets", true, true },
        { "a folder without them", false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        velmora::test::ScopedTestHome caseHome;
        const auto legacyFolder = caseHome.getFolder().getChildFile ("old samples");
        legacyFolder.createDirectory();

        // What decides is whether the old folder holds a .vlmr file; the content of the file plays
        // no part in the case.
        if (c.folderHoldsLegacySets)
            legacyFolder.getChildFile ("grand.vlmr").replaceWithText ("<xml/>");

        const auto pathFile = getUserDataFolder().getChildFile ("samplepath.txt");
        // Ends in a line break, which must not become part of the path.
        ASSERT_TRUE (pathFile.replaceWithText (legacyFolder.getFullPathName() + "\n"));

        // Made directly and not with makeManager: the old path is taken over in the constructor,
        // so there is no scan to wait for.
        MappingFileManager manager ({ "piano" });
        // The file goes in both cases, even when its folder is turned down, so a later start does
        // not find it again.
        EXPECT_FALSE (pathFile.exists());
        EXPECT_EQ (manager.getMappingsPath(),
                   c.expectTakenOver ? legacyFolder : velmora::test::getDefaultMappingsFolder());
        // The folder in use is saved either way: the legacy one in the first case and the default
        // one in the second.
        EXPECT_EQ (Resources::getInstance()->getConfigFile().getValue ("samplepath"),
                   manager.getMappingsPath().getFullPathName());
    }
}

} // namespace
