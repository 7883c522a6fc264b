/*  Writes one kind of the product's files over and over, with the product's own code, until it is
    killed: the crash-safety test stops it at random moments and then reads what it left.

    crash_writer KIND FOLDER [URL]
      preset     FOLDER/current.vlpreset replaced, and a new FOLDER/new-N.vlpreset each round
      mapping    FOLDER/current.sm2 replaced through the mapping manager
      settings   the settings file of the user data folder
      errorlog   the error log of the user data folder
      converted  FOLDER/N/set.sm2 and its WAV copy FOLDER/N/mono.wav, converted from a legacy set
      download   FOLDER/N/pack.zip downloaded from URL and unpacked beside it

    Every text written is "v<N>:<L>:" and L filler characters, so a reader can tell a whole one
    from a part. FOLDER/ready appears once the first round is done.
*/
#include "framework/FileBackedPreset.h"
#include "framework/Resources.h"
#include "instrument/downloads/DownloadJob.h"
#include "sampler/FileBackedMapping.h"
#include "sampler/MappingManager.h"
#include "sampler/PreloadSettings.h"
#include "sampler/SampleMapConverter.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdio>
#include <iostream>

namespace
{
juce::Random random;

/** "v<N>:<L>:" and L characters; L between a few bytes and several pages. */
juce::String makeText (int round, int longest = 40000)
{
    const auto length = random.nextInt ({ 1, longest });
    return "v" + juce::String (round) + ":" + juce::String (length) + ":"
           + juce::String::repeatedString (juce::String::charToString (static_cast<juce::juce_wchar> ('a' + round % 26)), length);
}

void pump (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

void markReady (const juce::File& folder, int round)
{
    if (round == 1)
        folder.getChildFile ("ready").create();
}

//==============================================================================
[[noreturn]] void writePresets (const juce::File& folder)
{
    for (int round = 1;; ++round)
    {
        Preset preset (false);
        preset.name = makeText (round).toStdString();
        FileBackedPreset (preset, folder.getChildFile ("current.vlpreset")).saveTo (folder.getChildFile ("current.vlpreset"));
        FileBackedPreset (preset, folder.getChildFile ("new-" + juce::String (round) + ".vlpreset"))
            .saveTo (folder.getChildFile ("new-" + juce::String (round) + ".vlpreset"));
        markReady (folder, round);
    }
}

[[noreturn]] void writeMappings (const juce::File& folder)
{
    sampler2::PreloadSettings settings;
    sampler2::MappingManager manager (settings, false);
    const auto file = folder.getChildFile ("current.sm2");

    for (int round = 1;; ++round)
    {
        const sampler2::MappingState state ({ sampler2::Layer ("keys", "#000000") }, makeText (round).toStdString());
        manager.saveToFile (sampler2::FileBackedMapping (file, state, state.toJSON ({})), false, 2, {}, {});
        markReady (folder, round);
    }
}

[[noreturn]] void writeSettings (const juce::File& folder)
{
    const auto resources = Resources::getInstance();

    for (int round = 1;; ++round)
    {
        auto& config = resources->getConfigFile();
        config.setValue ("text", makeText (round));
        config.save();
        markReady (folder, round);
    }
}

[[noreturn]] void writeErrorLog (const juce::File& folder)
{
    const auto resources = Resources::getInstance();

    for (int round = 1;; ++round)
    {
        // Shorter than the longest line the log keeps whole.
        resources->errorLog.logMessage (makeText (round, 12000));
        markReady (folder, round);
    }
}

//==============================================================================
class ConversionWaiter : public sampler2::SampleMapConverter::Listener
{
public:
    void conversionFinished (const juce::File&, const sampler2::FileBackedMapping&) override  { ended = true; }
    void conversionFailed (const juce::File&, const juce::String& reason) override
    {
        std::cerr << "conversion failed: " << reason << std::endl;
        ended = true;
    }

    std::atomic<bool> ended { false };
};

/** A legacy set with one note-on sound in a FLAC monolith, so both the mapping and a WAV copy
    are written. */
void writeLegacySet (const juce::File& folder, int numSamples)
{
    const auto monolith = folder.getChildFile ("mono.flac");
    juce::FlacAudioFormat flac;
    std::unique_ptr<juce::AudioFormatWriter> writer (flac.createWriterFor (new juce::FileOutputStream (monolith), 48000.0, 1, 24, {}, 0));
    juce::AudioBuffer<float> sound (1, numSamples);

    for (int i = 0; i < numSamples; ++i)
        sound.setSample (0, i, 0.25f * std::sin (static_cast<float> (i) * 0.05f));

    writer->writeFromAudioSampleBuffer (sound, 0, numSamples);
    writer.reset();

    const auto end = juce::String (numSamples);
    const auto xml = "<set name=\"Grand\" monolithpath=\"" + monolith.getFullPathName() + "\">"
                     "<layer trigger=\"Note On\"><sounds><sound monolithStartSample=\"0\" monolithEndSample=\"" + end
                     + "\" endSample=\"" + end + "\" usingMonolith=\"1\"><point noteVel=\"60|64\"/></sound></sounds></layer></set>";
    folder.getChildFile ("set.xml").replaceWithText (xml);
}

[[noreturn]] void writeConversions (const juce::File& folder)
{
    sampler2::SampleMapConverter converter;
    ConversionWaiter waiter;
    converter.addListener (&waiter);

    for (int round = 1;; ++round)
    {
        const auto setFolder = folder.getChildFile (juce::String (round));
        setFolder.createDirectory();
        writeLegacySet (setFolder, 48000 * (1 + round % 4));

        waiter.ended = false;
        converter.queueConversion (setFolder.getChildFile ("set.xml"));

        while (! waiter.ended)
            pump (1);

        markReady (folder, round);
    }
}

[[noreturn]] void writeDownloads (const juce::File& folder, const juce::String& url)
{
    for (int round = 1;; ++round)
    {
        const auto target = folder.getChildFile (juce::String (round)).getChildFile ("pack.zip");
        target.getParentDirectory().createDirectory();
        DownloadJob job ("pack", url, target, round);
        job.start();

        while (! job.hasEnded())
            pump (1);

        if (job.getStatus() != DownloadStatus::Complete)
            std::cerr << "download ended: " << job.getError() << std::endl;

        markReady (folder, round);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: crash_writer KIND FOLDER [URL]" << std::endl;
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::String kind (argv[1]);
    const juce::File folder (juce::String::fromUTF8 (argv[2]));
    folder.createDirectory();

    if (kind == "preset")     writePresets (folder);
    if (kind == "mapping")    writeMappings (folder);
    if (kind == "settings")   writeSettings (folder);
    if (kind == "errorlog")   writeErrorLog (folder);
    if (kind == "converted")  writeConversions (folder);
    if (kind == "download" && argc > 3)  writeDownloads (folder, juce::String::fromUTF8 (argv[3]));

    std::cerr << "unknown kind " << kind << std::endl;
    return 2;
}
