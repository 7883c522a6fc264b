/*
 * Calls the preset functions of PresetAttachment by name, as a page would, and checks the answers,
 * the processor's parameters, the files in a scoped home and the events sent back. The fixture
 * joins a fake connection, a small processor and the attachment; events and program starts are
 * recorded. Without running audio a preset is applied within the call; once blocks are rendered it
 * waits for the next block, and its event for the message loop. The last test repeats the listing
 * with a real page.
 */
#include "webui/attachments/PresetAttachment.h"

#include "framework/ParameterLoader.h"
#include "support/TestEnvironment.h"
#include "support/FakeConnection.h"
#include "webui/FakeLauncher.h"
#include "webui/TestWebProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

namespace
{
using velmora::Value;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

//==============================================================================
// Refuses presets whose name starts with "refused".
class LibraryProcessor : public velmora::Processor
{
public:
    // The order here is the order in a saved state: bypass, gain, held, so held is entry 2.
    LibraryProcessor() : velmora::Processor (R"(
bypass: {name: bypass, type: toggle}
gain: {name: gain, range: {min: 0, max: 1}, default: 0.5}
held: {name: held, range: {min: 0, max: 10}, default: 3}
)", loader, getDefaultProperties())
    {
    }

    // rfind with start 0 can match only at the front, so "refused one" is turned down and "not
    // refused" would pass. The text returned is what the page gets as the reason.
    std::optional<std::string> validatePreset (const Preset& preset) override
    {
        if (preset.name.rfind ("refused", 0) == 0)
            return "refused by the processor";

        return std::nullopt;
    }

    float get (const char* uid) const    { return getParameter (uid)->getUserValue(); }

private:
    // Static because it is handed to the base class constructor, which runs before any ordinary
    // member of this class exists.
    static inline velmora::ParameterLoader loader;
};

// A processor with the attachment under test, bound to a recording connection.
struct Instance
{
    Instance()
    {
        attachment.init();
        attachment.addBindings();
    }

    velmora::test::FakeConnection connection;
    LibraryProcessor processor;
    // Holds pointers to the two members above, so it is declared last: built after them and
    // destroyed before them.
    velmora::PresetAttachment attachment { &connection, &processor };
};

class PresetAttachmentTest : public ::testing::Test
{
protected:
    // Declaration order is build order: the home and the fake file browser are in place before the
    // processor is made and before the presets folder is looked up, and they outlast both.
    velmora::test::ScopedTestHome home;
    velmora::test::ScopedFakeLauncher fileBrowser;
    Instance instance;
    velmora::test::FakeConnection& connection = instance.connection;
    LibraryProcessor& processor = instance.processor;
    std::shared_ptr<Resources> resources = Resources::getInstance();
    const juce::File presets = resources->getPresetsFolder();

    /** Saves a preset that sets gain; its name is the file's unless given. */
    juce::File writePreset (const juce::String& relativePath, float gain, std::string name = {})
    {
        const auto file = presets.getChildFile (relativePath);
        Preset preset;
        preset.name = name.empty() ? file.getFileNameWithoutExtension().toStdString() : name;
        // The value is the preset's fingerprint: tests pick distinct gains and read the processor
        // to see which file was loaded.
        preset.addParamState ({ "gain", gain, "default", 0.0f, false });
        FileBackedPreset (preset, file).save();
        return file;
    }

    std::string activeName()
    {
        return velmora::getMember (connection.call ("juce_getActivePreset"), "name", "(none)");
    }

    std::string errorOf (const std::string& name, const Value& args)    { return connection.errorOf (name, args); }

    /** How many events of this name were sent since the last look. */
    size_t countEvents (const std::string& name)    { return connection.takeEvents (name).size(); }

    bool isFavorite (const juce::File& file)
    {
        return FileBackedPreset (Preset(), file).isFavorite();
    }
};

/** One block on a thread of its own, as a host's audio thread runs it; returns the allocations
    and releases it made. */
long renderOnAudioThread (velmora::Processor& processor)
{
    long count = 0;

    // Joined at once, so the call is synchronous and count can be read afterwards without further
    // locking.
    std::thread ([&]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        // Counting starts after the buffers are made and is read before they are destroyed, so
        // their own memory is left out.
        const velmora::test::ScopedAllocationCounter allocations;
        processor.processBlock (buffer, midi);
        count = allocations.getCount() + allocations.getReleaseCount();
    }).join();

    return count;
}

//==============================================================================
TEST_F (PresetAttachmentTest, MissingArgumentsAreErrorsAndArgumentsOfTheWrongKindTakeTheDefaults)
{
    // The file exists, so the favourite call in the table can fail only for its missing flag and
    // not for a missing preset.
    const auto inside = writePreset ("Pianos/Warm.vlpreset", 0.9f);

    // Each row stops short of the number of arguments its function reads: juce_createPreset gets
    // two of three, juce_favoritePreset one of two, the others none.
    const struct { const char* name; const char* args; } missing[] = {
        { "juce_getAvailablePresets", "[]" },
        { "juce_createPreset", R"(["name", "description"])" },
        { "juce_loadPresetFromString", "[]" },
        { "juce_deletePreset", "[]" },
        { "juce_favoritePreset", R"(["Pianos/Warm.vlpreset"])" },
        { "juce_loadPreset", "[]" },
        { "juce_setDefaultPreset", "[]" },
        { "juce_revealPreset", "[]" },
    };

    for (const auto& c : missing)
        EXPECT_EQ (errorOf (c.name, velmora::parseJSON (c.args)), "Index out of range") << c.name;

    // A path of another kind reads as the empty text, which names the presets folder itself:
    // nothing may happen to it.
    for (const auto* name : { "juce_deletePreset", "juce_loadPreset", "juce_setDefaultPreset", "juce_revealPreset" })
        EXPECT_EQ (connection.call (name, velmora::parseJSON ("[5]")), Value()) << name;

    EXPECT_TRUE (presets.isDirectory());
    EXPECT_FLOAT_EQ (processor.get ("gain"), 0.5f);
    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "");
    // A launch could show up late, so messages are pumped before an empty record counts as proof.
    pumpMessages (200);
    EXPECT_TRUE (fileBrowser.getStarts().empty());

    EXPECT_EQ (connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[null]")).size(), 1u)
        << "not a reload, but an empty library is scanned";
    // Three numbers satisfy the count but read as empty texts, so the refusal is about the name.
    EXPECT_NE (errorOf ("juce_createPreset", velmora::parseJSON ("[1, 2, 3]")).find ("invalid preset"), std::string::npos)
        << "an empty name is refused";
    EXPECT_NE (errorOf ("juce_loadPresetFromString", velmora::parseJSON (R"(["text"])")).find ("preset object"), std::string::npos);

    // An object is no flag, so the default applies; the call still needs something in that place,
    // as the one-argument row above shows.
    connection.call ("juce_favoritePreset", velmora::parseJSON (R"(["Pianos/Warm.vlpreset", {}])"));
    EXPECT_TRUE (isFavorite (inside)) << "marking is the default";

    EXPECT_EQ (connection.call ("juce_getActivePreset"), Value());
    EXPECT_EQ (connection.call ("juce_hasPresetBeenUpdated"), Value (false));
}

TEST_F (PresetAttachmentTest, TheLibraryIsListedByCategoryAndRescannedWhenAsked)
{
    EXPECT_EQ (velmora::toJSON (connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[true]"))), "{}");

    // Warm is written before Bright but expected after it: the list is sorted by name, not by time
    // of writing.
    writePreset ("Pianos/Warm.vlpreset", 0.1f);
    writePreset ("Pianos/Bright.vlpreset", 0.2f);
    writePreset ("Odd/refused one.vlpreset", 0.3f);
    presets.getChildFile ("Empty").createDirectory();

    auto list = connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[true]"));
    // Three categories, Empty, Odd and Pianos: a folder without presets is listed with an empty
    // array, and a refused preset stays in the list with its reason.
    ASSERT_EQ (list.size(), 3u);
    EXPECT_EQ (list.begin().key(), "Empty");
    EXPECT_EQ (list["Empty"], Value::array());
    ASSERT_EQ (list["Pianos"].size(), 2u);
    EXPECT_EQ (list["Pianos"][0]["name"], "Bright");
    EXPECT_EQ (list["Pianos"][0]["path"], "Pianos/Bright.vlpreset");
    EXPECT_EQ (list["Pianos"][0]["favorite"], false);
    EXPECT_EQ (list["Odd"][0]["available"], false) << "judged by the processor";
    EXPECT_EQ (list["Odd"][0]["errorString"], "refused by the processor");

    // Written behind the library's back. With false the earlier scan is answered, still two
    // entries; the number 1 counts as true, scans again and finds three.
    writePreset ("Pianos/Added.vlpreset", 0.4f);
    EXPECT_EQ (connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[false]"))["Pianos"].size(), 2u);
    EXPECT_EQ (connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[1]"))["Pianos"].size(), 3u);
}

TEST_F (PresetAttachmentTest, CreatedPresetsAreSavedAnnouncedAndActiveAndOverwriteTheirNamesakes)
{
    processor.getParameter ("gain")->setUserValue (0.25f);
    connection.call ("juce_createPreset", velmora::parseJSON (R"(["Warm", "soft", "Pianos"])"));

    const auto file = presets.getChildFile ("Pianos/Warm.vlpreset");
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_EQ (countEvents ("window.ui.reloadPresets"), 1u);
    EXPECT_EQ (countEvents ("window.ui.presetChanged"), 1u) << "without running audio it is applied at once";

    auto active = connection.call ("juce_getActivePreset");
    EXPECT_EQ (active["path"], "Pianos/Warm.vlpreset");
    EXPECT_EQ (active["description"], "soft");

    processor.getParameter ("gain")->setUserValue (0.75f);
    connection.call ("juce_createPreset", velmora::parseJSON (R"(["Warm", "louder", "Pianos"])"));

    // Read back from disk, so the new description is known to be saved and not just held in
    // memory.
    const auto saved = FileBackedPreset::load (file, nullptr);
    ASSERT_TRUE (saved.has_value());
    EXPECT_EQ (saved->description, "louder");
    EXPECT_EQ (presets.getChildFile ("Pianos").findChildFiles (juce::File::findFiles, false).size(), 1);
    EXPECT_EQ (connection.call ("juce_getActivePreset")["description"], "louder");

    // Clears what the second creation sent, so the zeros below belong to the refused calls.
    countEvents ("window.ui.reloadPresets");
    countEvents ("window.ui.presetChanged");

    // One broken rule per row: a name that is a parent step, a name with a separator, a category
    // that climbs out and an empty category.
    for (const auto* args : { R"(["..", "", "Pianos"])", R"(["a/b", "", "Pianos"])", R"(["Fine", "", "../out"])",
                              R"(["Fine", "", ""])" })
    {
        EXPECT_NE (errorOf ("juce_createPreset", velmora::parseJSON (args)).find ("invalid preset"), std::string::npos) << args;
        EXPECT_EQ (countEvents ("window.ui.reloadPresets") + countEvents ("window.ui.presetChanged"), 0u) << args;
    }

    EXPECT_FALSE (presets.getChildFile ("Pianos/Fine.vlpreset").exists());
    EXPECT_FALSE (presets.getSiblingFile ("out").exists());
}

TEST_F (PresetAttachmentTest, WhileAudioRunsACreatedPresetIsAppliedAfterTheNextBlock)
{
    processor.prepareToPlay (48000.0, 64);
    renderOnAudioThread (processor);

    connection.call ("juce_createPreset", velmora::parseJSON (R"(["Warm", "", "Pianos"])"));
    EXPECT_EQ (countEvents ("window.ui.reloadPresets"), 1u);
    EXPECT_EQ (countEvents ("window.ui.presetChanged"), 0u);
    // The file and the active preset are settled within the call; the parameters and presetChanged
    // wait for audio.
    EXPECT_EQ (activeName(), "Warm");

    EXPECT_EQ (renderOnAudioThread (processor), 0) << "the block neither allocates nor frees";
    // The event follows from the message loop, so it is polled for instead of counted right after
    // the block.
    EXPECT_TRUE (pumpUntil ([&] { return countEvents ("window.ui.presetChanged") > 0; }));
}

TEST_F (PresetAttachmentTest, NextAndPreviousStepThroughTheAvailablePresetsAndWrapAround)
{
    EXPECT_EQ (connection.call ("juce_nextPreset"), Value());
    EXPECT_EQ (connection.call ("juce_prevPreset"), Value());
    EXPECT_EQ (activeName(), "(none)") << "an empty library changes nothing";

    writePreset ("A/one.vlpreset", 0.1f);
    // Refused by its name, so stepping has to pass over it; its gain of 0.9 would give it away.
    writePreset ("A/refused.vlpreset", 0.9f);
    writePreset ("B/two.vlpreset", 0.2f);
    writePreset ("B/three.vlpreset", 0.3f);
    // Scans again so that the new files are known; the steps then move over A/one, B/three and
    // B/two.
    connection.call ("juce_getAvailablePresets", velmora::parseJSON ("[true]"));

    // Available, in category order and then by name: one, three, two.
    const struct { const char* step; const char* expected; float gain; } steps[] = {
        { "juce_prevPreset", "two", 0.2f },     // nothing active: the last
        { "juce_nextPreset", "one", 0.1f },     // wraps from the last to the first
        { "juce_nextPreset", "three", 0.3f },
        { "juce_prevPreset", "one", 0.1f },
        { "juce_prevPreset", "two", 0.2f },     // wraps from the first to the last
    };

    for (const auto& s : steps)
    {
        connection.call (s.step);
        EXPECT_EQ (activeName(), s.expected) << s.step;
        EXPECT_FLOAT_EQ (processor.get ("gain"), s.gain) << s.step << " applies at once";
    }

    // The first instance has an active preset by now, so stepping forward from none needs a new
    // one. It finds the same files.
    Instance fresh;
    fresh.connection.call ("juce_nextPreset");
    EXPECT_FLOAT_EQ (fresh.processor.get ("gain"), 0.1f) << "nothing active: the first";
}

TEST_F (PresetAttachmentTest, FavouritesFollowTheFlag)
{
    const auto file = writePreset ("Pianos/Warm.vlpreset", 0.1f);

    // Each expected value is the opposite of the one before, starting from an unmarked file, so a
    // call that did nothing would fail its row.
    const struct { const char* flag; bool expected; } steps[] = {
        { "null", true }, { "false", false }, { R"("true")", true }, { "0", false }, { "2", true }, { R"("no")", false },
    };

    for (const auto& s : steps)
    {
        connection.call ("juce_favoritePreset", velmora::parseJSON (std::string (R"(["Pianos/Warm.vlpreset", )") + s.flag + "]"));
        EXPECT_EQ (isFavorite (file), s.expected) << s.flag;
    }

    // An empty file is passed over without a mark, while content that cannot be parsed is an
    // error.
    const auto empty = presets.getChildFile ("Pianos/empty.vlpreset");
    empty.create();
    connection.call ("juce_favoritePreset", velmora::parseJSON (R"(["Pianos/empty.vlpreset", true])"));
    EXPECT_FALSE (isFavorite (empty)) << "an empty file is no preset";

    presets.getChildFile ("Pianos/broken.vlpreset").replaceWithText ("{ nope");
    EXPECT_NE (errorOf ("juce_favoritePreset", velmora::parseJSON (R"(["Pianos/broken.vlpreset", true])")), "");
}

TEST_F (PresetAttachmentTest, TheDefaultPresetIsStoredAndForgottenWhenItsFileGoes)
{
    const auto file = writePreset ("Pianos/refused default.vlpreset", 0.1f);
    connection.call ("juce_setDefaultPreset", velmora::parseJSON (R"(["Pianos/refused default.vlpreset"])"));

    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "Pianos/refused default.vlpreset")
        << "a preset the processor refuses is stored too";

    // Saved at once, as the properties file holds it on disk.
    const auto onDisk = juce::parseXML (getUserDataFolder().getChildFile ("config"));
    // parseXML gives null for a file that is missing or malformed, and the loop below needs the
    // root element.
    ASSERT_NE (onDisk, nullptr);
    juce::String storedPath, storedState;

    for (auto* value : onDisk->getChildWithTagNameIterator ("VALUE"))
    {
        if (value->getStringAttribute ("name") == "defaultPresetPath")   storedPath = value->getStringAttribute ("val");
        if (value->getStringAttribute ("name") == "defaultPresetState")  storedState = value->getStringAttribute ("val");
    }

    EXPECT_EQ (storedPath, file.getFullPathName());
    // The state is JSON on one line with a path relative to the presets folder, next to a separate
    // entry with the full path.
    EXPECT_FALSE (storedState.containsChar ('\n'));
    EXPECT_EQ (velmora::getMember (velmora::parseJSON (storedState.toStdString()), "path", ""), "Pianos/refused default.vlpreset");

    // The answer depends on the file being there while the entries stay, so writing the file again
    // brings the default back; clearing is what removes the entries.
    file.deleteFile();
    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "");
    EXPECT_TRUE (resources->getConfigFile().containsKey ("defaultPresetPath")) << "forgotten, not removed";

    writePreset ("Pianos/refused default.vlpreset", 0.1f);
    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "Pianos/refused default.vlpreset");
    connection.call ("juce_clearDefaultPreset");
    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "");
    EXPECT_FALSE (resources->getConfigFile().containsKey ("defaultPresetState"));

    presets.getChildFile ("Pianos/empty.vlpreset").create();
    connection.call ("juce_setDefaultPreset", velmora::parseJSON (R"(["Pianos/empty.vlpreset"])"));
    EXPECT_FALSE (resources->getConfigFile().containsKey ("defaultPresetPath")) << "an empty file is no preset";
}

TEST_F (PresetAttachmentTest, PathsThatLeadOutOfThePresetsFolderNameNothing)
{
    // A preset outside the folder for every way out; the functions must reach none of them.
    const auto outsidePreset = [] (const juce::File& file)
    {
        Preset preset;
        preset.name = "outside";
        preset.addParamState ({ "gain", 0.9f, "default", 0.0f, false });
        FileBackedPreset (preset, file).save();
        return file;
    };

    // Index 0 lies beside the presets folder, 1 in the home folder and 2 in elsewhere; the links
    // and the absolute path below use these positions.
    const auto elsewhere = home.getFolder().getChildFile ("elsewhere");
    const std::vector<juce::File> outside {
        outsidePreset (presets.getSiblingFile ("outside.vlpreset")),
        outsidePreset (home.getFolder().getChildFile ("outside.vlpreset")),
        outsidePreset (elsewhere.getChildFile ("outside.vlpreset")),
    };

    presets.getChildFile ("Pianos").createDirectory();
    // The object is the target and the argument is where the link goes, so both links sit inside
    // the presets folder and point out of it.
    elsewhere.createSymbolicLink (presets.getChildFile ("Linked"), true);
    outside[2].createSymbolicLink (presets.getChildFile ("Pianos/link.vlpreset"), true);

    // Plain steps up, steps up through a category, the same with backslashes, an absolute path, a
    // tilde, a linked folder, a linked file, and the empty text that means the folder itself.
    const std::vector<std::string> ways {
        "../outside.vlpreset",
        "Pianos/../../outside.vlpreset",
        "Pianos\\..\\..\\outside.vlpreset",
        outside[1].getFullPathName().toStdString(),
        "~/outside.vlpreset",
        "Linked/outside.vlpreset",
        "Pianos/link.vlpreset",
        "",
    };

    for (const auto& path : ways)
    {
        const Value args = Value::array ({ path });

        // Deleting comes after the other three, so that they still meet an existing file.
        for (const auto* name : { "juce_loadPreset", "juce_setDefaultPreset", "juce_revealPreset", "juce_deletePreset" })
            EXPECT_EQ (connection.call (name, args), Value()) << name << " " << path;

        connection.call ("juce_favoritePreset", Value::array ({ path, true }));

        EXPECT_FLOAT_EQ (processor.get ("gain"), 0.5f) << path;
        EXPECT_EQ (activeName(), "(none)") << path;
        EXPECT_FALSE (resources->getConfigFile().containsKey ("defaultPresetPath")) << path;
        EXPECT_EQ (resources->getFavorites().getNumChildren(), 0) << path;
    }

    for (const auto& file : outside)
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();

    EXPECT_TRUE (presets.isDirectory());
    pumpMessages (200);
    EXPECT_TRUE (fileBrowser.getStarts().empty());

    // The same functions inside the folder, as a check that the table would have seen them act.
    writePreset ("Pianos/inside.vlpreset", 0.2f);
    const Value inside = Value::array ({ "Pianos/inside.vlpreset" });
    connection.call ("juce_loadPreset", inside);
    connection.call ("juce_setDefaultPreset", inside);
    connection.call ("juce_favoritePreset", Value::array ({ "Pianos/inside.vlpreset", true }));
    connection.call ("juce_revealPreset", inside);

    EXPECT_FLOAT_EQ (processor.get ("gain"), 0.2f);
    EXPECT_EQ (connection.call ("juce_getDefaultPreset"), "Pianos/inside.vlpreset");
    EXPECT_EQ (resources->getFavorites().getNumChildren(), 1);
    EXPECT_EQ (fileBrowser.waitForArguments (1).size(), 1u);

    connection.call ("juce_deletePreset", inside);
    EXPECT_FALSE (presets.getChildFile ("Pianos/inside.vlpreset").exists());
    // Pianos still holds link.vlpreset, so the folder cannot be removed.
    EXPECT_NE (errorOf ("juce_deletePreset", Value::array ({ "Pianos" })).find ("could not be deleted"), std::string::npos)
        << "a delete that failed was answered as done";
    EXPECT_TRUE (presets.getChildFile ("Pianos").isDirectory()) << "a folder that is not empty stays";
}

TEST_F (PresetAttachmentTest, TheFileBrowserGetsThePathAsOneArgumentAndNoShellReadsIt)
{
    // Spaces, both kinds of quotes and two forms of command substitution: a shell reading this
    // would run touch and leave a file named pwned in the working directory.
    const juce::String category ("a $(touch pwned) `touch pwned` \"q\" 'q'");
    writePreset (category + "/p.vlpreset", 0.1f);

    connection.call ("juce_revealPresetsFolder");
    connection.call ("juce_revealPreset", Value::array ({ (category + "/p.vlpreset").toStdString() }));

    std::vector<std::vector<std::string>> expected {
        { presets.getFullPathName().toStdString() },
        { presets.getChildFile (category).getFullPathName().toStdString() },   // a file is shown in its folder
    };
    std::sort (expected.begin(), expected.end());
    EXPECT_EQ (fileBrowser.waitForArguments (2), expected);
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());

    // Without a file browser the page is told.
    ::setenv ("PATH", home.getFolder().getFullPathName().toRawUTF8(), 1);
    // PATH now holds just the home folder, so the program is not found. This has to stay at the
    // end, since later launches would fail as well.
    EXPECT_NE (errorOf ("juce_revealPresetsFolder", Value::array()).find ("could not be started"), std::string::npos);
}

TEST_F (PresetAttachmentTest, APresetDroppedIntoTheFolderIsScannedWithValidationThenAnnounced)
{
    // Made elsewhere and moved in at once, so the first rescan sees all three.
    const auto staging = home.getFolder().getChildFile ("staging/Pianos");

    for (const auto* name : { "good", "refused" })
    {
        Preset preset;
        preset.name = name;
        FileBackedPreset (preset, staging.getChildFile (juce::String (name) + ".vlpreset")).save();
    }

    staging.getChildFile ("broken.vlpreset").replaceWithText ("{ nope");
    ASSERT_TRUE (staging.moveFileTo (presets.getChildFile ("Pianos")));

    // No page function is called here, so the scan and its event have to come from the folder
    // being watched.
    ASSERT_TRUE (pumpUntil ([&] { return countEvents ("window.ui.reloadPresets") > 0; }, 5000));

    std::map<std::string, bool> available;

    // A map compares without regard to order; the unreadable file is listed under its file name
    // and marked unavailable.
    for (const auto& preset : resources->presetsByCategory["Pianos"])
        available[preset.name] = preset.available;

    EXPECT_EQ (available, (std::map<std::string, bool> { { "broken", false }, { "good", true }, { "refused", false } }));
}

TEST_F (PresetAttachmentTest, ASharedPresetIsAppliedAsAUserPreset)
{
    // Locked first, so the 7 in the shared preset must not replace the default of 3.
    processor.getParameter ("held")->setLocked (true);

    // The text claims to be a host state, yet bypass stays at 0 and the lock flags at the end of
    // each entry are ignored.
    connection.call ("juce_loadPresetFromString", velmora::parseJSON (R"([{"dawState": true, "name": "shared", "paramStates": [
        ["bypass", 1, "default", 0, true], ["gain", 0.9, "default", 0, true], ["held", 7, "default", 0, false]]}])"));

    EXPECT_FLOAT_EQ (processor.get ("gain"), 0.9f);
    EXPECT_FALSE (processor.getParameter ("gain")->isLocked()) << "no lock flag is taken over";
    EXPECT_FLOAT_EQ (processor.get ("bypass"), 0.0f);
    EXPECT_FLOAT_EQ (processor.get ("held"), 3.0f) << "a locked parameter keeps its value";
    EXPECT_TRUE (processor.getParameter ("held")->isLocked());
    EXPECT_EQ (countEvents ("window.ui.presetChanged"), 1u);

    const struct { const char* args; const char* error; } refused[] = {
        { R"([{"name": "no states"}])", "paramStates" },
        { R"([{"paramStates": 5}])", "paramStates" },
        { R"([{"name": "refused here", "paramStates": [["gain", 0.1, "default"]]}])", "refused by the processor" },
        { R"([[["gain", 0.1, "default"]]])", "preset object" },
    };

    for (const auto& c : refused)
    {
        EXPECT_NE (errorOf ("juce_loadPresetFromString", velmora::parseJSON (c.args)).find (c.error), std::string::npos) << c.args;
        // The refused rows that carry a gain say 0.1, so 0.9 proves nothing of them was applied.
        EXPECT_FLOAT_EQ (processor.get ("gain"), 0.9f) << c.args;
        EXPECT_EQ (countEvents ("window.ui.presetChanged"), 0u) << c.args;
    }
}

TEST_F (PresetAttachmentTest, CurrentSettingsComeAsAHostStateNamedByTheDate)
{
    processor.getParameter ("held")->setLocked (true);
    const auto preset = connection.call ("juce_getCurrentSettingsAsPreset");

    EXPECT_EQ (preset["dawState"], true);
    EXPECT_EQ (preset["name"], velmora::PresetAttachment::getDateName (juce::Time::getCurrentTime()).toStdString());
    ASSERT_EQ (preset["paramStates"].size(), 3u) << "bypass included";
    EXPECT_EQ (preset["paramStates"][2]["locked"], true);
    EXPECT_FALSE (preset.contains ("path"));
    EXPECT_EQ (activeName(), "(none)") << "nothing is loaded";

    // juce::Time counts months from 0, so 2 is March and 11 is December; the day has no leading
    // zero.
    EXPECT_EQ (velmora::PresetAttachment::getDateName (juce::Time (2025, 2, 5, 23, 59, 0, 0, true)), "5-Mar-2025");
    EXPECT_EQ (velmora::PresetAttachment::getDateName (juce::Time (2024, 11, 31, 0, 0, 0, 0, true)), "31-Dec-2024");
}

//==============================================================================
// The real helper and WebKitGTK: a page calls the library through a web processor's connection.
TEST (PresetAttachmentPage, ARealPageListsThePresetLibrary)
{
    velmora::test::ScopedTestHome home;
    Preset preset;
    preset.name = "Warm";
    FileBackedPreset::createFromPreset (preset, "Pianos");

    velmora::test::OnePage page (R"html(<!doctype html><meta charset="utf-8"><script>
        window.ui = { evaluate: function () {} };
        (async function () { window.report (await window.juce_getAvailablePresets (true)); })();
    </script>)html");

    // Declared before the processor because the bound function writes to it by reference.
    std::optional<Value> reported;
    velmora::test::TestWebProcessor processor ({}, &page);
    // Bound before the view is created, so the page cannot call report too early.
    processor.getWebConnection().bindRaw ("report", [&] (const Value& args)
    {
        reported = args.at (0);
        return Value();
    });

    // Kept in a variable so the view lives until the page has reported.
    const auto editor = processor.getWebConnection().getWebViewForEditor();

    ASSERT_TRUE (pumpUntil ([&] { return reported.has_value(); }, 30000));
    // A real page gets the answer wrapped in status and data, while the fake connection hands over
    // the data alone.
    EXPECT_EQ ((*reported)["status"], "ok");
    EXPECT_EQ ((*reported)["data"]["Pianos"][0]["name"], "Warm");
    EXPECT_EQ ((*reported)["data"]["Pianos"][0]["path"], "Pianos/Warm.vlpreset");
}

} // namespace
