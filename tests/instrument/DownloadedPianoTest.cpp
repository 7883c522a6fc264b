/*
 * Follows a piano pack from the server to the sound it makes. It zips a mapping of sine waves, has
 * the processor's download manager fetch it into the empty mappings folder, waits for the library
 * to list it, then renders a note offline and measures its level and pitch. The test never asks
 * for a rescan or a load: both have to follow from the download.
 */
#include "instrument/CorvantideProcessor.h"

#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

namespace
{
using velmora::test::pumpUntil;

constexpr double rate = 48000.0;
constexpr int blockSize = 256;

// A first start with an empty mappings folder: the page downloads a piano pack, the library
// finds the mapping it brought, and the instrument plays it.
TEST (DownloadedPiano, APackDownloadedIntoTheMappingsFolderIsListedLoadedAndPlayed)
{
    velmora::test::ScopedTestHome home;
    velmora::test::PackServer server (home.getFolder().getChildFile ("server"));
    ASSERT_TRUE (server.isRunning());

    const auto staging = home.getFolder().getChildFile ("staging");
    // Notes 57, 69 and 81 are A at 220, 440 and 880 Hz, so a wrongly chosen sample would be an
    // octave off.
    ASSERT_TRUE (velmora::test::writeSineMapping (staging, "sines", { 57, 69, 81 }, "piano", 2.0, rate).existsAsFile());
    ASSERT_TRUE (velmora::test::writeZipOfFolder (server.getRoot().getChildFile ("piano-pack.zip"), staging, "Piano Pack"));

    std::unique_ptr<CorvantideProcessor> processor (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
    // Set before any rendering: an offline render may wait for a mapping to load, where a live one
    // could not.
    processor->setNonRealtime (true);
    processor->setRateAndBufferSizeDetails (rate, blockSize);
    processor->prepareToPlay (rate, blockSize);

    auto& library = processor->getMappingFileManager();
    // Without this wait the library would look empty just because it had not scanned yet.
    ASSERT_TRUE (pumpUntil ([&] { return library.hasScanned(); }));
    ASSERT_TRUE (library.getLibrary().empty());

    const auto mappings = library.getMappingsPath();
    auto& downloads = processor->getDownloadAttachment().getDownloadManager();
    const auto id = downloads.queueDownload ("Piano", server.url ("piano-pack.zip"), mappings.getChildFile ("piano-pack.zip").getFullPathName());

    ASSERT_TRUE (pumpUntil ([&] { return downloads.getJob (id)->getStatus() == DownloadStatus::Complete; }, 30000))
        << downloads.getDownloads().dump();
    // Once unpacked, the zip itself is not kept among the mappings.
    EXPECT_FALSE (mappings.getChildFile ("piano-pack.zip").exists());

    // The zip holds the mapping inside "Piano Pack", but packs are installed without their
    // folders, so it is expected directly in the mappings folder.
    const auto mappingFile = mappings.getChildFile ("sines.sm2");
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto listed = library.getLibrary();
        return listed.size() == 1 && listed.front().file == mappingFile;
    }, 10000)) << "the library did not list the downloaded mapping";

    // The offline render waits for the mapping that now loads by itself.
    juce::AudioBuffer<float> out (2, static_cast<int> (1.5 * rate)), block (2, blockSize);
    juce::MidiBuffer midi;

    // 1.5 seconds are 72000 samples: 281 blocks of 256 and a last one of 64, which is why the
    // length is worked out for each block.
    for (int start = 0; start < out.getNumSamples(); start += blockSize)
    {
        const auto length = std::min (blockSize, out.getNumSamples() - start);
        block.setSize (2, length, false, false, true);
        midi.clear();

        // One A at 440 Hz at the very start, never released, so it is held for the whole render.
        if (start == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 69, static_cast<juce::uint8> (100)), 0);

        processor->processBlock (block, midi);

        for (int c = 0; c < 2; ++c)
            out.copyFrom (c, start, block, c, 0, length);
    }

    // Checks that the mapping came from the pack, so the sound measured next can't belong to
    // another one.
    ASSERT_TRUE (processor->getSampler().getLastSavedMapping().has_value());
    EXPECT_EQ (processor->getSampler().getLastSavedMapping()->fileBackedMapping.file, mappingFile);
    // Measuring from sample 4800 leaves out the start of the note.
    EXPECT_GT (velmora::test::peakDecibels (out, static_cast<int> (0.1 * rate), static_cast<int> (1.0 * rate)), -12.0f);

    // Three cents at 440 Hz are about 0.76 Hz. Samples played at 44100 Hz instead of 48000 would
    // be some 147 cents off, so a mistake in the rate shows here too.
    const auto frequency = velmora::test::measureFrequency (out, 0, static_cast<int> (0.1 * rate), static_cast<int> (1.0 * rate), rate);
    EXPECT_NEAR (velmora::test::centsBetween (frequency, 440.0), 0.0, 3.0);
}

} // namespace
