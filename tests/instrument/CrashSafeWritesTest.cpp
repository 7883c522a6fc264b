/*
 * Kills a separate writer process at random moments and checks that the files it leaves can still
 * be read whole. killRepeatedly starts the writer, waits for its ready file, kills it and passes
 * the folder to the check for that kind. Files stay in place between kills, so a later writer
 * works on what an earlier one left. The text checks rest on isWholeText, which needs nothing but
 * the text itself, while conversions and downloads are compared with their source data. The
 * download kind also needs a server that lives through the whole loop, so it is run apart from the
 * table of checks.
 */
#include "framework/FileBackedPreset.h"
#include "framework/Resources.h"
#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "sampler/FileBackedMapping.h"
#include "support/TestEnvironment.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <functional>

namespace
{
// With up to 249 ms of random delay before a kill, 25 kills add at most about 6.2 seconds of such
// waiting to a kind.
constexpr int killsPerKind = 25;

/** True for "v<N>:<L>:" followed by exactly L filler characters of round N, as the writer
    writes them: a part of one is never mistaken for a whole one. */
::testing::AssertionResult isWholeText (const juce::String& text)
{
    // "v27:3:bbb" splits into round 27, length 3 and filler "bbb". A text cut to "v27:3" still
    // yields round and length, but its empty filler then fails the length comparison.
    const auto round = text.fromFirstOccurrenceOf ("v", false, false).upToFirstOccurrenceOf (":", false, false);
    const auto rest = text.fromFirstOccurrenceOf (":", false, false);
    const auto length = rest.upToFirstOccurrenceOf (":", false, false);
    const auto filler = rest.fromFirstOccurrenceOf (":", false, false);

    // containsOnly is true for an empty string, so the isEmpty tests are needed to reject a text
    // cut before its digits.
    if (! text.startsWith ("v") || ! round.containsOnly ("0123456789") || round.isEmpty()
        || ! length.containsOnly ("0123456789") || length.isEmpty())
        return ::testing::AssertionFailure() << "not a written text: " << text.substring (0, 40);

    // The letter follows from the round: 27 % 26 is 1, so round 27 is filled with 'b'.
    const auto expected = static_cast<juce::juce_wchar> ('a' + round.getIntValue() % 26);

    // Length alone would miss a mix of two rounds: "v27:3:bbc" has three characters, but a "c"
    // remains once every 'b' is removed.
    if (filler.length() != length.getIntValue() || filler.removeCharacters (juce::String::charToString (expected)).isNotEmpty())
        return ::testing::AssertionFailure() << "round " << round << " is cut: " << filler.length() << " of " << length << " characters";

    return ::testing::AssertionSuccess();
}

/** The names in the folder that are not hidden: a leftover temporary file must never look like
    one of the product's files to a folder scan. */
juce::Array<juce::File> getVisibleFiles (const juce::File& folder, const juce::String& pattern)
{
    return folder.findChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles, false, pattern);
}

// An ASSERT here leaves just this function. The loop in killRepeatedly notices it through
// HasFatalFailure and starts no further writer.
void checkPresets (const juce::File& folder)
{
    ASSERT_TRUE (folder.getChildFile ("current.vlpreset").existsAsFile()) << "the preset that was there is gone";

    for (const auto& file : getVisibleFiles (folder, "*"))
    {
        // The writer's marker file lies in the same folder and is no preset.
        if (file.getFileName() == "ready")
            continue;

        SCOPED_TRACE (file.getFileName());
        ASSERT_TRUE (file.hasFileExtension ("vlpreset")) << "a file no preset scan expects";

        try
        {
            // Damage can show up as an exception or as an empty result, and both count as
            // failures. The catch lets the remaining files be checked too.
            const auto preset = FileBackedPreset::load (file, nullptr);
            ASSERT_TRUE (preset.has_value()) << "empty";
            EXPECT_TRUE (isWholeText (juce::String (preset->name)));
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << e.what();
        }
    }
}

void checkMapping (const juce::File& folder)
{
    // The marker can be counted on here, because killRepeatedly runs the check after it has seen
    // it. A visible leftover would make the count 3.
    ASSERT_EQ (getVisibleFiles (folder, "*").size(), 2) << "current.sm2 and ready, nothing beside them";
    std::string error;
    const auto mapping = sampler2::FileBackedMapping::load (folder.getChildFile ("current.sm2"), &error);
    ASSERT_TRUE (mapping.has_value()) << error;
    EXPECT_TRUE (isWholeText (juce::String (mapping->getState().getName())));
}

// The folder argument is unused: the settings are read from getUserDataFolder(), so the writer
// process has to resolve that to the same place as this one.
void checkSettings (const juce::File&)
{
    const auto config = getUserDataFolder().getChildFile ("config");
    const auto document = juce::parseXML (config);
    ASSERT_NE (document, nullptr) << "the settings file does not parse";
    const auto* value = document->getChildByAttribute ("name", "text");
    ASSERT_NE (value, nullptr) << "the setting is gone";
    EXPECT_TRUE (isWholeText (value->getStringAttribute ("val")));
}

void checkErrorLog (const juce::File&)
{
    const auto log = getUserDataFolder().getChildFile ("error-log.txt");
    const auto text = log.loadFileAsString();
    ASSERT_TRUE (text.isNotEmpty());
    // The size limit has to hold after a kill as well, not just after an orderly exit.
    EXPECT_LE (log.getSize(), Resources::ErrorLog::maximumSize);

    juce::StringArray lines;
    lines.addTokens (text, "\n", {});

    // An append is one write, which a kill can cut where it crosses a page: only the line a
    // writer died in may be unfinished, the last one or one that the next writer's banner follows.
    if (! text.endsWith ("\n"))
        lines.remove (lines.size() - 1);

    // A new writer starts its log with these lines, so one of them after a cut line marks where
    // the previous writer died.
    const auto isBanner = [] (const juce::String& line)
    {
        return line.containsOnly ("*") || line == "======= log started ========" || line.startsWith ("Log started: ");
    };

    for (int i = 0; i < lines.size(); ++i)
    {
        // The text was split at "\n" alone, so lines that end in "\r\n" still carry the "\r".
        const auto line = lines[i].trimCharactersAtEnd ("\r");
        const auto next = lines[i + 1].trimCharactersAtEnd ("\r");
        // "v3:5:dd" followed by a row of asterisks is excused, but followed by "v4:2:ee" it is a
        // failure. Reading one past the end of a StringArray gives an empty string, so the size
        // test is needed to keep that from excusing the final entry.
        const auto diedHere = i + 1 < lines.size() && (next.isEmpty() || isBanner (next));

        if (! isBanner (line) && line.isNotEmpty() && ! diedHere)
        {
            ASSERT_TRUE (isWholeText (line));
        }
    }
}

/** Every WAV copy holds all of its monolith; every mapping reads. */
void checkConversions (const juce::File& folder)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    const auto readAll = [&formats] (const juce::File& file, juce::AudioBuffer<float>& into)
    {
        const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            return false;

        // The buffer takes the file's own size, so a cut file that still opens gives a shorter
        // buffer, which the length comparison further down catches.
        into.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
        return reader->read (&into, 0, into.getNumSamples(), 0, true, true);
    };

    for (const auto& setFolder : folder.findChildFiles (juce::File::findDirectories | juce::File::ignoreHiddenFiles, false))
    {
        SCOPED_TRACE (setFolder.getFileName());

        // A leftover under any other visible name fails here, as a folder scan could pick it up.
        for (const auto& file : getVisibleFiles (setFolder, "*"))
            ASSERT_TRUE (juce::StringArray ({ "set.xml", "mono.flac", "mono.wav", "set.sm2" }).contains (file.getFileName()))
                << file.getFileName();

        // The kill may come before the mapping or the WAV copy is made, so a missing one is fine;
        // one that exists has to be whole.
        if (const auto mappingFile = setFolder.getChildFile ("set.sm2"); mappingFile.exists())
        {
            std::string error;
            EXPECT_TRUE (sampler2::FileBackedMapping::load (mappingFile, &error).has_value()) << error;
        }

        juce::AudioBuffer<float> copy, original;

        if (setFolder.getChildFile ("mono.wav").exists())
        {
            ASSERT_TRUE (readAll (setFolder.getChildFile ("mono.wav"), copy)) << "the WAV copy does not read";

            // The monolith is the writer's own fixture, written plainly: only a whole one counts.
            if (readAll (setFolder.getChildFile ("mono.flac"), original) && original.getNumSamples() > 0)
            {
                // Must come before the loop below, which uses the copy's length to index the
                // original too.
                ASSERT_EQ (copy.getNumSamples(), original.getNumSamples()) << "the WAV copy is cut";

                // Compared without tolerance, so the conversion has to keep each sample value
                // exactly.
                for (int i = 0; i < copy.getNumSamples(); ++i)
                    ASSERT_EQ (copy.getSample (0, i), original.getSample (0, i)) << "sample " << i;
            }
        }
    }
}

//==============================================================================
/** A pack served on loopback for the download writer. */
struct ServedPack
{
    // The server is the first member, so its root folder can be used as soon as the constructor
    // body runs.
    explicit ServedPack (const juce::File& work) : server (work)
    {
        wave.setSize (200000);

        // 7919 and 251 share no factor, so the bytes run through all values from 0 to 250 before
        // they repeat: 0, 138, 25 and so on. Data that was shifted or left blank therefore doesn't
        // match.
        for (size_t i = 0; i < wave.getSize(); ++i)
            wave[i] = static_cast<char> ((i * 7919) % 251);

        velmora::test::writeZip (server.getRoot().getChildFile ("pack.zip"),
                                 { velmora::test::zipEntry ("Pack/readme.txt", "read me"), { "Pack/samples/a.wav", wave } });
        // Read back from the file, so a zip found in a target folder can be compared with exactly
        // what was served.
        server.getRoot().getChildFile ("pack.zip").loadFileAsData (packBytes);
    }

    velmora::test::PackServer server;
    juce::MemoryBlock wave, packBytes;
};

void checkDownloads (const juce::File& folder, const ServedPack& pack)
{
    for (const auto& target : folder.findChildFiles (juce::File::findDirectories | juce::File::ignoreHiddenFiles, false))
    {
        SCOPED_TRACE (target.getFileName());
        // Keyed by bare file name, because the pack's folders are not expected in the target:
        // Pack/samples/a.wav is looked up as a.wav.
        const std::map<juce::String, juce::MemoryBlock> expected {
            { "pack.zip", pack.packBytes },
            { "readme.txt", juce::MemoryBlock ("read me", 7) },
            { "a.wav", pack.wave },
        };

        // A file that is absent is no failure, since the kill may have come before it was
        // installed. A visible one must match byte for byte.
        for (const auto& file : getVisibleFiles (target, "*"))
        {
            const auto found = expected.find (file.getFileName());
            ASSERT_NE (found, expected.end()) << file.getFileName() << " was not in the pack";

            juce::MemoryBlock bytes;
            file.loadFileAsData (bytes);
            EXPECT_TRUE (bytes == found->second) << file.getFileName() << " is cut: " << bytes.getSize() << " of " << found->second.getSize() << " bytes";
        }
    }
}

//==============================================================================
class CrashSafeWrites : public ::testing::TestWithParam<const char*>
{
protected:
    /** Runs the writer until it has written once, lets it go on for a random moment, kills it
        with SIGKILL and checks what it left, again and again on the same files. */
    void killRepeatedly (const juce::StringArray& extraArguments, const std::function<void (const juce::File&)>& check)
    {
        // Seeded from the kind's name, so a kind draws the same delays on each run with the same
        // standard library.
        juce::Random random (static_cast<juce::int64> (std::hash<std::string>() (GetParam())));

        for (int kill = 0; kill < killsPerKind && ! HasFatalFailure(); ++kill)
        {
            SCOPED_TRACE ("kill " + juce::String (kill));
            const auto ready = folder.getChildFile ("ready");
            // The marker of the previous writer would otherwise end the wait below before the new
            // writer has finished a round.
            ready.deleteFile();

            juce::StringArray arguments { CORVANTIDE_CRASH_WRITER, GetParam(), folder.getFullPathName() };
            arguments.addArray (extraArguments);
            juce::ChildProcess writer;
            // The flags value 0 captures neither output stream, as nothing here would read them.
            ASSERT_TRUE (writer.start (arguments, 0));

            // Waits up to 2000 times 5 ms, about 10 seconds, and gives up early if the writer
            // exits by itself.
            for (int i = 0; i < 2000 && ! ready.exists() && writer.isRunning(); ++i)
                juce::Thread::sleep (5);

            ASSERT_TRUE (ready.exists()) << "the writer never finished a round";
            juce::Thread::sleep (random.nextInt (250));
            ASSERT_TRUE (writer.kill());
            // The process has to be gone before the check reads the files, or it might still be
            // changing them.
            writer.waitForProcessToFinish (5000);

            check (folder);
        }
    }

    velmora::test::ScopedTestHome home;
    juce::File folder = home.getFolder().getChildFile ("written");
};

TEST_P (CrashSafeWrites, AKilledWriterLeavesTheOldFileOrTheNewOneWhole)
{
    const std::string kind = GetParam();

    if (kind == "download")
    {
        // The pack is held by reference in the check and served throughout the loop, so it has to
        // outlive killRepeatedly. Its folder is separate from the one being checked.
        ServedPack pack (home.getFolder().getChildFile ("server"));
        ASSERT_TRUE (pack.server.isRunning());
        killRepeatedly ({ pack.server.url ("pack.zip") }, [&pack] (const juce::File& f) { checkDownloads (f, pack); });
        return;
    }

    // A kind added to the list at the end of the file needs an entry here, otherwise at() throws;
    // "download" has returned by now.
    const std::map<std::string, std::function<void (const juce::File&)>> checks {
        { "preset",    checkPresets },
        { "mapping",   checkMapping },
        { "settings",  checkSettings },
        { "errorlog",  checkErrorLog },
        { "converted", checkConversions },
    };

    killRepeatedly ({}, checks.at (kind));
}

// The kind becomes part of the test name, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P (EveryKindOfFile, CrashSafeWrites,
                          ::testing::Values ("preset", "mapping", "settings", "errorlog", "converted", "download"),
                          [] (const auto& kind) { return std::string (kind.param); });
} // namespace
