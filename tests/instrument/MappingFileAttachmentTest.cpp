/*
 * Tests the attachment that joins the page, the mapping library and the sampler, using real files
 * in a test home and page calls made through a FakeConnection. Each test calls start(), which
 * makes the manager and then the attachment on top of it. From there, scan results travel to the
 * page as availableMappingsUpdated events and can load or unload the sampler's mapping, while the
 * page's sampler_ calls load, list, delete or change the folder. Work that finishes later is
 * awaited with pumpUntil, which has to keep messages running for it to arrive.
 */
#include "instrument/attachments/MappingFileAttachment.h"

#include "support/FakeConnection.h"
#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
using velmora::test::pumpUntil;

class MappingFileAttachmentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sampler.prepareToPlay (48000.0, 256, 2);
    }

    /** Builds the attachment (the manager scans at once) with a transform that marks every load. */
    void start()
    {
        // Left to each test instead of SetUp, so that files and settings can be put in place
        // before the first scan.
        manager = std::make_unique<MappingFileManager> (juce::StringArray { "piano" });
        attachment = std::make_unique<MappingFileAttachment> (&connection, sampler, *manager, true,
                                                              [this] (sampler2::MappingState state)
        {
            // The state passes through unchanged; the count alone lets a test prove that a load
            // did or did not happen.
            ++transformed;
            return state;
        });
        attachment->init();
        attachment->addBindings();
    }

    juce::File activeFile() const
    {
        // With nothing loaded this gives an empty File, which equals none of the mapping files, so
        // a wait on it simply goes on.
        const auto& record = sampler.getLastSavedMapping();
        return record.has_value() ? record->fileBackedMapping.file : juce::File();
    }

    // Comes first so that the test home is in force when the next member asks for the default
    // folder, and is taken down after everything that uses it.
    velmora::test::ScopedTestHome home;
    juce::File folder = velmora::test::getDefaultMappingsFolder();
    velmora::test::FakeConnection connection;
    sampler2::Sampler sampler { false };
    std::unique_ptr<MappingFileManager> manager;
    // Holds on to the manager it was given, so it is declared after it and destroyed before it.
    std::unique_ptr<MappingFileAttachment> attachment;
    int transformed = 0;
};

//==============================================================================
TEST_F (MappingFileAttachmentTest, AnEmptyLibraryListsNothingUntilAPianoArrivesWhichThenLoads)
{
    start();
    ASSERT_TRUE (pumpUntil ([&] { return ! connection.getEvents ("window.ui.availableMappingsUpdated").empty(); }));
    EXPECT_EQ (connection.getEvents ("window.ui.availableMappingsUpdated").front().args.at (0), velmora::Value::array());
    // A null value is the answer while no mapping is loaded.
    EXPECT_EQ (connection.call ("sampler_getActiveMapping"), velmora::Value());

    const auto file = velmora::test::writeSineMapping (folder, "grand", { 60 }, "piano", 0.1);
    ASSERT_TRUE (pumpUntil ([&] { return activeFile() == file; }, 5000)) << "the first mapping did not load by itself";
    EXPECT_EQ (transformed, 1);
    EXPECT_EQ (connection.call ("sampler_getActiveMapping"), file.getFullPathName().toStdString());

    // Scans of the still-empty folder may be announced after the first: wait for the one that lists it.
    const auto lastList = [&] { return connection.getEvents ("window.ui.availableMappingsUpdated").back().args.at (0); };
    ASSERT_TRUE (pumpUntil ([&] { return lastList().size() == 1u; }));
    const auto list = lastList();
    // The name comes from inside the mapping and not from its file: "grand.sm2" is listed as
    // "piano".
    EXPECT_EQ (list[0], velmora::Value ({ { "path", file.getFullPathName().toStdString() }, { "name", "piano" }, { "available", true } }));

    // Auto-load happens once: a later mapping waits to be chosen.
    velmora::test::writeSineMapping (folder, "another", { 60 }, "piano", 0.1);
    connection.call ("sampler_getAvailableMappings", { true });
    // Nothing is expected to happen here, so there is no condition to wait for; the pause gives an
    // unwanted second load time to show itself.
    velmora::test::pumpMessages (100);
    EXPECT_EQ (activeFile(), file);
}

// A mappings folder on a drive that is not connected is not an empty one: the page is told.
TEST_F (MappingFileAttachmentTest, AFolderThatIsNotThereIsToldApartFromAnEmptyOne)
{
    const auto drive = home.getFolder().getChildFile ("drive");
    const auto pianos = drive.getChildFile ("pianos");
    const auto resources = Resources::getInstance();
    // Set before start(), as the manager takes its folder from the configuration when it is made.
    resources->getConfigFile().setValue ("customSamplePath", pianos.getFullPathName());
    resources->getConfigFile().saveIfNeeded();

    const auto lastList = [&]
    {
        const auto events = connection.getEvents ("window.ui.availableMappingsUpdated");
        // Before the first event there are no arguments to index, so an empty list is returned and
        // the size check in folderFound fails without touching an element.
        return events.empty() ? std::vector<velmora::Value>() : events.back().args;
    };

    // The event carries two arguments: the list of mappings and whether the folder was found.
    const auto folderFound = [&] (bool found) { return lastList().size() == 2 && lastList()[1] == found; };

    start();
    // A scan of a missing folder still counts as a finished scan, so hasScanned alone would not
    // show what the page was told.
    ASSERT_TRUE (pumpUntil ([&] { return manager->hasScanned() && folderFound (false); }));
    EXPECT_EQ (lastList()[0], velmora::Value::array());
    EXPECT_EQ (connection.call ("sampler_getMappingsPathExists"), false);

    // The drive is connected and its folder scanned; then it goes again. A scan of a folder that
    // is not there changes no entry, so only the attachment's own look tells the page.
    const auto file = velmora::test::writeSineMapping (pianos, "grand", { 60 }, "piano", 0.1);
    manager->rescan();
    ASSERT_TRUE (pumpUntil ([&] { return folderFound (true) && lastList()[0].size() == 1u; }));
    EXPECT_EQ (connection.call ("sampler_getMappingsPathExists"), true);

    // Removes the parent as well, as happens when a whole drive goes, and not just the folder of
    // mappings.
    ASSERT_TRUE (drive.deleteRecursively());
    manager->rescan();
    ASSERT_TRUE (pumpUntil ([&] { return folderFound (false); }));
    EXPECT_EQ (connection.call ("sampler_getMappingsPathExists"), false);
    ASSERT_EQ (lastList()[0].size(), 1u) << "the library keeps what it had";
    // The entry keeps its path and name and only turns unavailable, so the page can still show
    // what was there.
    EXPECT_EQ (lastList()[0][0], velmora::Value ({ { "path", file.getFullPathName().toStdString() }, { "name", "piano" }, { "available", false } }));
}

TEST_F (MappingFileAttachmentTest, AForcedListingRescansAtOnce)
{
    start();
    ASSERT_TRUE (pumpUntil ([&] { return manager->hasScanned(); }));
    // Drops the announcements made while starting, so that the count below covers the forced
    // listing alone.
    connection.clearEvents();

    const auto file = velmora::test::writeSineMapping (folder, "grand", { 60 }, "piano", 0.1);
    // The new file is in the answer with no message pumping in between, so the scan has to run to
    // its end inside the call.
    const auto list = connection.call ("sampler_getAvailableMappings", { true });
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0]["path"], file.getFullPathName().toStdString());
    EXPECT_EQ (connection.getEvents ("window.ui.availableMappingsUpdated").size(), 1u);

    // Without force it answers the list as last built, and a missing flag is not an error.
    EXPECT_EQ (connection.call ("sampler_getAvailableMappings", velmora::Value::array()), list);
    // A flag that is not a boolean is no error either; the same list comes back.
    EXPECT_EQ (connection.call ("sampler_getAvailableMappings", { "yes" }), list);
}

TEST_F (MappingFileAttachmentTest, LoadingFollowsThePageAndSkipsTheLoadedFile)
{
    const auto first = velmora::test::writeSineMapping (folder, "a", { 60 }, "piano", 0.1);
    // Lies outside the mappings folder: the page may load a file that the library does not list.
    const auto chosen = velmora::test::writeSineMapping (home.getFolder().getChildFile ("mine"), "b", { 60 }, "mine", 0.1);
    start();
    ASSERT_TRUE (pumpUntil ([&] { return activeFile() == first; }, 5000));

    connection.call ("sampler_loadMapping", { "chosen", chosen.getFullPathName().toStdString() });
    EXPECT_EQ (activeFile(), chosen);
    // The first argument of the call becomes the name of the job, which gives the next step a mark
    // to look for.
    EXPECT_EQ (sampler.getLastSavedMapping()->job.name, "chosen");
    // Taken after both loads, so one more load of the same file would raise the count. The job
    // name staying "chosen" instead of "again" is the second sign that the call was skipped.
    const auto loads = transformed;

    connection.call ("sampler_loadMapping", { "again", chosen.getFullPathName().toStdString() });
    EXPECT_EQ (transformed, loads) << "the loaded file was loaded again";
    EXPECT_EQ (sampler.getLastSavedMapping()->job.name, "chosen");

    // A relative path, a missing file and an empty path are each answered with null instead of an
    // exception, and the loaded mapping stays.
    for (const auto& bad : { std::string ("relative.sm2"), std::string ("/no/such/file.sm2"), std::string() })
        EXPECT_EQ (connection.call ("sampler_loadMapping", { "x", bad }), velmora::Value()) << bad;

    EXPECT_EQ (activeFile(), chosen);
    // Too few arguments is a different matter from a bad path: it throws.
    EXPECT_THROW (connection.call ("sampler_loadMapping", { "only a name" }), std::out_of_range);
}

TEST_F (MappingFileAttachmentTest, TheLoadedMappingIsUnloadedOnlyWhenAScanSeesItGo)
{
    const auto file = velmora::test::writeSineMapping (folder, "grand", { 60 }, "piano", 0.1);
    start();
    ASSERT_TRUE (pumpUntil ([&] { return activeFile() == file; }, 5000));

    // The page deletes the file; the watcher's scan then reports it, and the sampler lets go.
    connection.call ("sampler_deleteMappingFile", { file.getFullPathName().toStdString() });
    // The file is gone as soon as the call returns, but the sampler keeps its mapping until a scan
    // reports the removal.
    EXPECT_FALSE (file.exists());
    ASSERT_TRUE (pumpUntil ([&] { return ! sampler.getLastSavedMapping().has_value(); }, 5000));
    EXPECT_EQ (connection.call ("sampler_getActiveMapping"), velmora::Value());
}

// An editor that rewrites the file in place lets a scan read it cut short: the piano plays on,
// and takes the new content once the file reads whole again.
TEST_F (MappingFileAttachmentTest, TheLoadedMappingOutlivesAReadOfItsFileCutShort)
{
    const auto file = velmora::test::writeSineMapping (folder, "grand", { 60 }, "piano", 0.1);
    start();
    ASSERT_TRUE (pumpUntil ([&] { return activeFile() == file; }, 5000));
    // Dereferences the saved mapping, so it may only be called while there is one.
    const auto points = [&] { return sampler.getLastSavedMapping()->fileBackedMapping.getState().getLayer (0).getNoteGroup (0).getNumSoundPoints(); };
    ASSERT_EQ (points(), 1);

    ASSERT_TRUE (file.replaceWithText ("{\"layers\": ["));
    // Puts the time stamp clearly ahead of the first write, which may be only moments old. The
    // whole rewrite below uses 10 seconds, to differ from this one too.
    file.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (5));
    manager->rescan();
    // Gives a wrongful unload time to happen before the check.
    velmora::test::pumpMessages (100);
    ASSERT_TRUE (sampler.getLastSavedMapping().has_value()) << "a read of a file being written unloaded the piano";
    EXPECT_EQ (activeFile(), file);

    // Two notes instead of one, so the count of sound points going from 1 to 2 proves that the new
    // content is playing.
    velmora::test::writeSineMapping (folder, "grand", { 60, 72 }, "piano", 0.1);
    file.setLastModificationTime (juce::Time::getCurrentTime() + juce::RelativeTime::seconds (10));
    manager->rescan();
    // has_value is tested first because points() would otherwise dereference an empty optional.
    ASSERT_TRUE (pumpUntil ([&] { return sampler.getLastSavedMapping().has_value() && points() == 2; }, 5000));
    EXPECT_EQ (activeFile(), file);
}

TEST_F (MappingFileAttachmentTest, DeletionStaysInsideTheMappingsFolder)
{
    const auto outside = home.getFolder().getChildFile ("outside");
    const auto outsideMapping = velmora::test::writeSineMapping (outside, "theirs", { 60 }, "piano", 0.1);
    const auto inside = velmora::test::writeSineMapping (folder, "mine", { 60 }, "piano", 0.1);
    const auto otherFile = folder.getChildFile ("notes.txt");
    ASSERT_TRUE (otherFile.replaceWithText ("keep me"));
    const auto link = folder.getChildFile ("link.sm2");
    // The link's own path is inside the folder and has the right extension, but its target is
    // outside; judging by the path alone would let it through.
    ASSERT_EQ (::symlink (outsideMapping.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    // A WAV beside a mapping that does not play it is someone else's.
    const auto unrelatedWav = folder.getChildFile ("mine.wav");
    ASSERT_TRUE (velmora::test::writeNoteSine (unrelatedWav, 60, 0.05));
    start();

    struct Case
    {
        juce::String path;
        bool refused;
    };

    // The refused paths are a mapping outside the folder, a file that is no mapping, a link that
    // leads out, and a path that starts in the folder but climbs out of it with "..". Only the
    // last entry is a plain mapping inside the folder.
    const Case cases[] = {
        { outsideMapping.getFullPathName(), true },
        { otherFile.getFullPathName(), true },
        { link.getFullPathName(), true },
        { folder.getFullPathName() + "/../../../../../outside/theirs.sm2", true },
        { inside.getFullPathName(), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto path = c.path.toStdString();

        if (c.refused)
            EXPECT_THROW (connection.call ("sampler_deleteMappingFile", { path }), std::invalid_argument);
        else
            EXPECT_NO_THROW (connection.call ("sampler_deleteMappingFile", { path }));
    }

    EXPECT_TRUE (outsideMapping.existsAsFile());
    EXPECT_TRUE (otherFile.existsAsFile());
    EXPECT_TRUE (link.exists());
    EXPECT_FALSE (inside.exists());
    // A WAV goes with its mapping only if it has the mapping's name and the mapping plays it.
    // "mine.wav" has the name but is not played, and "mine-60.wav" is played but has another name,
    // so both stay.
    EXPECT_TRUE (unrelatedWav.existsAsFile());
    EXPECT_TRUE (folder.getChildFile ("mine-60.wav").existsAsFile()) << "only a sibling with the mapping's name goes";
}

TEST_F (MappingFileAttachmentTest, AMappingsOwnWavGoesWithIt)
{
    // A converted set plays from one WAV with the mapping's own name.
    const auto mapping = velmora::test::writeSineMapping (folder, "set", { 60 }, "piano", 0.1);
    // The fixture writes "set-60.wav". Renaming it and changing the reference in the mapping gives
    // a WAV that meets both conditions: it is played and shares the mapping's name.
    ASSERT_TRUE (folder.getChildFile ("set-60.wav").moveFileTo (folder.getChildFile ("set.wav")));
    ASSERT_TRUE (mapping.replaceWithText (mapping.loadFileAsString().replace ("set-60.wav", "set.wav")));
    start();

    connection.call ("sampler_deleteMappingFile", { mapping.getFullPathName().toStdString() });
    EXPECT_FALSE (mapping.exists());
    EXPECT_FALSE (folder.getChildFile ("set.wav").exists());
}

TEST_F (MappingFileAttachmentTest, TheMappingsFolderIsAFolder)
{
    start();
    const auto file = home.getFolder().getChildFile ("file.txt");
    ASSERT_TRUE (file.replaceWithText ("x"));
    const auto other = home.getFolder().getChildFile ("other");
    other.createDirectory();

    // A path to a file throws, while a folder that does not exist is answered with null. The check
    // of the path below shows that neither attempt changed the folder.
    EXPECT_THROW (connection.call ("sampler_setMappingsPath", { file.getFullPathName().toStdString() }), std::invalid_argument);
    EXPECT_EQ (connection.call ("sampler_setMappingsPath", { "/no/such/folder" }), velmora::Value());
    EXPECT_EQ (connection.call ("sampler_getMappingsPath"), folder.getFullPathName().toStdString());

    connection.call ("sampler_setMappingsPath", { other.getFullPathName().toStdString() });
    EXPECT_EQ (connection.call ("sampler_getMappingsPath"), other.getFullPathName().toStdString());
    EXPECT_EQ (connection.call ("sampler_getConversions"), velmora::Value::array());
}

} // namespace
