/*
 * Tests a cache that hands out shared readers for audio files: the same reader while a file is
 * unchanged and its reader is in use, a new one once the file changes or is removed from the
 * cache. The files are ramps whose sample values follow from their position, so a read from the
 * wrong place or channel shows up as a wrong number. Readers are held through shared pointers, and
 * several tests check what a holder may still do after the cache has moved on.
 */
#include "sampler/AudioFileReaderCache.h"

#include "AudioFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using namespace sampler2;

// Each test gets its own home folder and an empty cache. The cache is declared last and so is
// destroyed before the home its files live in.
class AudioFileReaderCacheTest : public ::testing::Test
{
protected:
    juce::File file (const char* name) const    { return home.getFolder().getChildFile (name); }

    velmora::test::ScopedTestHome home;
    AudioFileReaderCache cache;
};

//==============================================================================
TEST_F (AudioFileReaderCacheTest, OpensEachFormatOnceAndReadsIt)
{
    for (const auto* name : { "ramp.wav", "ramp.flac", "ramp.aiff" })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (sampler2::test::writeRamp (file (name), 3000, 2));

        const auto reader = cache.getReader (file (name));
        ASSERT_NE (reader, nullptr);
        ASSERT_TRUE (reader->isOpen());
        EXPECT_EQ (reader->getNumChannels(), 2);
        EXPECT_DOUBLE_EQ (reader->getSampleRate(), 48000.0);
        EXPECT_EQ (reader->getLengthInSamples(), 3000);
        EXPECT_EQ (cache.getReader (file (name)), reader);

        juce::AudioBuffer<float> buffer (2, 100);
        // Fills the buffer from index 0 with 100 samples starting at sample 2000, so index 7 holds
        // sample 2007: 2007 / 8192 on the first channel. The second channel carries the same ramp
        // negated.
        ASSERT_TRUE (reader->read (buffer, 0, 100, 2000));
        EXPECT_FLOAT_EQ (buffer.getSample (0, 7), sampler2::test::rampValue (2007, 0));
        EXPECT_FLOAT_EQ (buffer.getSample (1, 99), sampler2::test::rampValue (2099, 1));
        EXPECT_FALSE (reader->read (buffer, 50, 100, 0)) << "past the destination";
    }
}

TEST_F (AudioFileReaderCacheTest, Failures)
{
    file ("notes.txt").replaceWithText ("not audio");
    file ("broken.wav").replaceWithText ("RIFF");

    EXPECT_EQ (cache.getReader (file ("notes.txt")), nullptr) << "no format for the extension";

    // A known extension with unreadable content gives a reader that is not open, whereas an
    // unknown extension gives null; a caller has to check for both.
    const auto broken = cache.getReader (file ("broken.wav"));
    ASSERT_NE (broken, nullptr);
    EXPECT_FALSE (broken->isOpen());
    EXPECT_EQ (broken->getNumChannels(), 0);
    EXPECT_EQ (broken->getLengthInSamples(), 0);

    juce::AudioBuffer<float> buffer (1, 10);
    EXPECT_FALSE (broken->read (buffer, 0, 10, 0));
    EXPECT_EQ (cache.getReader (file ("broken.wav")), broken) << "an unchanged file is not reopened";
}

TEST_F (AudioFileReaderCacheTest, RetriesAFileThatFailedOnceItIsComplete)
{
    // A WAV that is still being extracted: only its first bytes exist yet.
    file ("late.wav").replaceWithText ("RIFF");
    ASSERT_FALSE (cache.getReader (file ("late.wav"))->isOpen());

    // writeRamp deletes the file and writes a new one, so the closed reader made from the first
    // four bytes must not be returned again.
    ASSERT_TRUE (sampler2::test::writeRamp (file ("late.wav"), 1000));
    const auto reader = cache.getReader (file ("late.wav"));
    ASSERT_NE (reader, nullptr);
    EXPECT_TRUE (reader->isOpen());
    EXPECT_EQ (reader->getLengthInSamples(), 1000);
}

TEST_F (AudioFileReaderCacheTest, RemovedReaderStaysUsableByItsHolders)
{
    ASSERT_TRUE (sampler2::test::writeRamp (file ("a.wav"), 1000));
    const auto held = cache.getReader (file ("a.wav"));

    cache.remove (file ("a.wav"));
    const auto fresh = cache.getReader (file ("a.wav"));

    EXPECT_NE (fresh, held);
    juce::AudioBuffer<float> buffer (1, 10);
    ASSERT_TRUE (held->read (buffer, 0, 10, 500));
    EXPECT_FLOAT_EQ (buffer.getSample (0, 3), sampler2::test::rampValue (503, 0));
}

// A sample file replaced (a set converted or downloaded again under its name) or rewritten in
// place: new data reads the new file, never the old one or the new bytes by the old layout.
TEST_F (AudioFileReaderCacheTest, AChangedFileIsOpenedAgainAndTheOldReaderStaysWithItsHolders)
{
    for (const auto inPlace : { false, true })
    {
        SCOPED_TRACE (inPlace ? "rewritten in place" : "replaced");
        const auto target = file (inPlace ? "rewritten.wav" : "replaced.wav");
        ASSERT_TRUE (sampler2::test::writeRamp (target, 1000));
        const auto held = cache.getReader (target);
        ASSERT_EQ (held->getLengthInSamples(), 1000);

        if (inPlace)
        {
            const auto next = file ("next.wav");
            ASSERT_TRUE (sampler2::test::writeRamp (next, 5000, 2));
            juce::MemoryBlock bytes;
            ASSERT_TRUE (next.loadFileAsData (bytes));
            // Mode "r+b" overwrites the existing file without truncating or replacing it, so the
            // held reader's open file gets the new bytes. The pointer closes the file at the end
            // of this block, which flushes the data before the old reader is tried.
            std::unique_ptr<std::FILE, int (*) (std::FILE*)> out (std::fopen (target.getFullPathName().toRawUTF8(), "r+b"), &std::fclose);
            ASSERT_NE (out, nullptr);
            ASSERT_EQ (std::fwrite (bytes.getData(), 1, bytes.getSize(), out.get()), bytes.getSize());
        }
        else
        {
            // writeRamp deletes the file first; the held reader still has the deleted one open and
            // can go on reading it.
            ASSERT_TRUE (sampler2::test::writeRamp (target, 5000, 2));
        }

        // The old reader reads the file it opened, or nothing once that was rewritten under it:
        // never the new bytes by the old layout.
        juce::AudioBuffer<float> old (1, 10);
        EXPECT_EQ (held->read (old, 0, 10, 500), ! inPlace);

        if (! inPlace)
        {
            EXPECT_FLOAT_EQ (old.getSample (0, 3), sampler2::test::rampValue (503, 0));
        }

        const auto fresh = cache.getReader (target);
        ASSERT_NE (fresh, held);
        EXPECT_EQ (fresh->getLengthInSamples(), 5000);
        EXPECT_EQ (fresh->getNumChannels(), 2);

        juce::AudioBuffer<float> buffer (2, 10);
        ASSERT_TRUE (fresh->read (buffer, 0, 10, 3000));
        EXPECT_FLOAT_EQ (buffer.getSample (1, 3), sampler2::test::rampValue (3003, 1));
        EXPECT_EQ (cache.getReader (target), fresh);
    }
}

// Every reader holds open files: those no data holds any more are closed, or a library of
// thousands of samples runs the program out of them.
TEST_F (AudioFileReaderCacheTest, ReadersNoDataHoldsAreClosed)
{
    const auto countOpenFiles = []
    {
        // Linux lists the open files of this process here, one entry each. The difference between
        // two counts is what matters, not the count itself.
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles);
    };

    std::vector<std::pair<juce::File, std::shared_ptr<AudioFileReader>>> held;

    for (int i = 0; i < 8; ++i)
    {
        const auto f = file (("held-" + juce::String (i) + ".wav").toRawUTF8());
        ASSERT_TRUE (sampler2::test::writeRamp (f, 100));
        held.emplace_back (f, cache.getReader (f));
    }

    // Counted after the held readers were opened, so only the growth from the dropped ones is
    // measured.
    const auto before = countOpenFiles();

    for (int i = 0; i < 400; ++i)
    {
        const auto f = file (("dropped-" + juce::String (i) + ".wav").toRawUTF8());
        ASSERT_TRUE (sampler2::test::writeRamp (f, 100));
        // The returned pointer goes away at the end of this statement, so from then on the test no
        // longer holds the reader.
        ASSERT_TRUE (cache.getReader (f)->isOpen());
    }

    // Allows two open files for each reader the cache may keep unheld, plus 8 to spare.
    EXPECT_LT (countOpenFiles() - before, 2 * static_cast<int> (AudioFileReaderCache::keptUnheld) + 8);

    for (const auto& [f, reader] : held)
    {
        juce::AudioBuffer<float> buffer (1, 10);
        EXPECT_TRUE (reader->read (buffer, 0, 10, 50)) << "a held reader was closed";
        EXPECT_EQ (cache.getReader (f), reader);
    }
}

TEST_F (AudioFileReaderCacheTest, ConcurrentReadsOfOneReaderDoNotMixPositions)
{
    ASSERT_TRUE (sampler2::test::writeRamp (file ("shared.wav"), 8192));
    const auto reader = cache.getReader (file ("shared.wav"));
    std::atomic<int> wrong { 0 };

    const auto readMany = [&] (int firstStart)
    {
        juce::AudioBuffer<float> buffer (1, 64);

        for (int i = 0; i < 300; ++i)
        {
            // The start stays below 8000, so 64 samples end inside the 8192 of the file; the step
            // of 97 moves the position between reads.
            const auto start = (firstStart + i * 97) % 8000;

            if (! reader->read (buffer, 0, 64, start))
                ++wrong;

            // Neighbouring ramp values differ by 1 / 8192, about 0.00012, so the tolerance still
            // catches a shift by a single sample.
            for (int s = 0; s < 64; ++s)
                if (std::abs (buffer.getSample (0, s) - sampler2::test::rampValue (start + s, 0)) > 1.0e-6f)
                    ++wrong;
        }
    };

    std::thread other (readMany, 3000);
    readMany (0);
    other.join();
    EXPECT_EQ (wrong.load(), 0);
}

} // namespace
