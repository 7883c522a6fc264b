/*
 * Follows presets from memory to JSON, to files on disk and to the binary chunk a host stores, and
 * back again. The first tests convert Preset objects directly. The later ones run inside a
 * temporary home folder, where presets are saved by category and name, and processors built from a
 * small parameter text save and restore their state. Throughout, a preset file and a host state
 * are treated differently: locks and the bypass value are restored from a host state but not from
 * a file. Input that cannot be read must leave the processor as it was.
 */
#include "framework/FileBackedPreset.h"
#include "framework/ParameterLoader.h"
#include "framework/Processor.h"
#include "framework/Resources.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using velmora::Value;

namespace
{
// The values are chosen to be awkward: quotes and non-ASCII letters need care in JSON, and 0.7 has
// no exact binary form, so it reads back equal only if enough digits are written.
Preset makeFullPreset (bool hostState)
{
    Preset preset (hostState);
    preset.name = "Warm hall";
    preset.description = "with \"quotes\" and ünïcode";
    preset.data = Value::object ({ { "uiData", { { "theme", "dark" } } }, { "n", 3 } });
    preset.addParamState ({ "gain", -3.25f, "default", 0.125f, true });
    preset.addParamState ({ "tone", 0.7f, "fine", 0.0f, false });
    preset.modMatrix.push_back ({ "lfo1", "param-gain", 0.5f, 10.0f, 250.0f, true });
    return preset;
}

// Locks are compared on request, because a preset that is not a host state is written without
// them. A failed ASSERT leaves just this function, and the calling test goes on.
void expectSameStates (const Preset& a, const Preset& b, bool compareLocks)
{
    const auto sa = a.getParamStates(), sb = b.getParamStates();
    ASSERT_EQ (sa.size(), sb.size());

    for (size_t i = 0; i < sa.size(); ++i)
    {
        EXPECT_EQ (sa[i].uid, sb[i].uid);
        EXPECT_EQ (sa[i].value, sb[i].value) << "floats read back exactly";
        EXPECT_EQ (sa[i].config, sb[i].config);
        EXPECT_EQ (sa[i].jitter, sb[i].jitter);

        if (compareLocks)
        {
            EXPECT_EQ (sa[i].locked, sb[i].locked);
        }
    }
}
} // namespace

//==============================================================================
TEST (Preset, StateJSONRoundTrip)
{
    for (const auto hostState : { false, true })
    {
        const auto original = makeFullPreset (hostState);
        const auto text = velmora::toJSON (original.getState());
        EXPECT_EQ (text.find ('\n'), std::string::npos) << "compact, one line";

        const auto state = velmora::parseJSON (text);
        // A host state writes five fields for each parameter: uid, value, config, jitter and the
        // lock. Other presets leave out the last one.
        EXPECT_EQ (state["paramStates"][0].size(), hostState ? 5u : 4u);

        auto keys = std::vector<std::string>();
        for (const auto& [key, value] : state.items())
            keys.push_back (key);
        // The comparison includes the order, so both the writer and the parser have to keep keys
        // in the order of insertion instead of sorting them.
        EXPECT_EQ (keys, (std::vector<std::string> { "name", "description", "data", "paramStates", "modMatrix" }));

        const auto read = Preset::fromState (state, false, nullptr);
        EXPECT_EQ (read.name, original.name);
        EXPECT_EQ (read.description, original.description);
        EXPECT_EQ (read.data, original.data);
        EXPECT_FALSE (read.isDAWSaveState) << "the state form carries no \"dawState\"";
        // For the ordinary preset the lock of "gain" is lost on the way, so locks are compared for
        // the host form alone.
        expectSameStates (read, original, hostState);
        ASSERT_EQ (read.modMatrix.size(), 1u);
        EXPECT_EQ (read.modMatrix[0].targetID, "param-gain");
        EXPECT_EQ (read.modMatrix[0].releaseMS, 250.0f);
        EXPECT_TRUE (read.modMatrix[0].bipolar);
    }
}

TEST (Preset, UIStateCarriesFlagsAndReadsBack)
{
    const auto original = makeFullPreset (true);
    const auto ui = original.getUIState();
    EXPECT_TRUE (ui["dawState"].get<bool>());
    EXPECT_TRUE (ui["paramStates"][0]["locked"].get<bool>());
    EXPECT_FALSE (makeFullPreset (false).getUIState()["paramStates"][0].contains ("locked"));

    // false is passed on purpose: the key in the object has to win over the argument.
    const auto read = Preset::fromState (ui, false, nullptr);
    EXPECT_TRUE (read.isDAWSaveState) << "\"dawState\" decides the flag";
    expectSameStates (read, original, true);
}

TEST (Preset, LenientAndStrictReading)
{
    // Something that is not an object gives a blank preset instead of an exception, and here the
    // second argument does set the flag.
    const auto nonObject = Preset::fromState (Value (42), true, nullptr);
    EXPECT_TRUE (nonObject.isDAWSaveState);
    EXPECT_TRUE (nonObject.name.empty());
    EXPECT_TRUE (nonObject.data.is_object());
    EXPECT_TRUE (nonObject.available);

    // For an object the argument is not used as a fallback: without "dawState" the flag is false
    // although true was passed. A missing name becomes "init" and missing data stays null.
    const auto minimal = Preset::fromState (velmora::parseJSON (R"({"paramStates":[]})"), true, nullptr);
    EXPECT_EQ (minimal.name, "init");
    EXPECT_FALSE (minimal.isDAWSaveState);
    EXPECT_TRUE (minimal.data.is_null());

    // Jitter and lock are optional and default to 0 and false. In the object form the outer key
    // "a" plays no part, since the uid comes from the entry itself.
    const struct { const char* states; size_t count; float jitter; bool locked; } readable[] = {
        { R"([["gain", 0.5, "default"]])", 1, 0.0f, false },
        { R"([["gain", 0.5, "default", 0.1, true]])", 1, 0.1f, true },
        { R"({"a": {"uid": "gain", "value": 0.5, "locked": true}})", 1, 0.0f, true },
    };

    for (const auto& c : readable)
    {
        const auto p = Preset::fromState (velmora::parseJSON (std::string (R"({"paramStates":)") + c.states + "}"), false, nullptr);
        ASSERT_EQ (p.getParamStates().size(), c.count) << c.states;
        EXPECT_FLOAT_EQ (p.getParamStates()[0].jitter, c.jitter);
        EXPECT_EQ (p.getParamStates()[0].locked, c.locked);
    }

    // "paramStates" is required and has to be a container whose entries hold at least uid, value
    // and config, so two fields are too few. "modMatrix" may be absent, but if present it has to
    // have the right shape.
    const char* malformed[] = {
        R"({"name": "x"})",
        R"({"paramStates": 3})",
        R"({"paramStates": [["gain", 0.5]]})",
        R"({"paramStates": [7]})",
        R"({"paramStates": [], "modMatrix": 1})",
        R"({"paramStates": [], "modMatrix": [1]})",
    };

    for (const auto* text : malformed)
        EXPECT_THROW (Preset::fromState (velmora::parseJSON (text), false, nullptr), std::exception) << text;
}

TEST (Preset, RemoveParamStateRemovesEveryCopy)
{
    Preset preset;
    preset.addParamState ({ "a", 1.0f, "default", 0.0f, false });
    preset.addParamState ({ "b", 2.0f, "default", 0.0f, false });
    // Adding does not merge entries with the same uid, so "a" is now present twice, and removing
    // just the first match would leave one behind.
    preset.addParamState ({ "a", 3.0f, "default", 0.0f, false });
    preset.removeParamState ("a");
    ASSERT_EQ (preset.getParamStates().size(), 1u);
    EXPECT_EQ (preset.getParamStates()[0].uid, "b");
}

//==============================================================================
struct PresetFileFixture : ::testing::Test
{
    // Declared first so that the temporary home is in place before the resources look up their
    // folders, and so that it outlives them at the end of the test.
    velmora::test::ScopedTestHome home;
    std::shared_ptr<Resources> resources = Resources::getInstance();
    juce::File presets = resources->getPresetsFolder();
};

TEST_F (PresetFileFixture, SavedFilesAreOneLineOfJSONAndLoadBack)
{
    auto preset = makeFullPreset (false);
    const auto saved = FileBackedPreset::createFromPreset (preset, "Pianos");
    // The category becomes a folder and the name becomes the file name with the extension added.
    const auto file = presets.getChildFile ("Pianos/Warm hall.vlpreset");

    EXPECT_EQ (saved.getFile(), file);
    EXPECT_EQ (saved.getRelativePath(), "Pianos/Warm hall.vlpreset");

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    const auto text = bytes.toString();
    EXPECT_FALSE (text.containsChar ('\n'));
    // A UTF-8 byte-order mark starts with 0xef. The cast matters because a plain char may be
    // signed and would then never equal 0xef.
    EXPECT_NE (static_cast<unsigned char> (bytes[0]), 0xef) << "no byte-order mark";

    preset.description = "second";
    FileBackedPreset::createFromPreset (preset, "Pianos");
    const auto loaded = FileBackedPreset::load (file, nullptr);
    ASSERT_TRUE (loaded.has_value());
    EXPECT_EQ (loaded->description, "second") << "saving under the same name overwrites";
    // The preset is not a host state, so the file holds no locks to compare.
    expectSameStates (*loaded, preset, false);

    const auto ui = loaded->getUIState();
    EXPECT_EQ (ui["path"], "Pianos/Warm hall.vlpreset");
    EXPECT_FALSE (ui["favorite"].get<bool>());
}

TEST_F (PresetFileFixture, EmptyAndBrokenFiles)
{
    const auto empty = presets.getChildFile ("x/empty.vlpreset");
    // create() also makes the missing folder "x", which the files written further down share.
    empty.create();
    // An empty or missing file yields no preset without an exception. A file with unusable content
    // throws, so callers have to handle both outcomes.
    EXPECT_FALSE (FileBackedPreset::load (empty, nullptr).has_value());
    EXPECT_FALSE (FileBackedPreset::load (presets.getChildFile ("x/missing.vlpreset"), nullptr).has_value());

    const auto broken = presets.getChildFile ("x/broken.vlpreset");
    broken.replaceWithText ("{");
    EXPECT_THROW (FileBackedPreset::load (broken, nullptr), std::exception);

    const auto huge = presets.getChildFile ("x/huge.vlpreset");
    // One byte more than the limit, to pin down the boundary from above.
    huge.replaceWithText (juce::String::repeatedString ("x", static_cast<int> (FileBackedPreset::maximumFileSize) + 1));
    EXPECT_THROW (FileBackedPreset::load (huge, nullptr), std::exception);
}

TEST_F (PresetFileFixture, HostileFilesAreRefusedWithTheirReason)
{
    // A parser that recurses for every bracket could exhaust the stack at this depth, so reading
    // has to stop at the limit of 64 levels.
    const auto deep = std::string (R"({"name": "deep", "data": )") + std::string (200000, '[') + std::string (200000, ']') + "}";
    const auto complete = velmora::toJSON (makeFullPreset (false).getState());

    struct Case { const char* what; std::function<void (const juce::File&)> write; const char* reasonPart; };

    // Each case writes its file in its own way. The endless one is a link to /dev/zero, which
    // never reports an end, so a check of the file size beforehand is not enough: the reader has
    // to count the bytes it takes in and stop at 4194304.
    const std::vector<Case> cases {
        { "200,000 levels deep",  [&] (const juce::File& f) { f.replaceWithText (deep); },                                "deeper than 64" },
        { "truncated",            [&] (const juce::File& f) { f.replaceWithText (complete.substr (0, complete.size() / 2)); }, "syntax error" },
        { "endless",              [] (const juce::File& f) { ASSERT_TRUE (juce::File ("/dev/zero").createSymbolicLink (f, true)); },
                                  "larger than 4194304 bytes" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = presets.getChildFile ("hostile").getChildFile (juce::String (c.what).replaceCharacter (' ', '-') + ".vlpreset");
        // Creating a link does not create the folder around it, so the folder has to exist before
        // the case writes.
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        c.write (file);

        try
        {
            FileBackedPreset::load (file, nullptr);
            ADD_FAILURE() << "read";
        }
        catch (const std::exception& e)
        {
            // The message has to give the expected reason, so a refusal on other grounds does not
            // pass.
            EXPECT_NE (std::string (e.what()).find (c.reasonPart), std::string::npos) << e.what();
        }
    }
}

TEST_F (PresetFileFixture, NamesMustBeSinglePathComponents)
{
    // Name and category follow the same rule: neither may be empty, "." or "..", or contain a
    // slash, a backslash or a control character. Dots and spaces within a name are fine, as in
    // "Mr. Piano".
    const struct { const char* name; const char* category; bool accepted; } cases[] = {
        { "Warm", "Pianos", true },
        { "Mr. Piano", "Jazz & Blues", true },
        { "../escape", "Pianos", false },
        { "a/b", "Pianos", false },
        { "a\\b", "Pianos", false },
        { "..", "Pianos", false },
        { ".", "Pianos", false },
        { "", "Pianos", false },
        { "tab\tname", "Pianos", false },
        { "Warm", "..", false },
        { "Warm", "a/b", false },
        { "Warm", "", false },
        // A leading "~" is part of the name, never a home folder.
        { "~soft", "Pianos", true },
        { "Warm", "~", true },
        { "~root", "~nobody-here", true },
    };

    for (const auto& c : cases)
    {
        Preset preset;
        preset.name = c.name;

        if (c.accepted)
        {
            // Catching here turns an unexpected refusal into a failure that names the case, and
            // the loop carries on with the remaining ones.
            try
            {
                const auto saved = FileBackedPreset::createFromPreset (preset, c.category);
                EXPECT_TRUE (saved.getFile().isAChildOf (presets)) << saved.getFile().getFullPathName();
                EXPECT_EQ (saved.getFile().getFileName(), juce::String (c.name) + ".vlpreset");
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << c.name << " in " << c.category << ": " << e.what();
            }
        }
        else
            EXPECT_THROW (FileBackedPreset::createFromPreset (preset, c.category), std::runtime_error) << c.name << " in " << c.category;
    }

    EXPECT_FALSE (presets.getParentDirectory().getChildFile ("escape.vlpreset").exists());
}

TEST_F (PresetFileFixture, AFailedWriteIsAnError)
{
    // A plain file where a folder should be makes every write below it fail, even for root.
    const auto blocker = presets.getChildFile ("blocker");
    blocker.replaceWithText ("not a folder");

    Preset preset;
    preset.name = "cannot";
    EXPECT_THROW (FileBackedPreset::createFromPreset (preset, "blocker"), std::runtime_error);
    // Saving directly has to report the failure as well, not just the function that builds the
    // path from name and category.
    EXPECT_THROW (FileBackedPreset (preset, blocker.getChildFile ("cannot.vlpreset")).save(), std::runtime_error);
}

//==============================================================================
namespace
{
// Each parameter serves a purpose in the tests below: a bypass toggle, a finely stepped gain, a
// mode whose two configs differ in range, and an internal parameter whose default of 5 shows
// whether it was touched.
constexpr const char* chunkText = R"(
bypass: {name: bypass, type: toggle}
gain: {name: gain, type: db, range: {min: -60, max: 12, step: 0.01}}
mode:
  name: mode
  configs:
    coarse: {range: {min: 0, max: 1, step: 0.5}}
    fine: {range: {min: 0, max: 10}}
hidden: {name: hidden, internal: true, range: {min: 0, max: 100, step: 1}, default: 5}
)";

struct ChunkProcessor : velmora::Processor
{
    ChunkProcessor() : velmora::Processor (chunkText, loader, getDefaultProperties()) {}
    // Static because a base class is constructed before the members of the derived one: an
    // ordinary member would not exist yet when the constructor above passes it on.
    static inline velmora::ParameterLoader loader;
};

// Turns a chunk back into XML text for searching. A chunk that cannot be decoded gives an empty
// text, so a search for an attribute in it fails.
juce::String stateTreeText (const juce::MemoryBlock& chunk)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (chunk.getData(), static_cast<int> (chunk.getSize()));
    return xml != nullptr ? xml->toString() : juce::String();
}

// Puts any state text and path into a correctly framed chunk, so a test can spoil the content
// while the XML around it stays well formed.
juce::MemoryBlock chunkWith (const juce::String& state, const juce::String& path)
{
    juce::ValueTree tree ("stateTree");
    tree.setProperty ("state", state, nullptr);
    tree.setProperty ("lastLoadedPresetPath", path, nullptr);
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (*tree.createXml(), block);
    return block;
}
} // namespace

TEST_F (PresetFileFixture, HostChunkRoundTripRestoresLocksAndBypass)
{
    ChunkProcessor source;
    source.getParameter ("bypass")->setUserValue (1.0f);
    source.getParameter ("gain")->setUserValue (-6.5f);
    source.getParameter ("mode")->setConfig (1);
    // Set after the config, because 7 fits "fine" with its 0..10 but would be clamped to 1 on
    // "coarse".
    source.getParameter ("mode")->setUserValue (7.0f);
    source.getParameter ("hidden")->setUserValue (42.0f);
    source.getParameter ("hidden")->setLocked (true);

    juce::MemoryBlock chunk;
    source.getStateInformation (chunk);

    const auto* bytes = static_cast<const juce::uint8*> (chunk.getData());
    // The chunk has to begin with the marker JUCE puts before XML data, stored in little-endian
    // order, so that getXmlFromBinary() accepts it.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes), 0x21324356u);
    EXPECT_TRUE (stateTreeText (chunk).contains ("lastLoadedPresetPath=\"\""));

    ChunkProcessor restored;
    restored.getParameter ("hidden")->setLocked (true); // the user's lock in the new instance
    restored.setStateInformation (chunk.getData(), static_cast<int> (chunk.getSize()));

    EXPECT_FLOAT_EQ (restored.getParameter ("bypass")->getUserValue(), 1.0f);
    EXPECT_NEAR (restored.getParameter ("gain")->getUserValue(), -6.5f, 1.0e-4f);
    EXPECT_EQ (restored.getParameter ("mode")->getConfigIndex(), 1);
    EXPECT_NEAR (restored.getParameter ("mode")->getUserValue(), 7.0f, 1.0e-4f) << "value read in its own config";
    // The lock set in the new instance would keep a preset file from changing 5, but the host
    // state still has to bring back 42.
    EXPECT_FLOAT_EQ (restored.getParameter ("hidden")->getUserValue(), 42.0f) << "a host state restores locked parameters";
    EXPECT_TRUE (restored.getParameter ("hidden")->isLocked());
    EXPECT_FALSE (restored.getLastLoadedPreset().has_value());
}

TEST_F (PresetFileFixture, HostChunkRemembersThePresetFile)
{
    Preset saved;
    saved.name = "Bright";
    FileBackedPreset::createFromPreset (saved, "Pianos");

    ChunkProcessor processor;
    const auto state = juce::String (velmora::toJSON (processor.createPreset ("x", true).getState()));

    // The chunk is built twice, once for its data and once for its size. Both temporaries live
    // until the end of the full expression, so the pointer stays valid during the call.
    processor.setStateInformation (chunkWith (state, "Pianos/Bright.vlpreset").getData(), static_cast<int> (chunkWith (state, "Pianos/Bright.vlpreset").getSize()));
    ASSERT_TRUE (processor.getLastLoadedPreset().has_value());
    EXPECT_EQ (processor.getLastLoadedPreset()->name, "Bright");

    juce::MemoryBlock chunk;
    processor.getStateInformation (chunk);
    EXPECT_TRUE (stateTreeText (chunk).contains ("lastLoadedPresetPath=\"Pianos/Bright.vlpreset\""));

    const juce::File outside = presets.getParentDirectory().getChildFile ("outside.vlpreset");
    // A readable preset really exists outside the folder, so the paths leading to it have to be
    // turned down for where they point and not for a missing file.
    FileBackedPreset (saved, outside).save();

    // keepsPrevious means the path is not followed and the preset set before the call stays.
    // Climbing out with "..", also written with backslashes, absolute paths and a leading "~" all
    // count as such.
    const struct { const char* path; bool keepsPrevious; } cases[] = {
        { "Pianos/missing.vlpreset", true },
        { "../outside.vlpreset", true },
        { "Pianos/../../outside.vlpreset", true },
        { "Pianos\\..\\..\\outside.vlpreset", true },
        { "/etc/passwd", true },
        { "~/outside.vlpreset", true },
        { "", false },
    };

    for (const auto& c : cases)
    {
        // Set again in every round, so that the outcome of one case does not carry over into the
        // next.
        processor.setLastLoadedPreset (FileBackedPreset (saved, presets.getChildFile ("Pianos/Bright.vlpreset")), false);
        const auto block = chunkWith (state, c.path);
        processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()));
        EXPECT_EQ (processor.getLastLoadedPreset().has_value(), c.keepsPrevious) << c.path;
    }
}

TEST_F (PresetFileFixture, UnreadableChunksChangeNothingTheyCannotRead)
{
    ChunkProcessor processor;
    processor.getParameter ("gain")->setUserValue (-12.0f);

    const char garbage[] = "not a chunk at all";
    processor.setStateInformation (garbage, sizeof (garbage));

    // Both halves of these chunks are unusable: the state cannot be applied and the path names no
    // existing file. The call has to return normally, because an exception would pass into the
    // host.
    for (const auto* state : { "{", "", R"({"paramStates": 5})", R"({"name": "no states"})" })
    {
        const auto block = chunkWith (state, "Pianos/missing.vlpreset");
        EXPECT_NO_THROW (processor.setStateInformation (block.getData(), static_cast<int> (block.getSize()))) << state;
    }

    EXPECT_FLOAT_EQ (processor.getParameter ("gain")->getUserValue(), -12.0f);

    // This time the preset file exists but is not valid JSON, so loading it throws. That must not
    // leave the call either, and no preset may be remembered.
    presets.getChildFile ("Pianos/corrupt.vlpreset").replaceWithText ("{ nope");
    const auto block = chunkWith ("{", "Pianos/corrupt.vlpreset");
    EXPECT_NO_THROW (processor.setStateInformation (block.getData(), static_cast<int> (block.getSize())));
    EXPECT_FALSE (processor.getLastLoadedPreset().has_value());
}

TEST_F (PresetFileFixture, HostileChunksChangeNothingAndAreLogged)
{
    ChunkProcessor processor;
    // -12 and the preset "Bright" are the starting point that each refused chunk below has to
    // leave unchanged.
    processor.getParameter ("gain")->setUserValue (-12.0f);

    Preset saved;
    saved.name = "Bright";
    processor.setLastLoadedPreset (FileBackedPreset::createFromPreset (saved, "Pianos"), false);

    ChunkProcessor source;
    source.getParameter ("gain")->setUserValue (3.0f);
    juce::MemoryBlock complete;
    source.getStateInformation (complete);

    // Writes the framing by hand: marker, text length, text and a closing zero byte. chunkWith()
    // always produces well-formed XML and so cannot carry broken markup.
    const auto chunkOfText = [] (const std::string& text)
    {
        juce::MemoryBlock block;
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt (static_cast<int> (text.size()));
        out.write (text.data(), text.size());
        out.writeByte (0);
        return block;
    };

    // The header survives and still announces the full length, while the text stops halfway.
    const auto truncated = [&] { juce::MemoryBlock b (complete); b.setSize (complete.getSize() / 2); return b; }();

    const auto huge = []
    {
        // 8 bytes of header plus a text one byte above the limit add up to the 9 extra bytes. The
        // size announced in the header agrees with the real one, so it is the limit that refuses
        // the chunk, not a mismatch.
        juce::MemoryBlock b (velmora::Processor::maximumStateSize + 9, true);
        // Both header fields are little-endian in the chunk, so they are swapped on big-endian
        // machines.
        static_cast<juce::uint32*> (b.getData())[0] = juce::ByteOrder::swapIfBigEndian (0x21324356u);
        static_cast<juce::uint32*> (b.getData())[1] = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint32> (velmora::Processor::maximumStateSize + 1));
        return b;
    }();

    // The elements are never closed, but the depth limit of 64 has to be hit long before the end
    // of the text.
    std::string deepXML = "<stateTree state=\"{}\" lastLoadedPresetPath=\"\">";

    for (int i = 0; i < 100000; ++i)
        deepXML += "<a>";

    struct Case { const char* what; juce::MemoryBlock chunk; const char* logged; };

    // The JSON case is wrapped in valid XML and names an existing preset, so it gets past the
    // outer layer and is refused for its state. The entity case has to be turned down at the
    // DOCTYPE itself, before the source it names is opened.
    const std::vector<Case> cases {
        { "XML 100,000 levels deep",  chunkOfText (deepXML),                                                       "elements nest deeper than 64" },
        { "JSON 200,000 levels deep", chunkWith (juce::String::repeatedString ("[", 200000), "Pianos/Bright.vlpreset"), "arrays and objects nest deeper than 64" },
        { "larger than the limit",    huge,                                                                        "larger than 67108864 bytes" },
        { "truncated",                truncated,                                                                   "the text ends inside" },
        { "an external entity",       chunkOfText ("<!DOCTYPE s SYSTEM \"/dev/zero\"><stateTree state=\"&e;\"/>"), "<!DOCTYPE" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_NO_THROW (processor.setStateInformation (c.chunk.getData(), static_cast<int> (c.chunk.getSize())));
        EXPECT_FLOAT_EQ (processor.getParameter ("gain")->getUserValue(), -12.0f);
        ASSERT_TRUE (processor.getLastLoadedPreset().has_value());
        EXPECT_EQ (processor.getLastLoadedPreset()->name, "Bright");

        // Each case looks for a different reason, so an entry left by an earlier case is not taken
        // for its own.
        const auto log = getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString();
        EXPECT_TRUE (log.contains ("host state not")) << log;
        EXPECT_TRUE (log.contains (c.logged)) << log;
    }

    processor.setStateInformation (complete.getData(), static_cast<int> (complete.getSize()));
    EXPECT_NEAR (processor.getParameter ("gain")->getUserValue(), 3.0f, 1.0e-4f) << "the same processor still restores a good chunk";
}

TEST_F (PresetFileFixture, PresetFilesNeverOverrideLocksOrBypass)
{
    // The file claims to be a host state and gives values for the bypass and for a locked
    // parameter. Loading has to ignore the claim, although the same key does decide the flag when
    // an object is read directly.
    const auto file = presets.getChildFile ("Shared/claims-host.vlpreset");
    file.create();
    file.replaceWithText (R"({"dawState": true, "name": "claims-host", "paramStates": [)"
                          R"(["bypass", 1, "default", 0, false], ["hidden", 99, "default", 0, false], ["gain", -3, "default", 0, false]]})");

    ChunkProcessor processor;
    processor.getParameter ("hidden")->setLocked (true);

    const auto loaded = FileBackedPreset::load (file, nullptr);
    ASSERT_TRUE (loaded.has_value());
    EXPECT_FALSE (loaded->isDAWSaveState);

    // Remembering the preset also applies it: gain moves to -3, while bypass stays at 0 and the
    // locked parameter keeps its default of 5 instead of 99.
    processor.setLastLoadedPreset (*loaded, false);
    EXPECT_FLOAT_EQ (processor.getParameter ("bypass")->getUserValue(), 0.0f);
    EXPECT_FLOAT_EQ (processor.getParameter ("hidden")->getUserValue(), 5.0f);
    // The entry in the file ends with false, which would release the lock if it were taken over.
    EXPECT_TRUE (processor.getParameter ("hidden")->isLocked());
    EXPECT_NEAR (processor.getParameter ("gain")->getUserValue(), -3.0f, 1.0e-4f);
    EXPECT_EQ (processor.getLastLoadedPreset()->name, "claims-host");
}
