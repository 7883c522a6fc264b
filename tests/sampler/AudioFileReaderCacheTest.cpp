#include "sampler/AudioFileReaderCache.h"

#include "AudioFixtures.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace
{
using namespace sampler2;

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
            const auto start = (firstStart + i * 97) % 8000;

            if (! reader->read (buffer, 0, 64, start))
                ++wrong;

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
