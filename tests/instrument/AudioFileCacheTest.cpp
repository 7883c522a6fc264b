#include "instrument/AudioFileCache.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace
{
using SampleFunction = std::function<float (juce::int64 frame, int channel)>;

/** A 32-bit float WAV, so every value reads back exactly. */
juce::File writeWav (const juce::File& file, int channels, juce::int64 frames, const SampleFunction& value)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0,
                                                                         static_cast<unsigned int> (channels), 32, {}, 0));
    juce::AudioBuffer<float> chunk (channels, 65536);

    for (juce::int64 start = 0; start < frames; start += chunk.getNumSamples())
    {
        const auto count = static_cast<int> (std::min<juce::int64> (chunk.getNumSamples(), frames - start));

        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < count; ++i)
                chunk.setSample (c, i, value (start + i, c));

        writer->writeFromAudioSampleBuffer (chunk, 0, count);
    }

    return file;
}

/** Rising by one step per frame on the left, falling on the right: every frame's value is its
    own, so a bin's extremes tell exactly which frames it covered. */
float rampValue (juce::int64 frame, int channel)
{
    const auto v = static_cast<float> (frame) / 16777216.0f;
    return channel == 0 ? v : -v;
}

juce::int64 rampFrame (float value)
{
    return static_cast<juce::int64> (std::llround (std::abs (value) * 16777216.0));
}

int countOpenFiles()
{
    int count = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories))
        count += entry.isHidden() ? 0 : 1;

    return count;
}

class AudioFileCacheTest : public ::testing::Test
{
protected:
    velmora::test::ScopedTestHome home;
    juce::File folder = home.getFolder();
    AudioFileCache cache;
};

//==============================================================================
TEST_F (AudioFileCacheTest, BinsCoverEveryFrameOnceAndCloseUpsShowEverySample)
{
    // Long enough for the summary (8 blocks a point) at the smaller point counts.
    const auto file = writeWav (folder.getChildFile ("ramp.wav"), 2, 300000, rampValue);

    struct Case
    {
        juce::int64 regionStart, regionEnd, start, end;
        int points;
        bool micro;
        juce::int64 firstFrame, endFrame;    // the frames the answer covers
    };

    const Case cases[] = {
        { 0,    1000,   0,    0,     10,   false, 0,    1000 },    // exact bins of 100, the last frame included
        { 0,    1000,   0,    0,     3,    false, 0,    1000 },    // uneven: 333, 333, 334
        { 0,    1000,   250,  750,   5,    false, 250,  750 },     // a view inside the region
        { 5000, 5100,   0,    0,     400,  true,  5000, 5100 },    // 100 frames, 400 points: every sample
        { 0,    1000,   0,    0,     1000, true,  0,    1000 },    // as many points as frames
        { 0,    1001,   0,    0,     1000, false, 0,    1001 },    // one more: bins again, none empty
        { 0,    0,      0,    0,     50,   false, 0,    300000 },  // the whole file from its summary
        { 0,    0,      0,    0,     2000, false, 0,    300000 },  // too few blocks a point: exact bins
        { 0,    0,      -50,  1 << 30, 7,  false, 0,    300000 },  // a view past both ends is clamped
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("region " + juce::String (c.regionStart) + ".." + juce::String (c.regionEnd) + ", view "
                      + juce::String (c.start) + ".." + juce::String (c.end) + ", " + juce::String (c.points) + " points");

        const auto waveform = cache.getWaveform (file, c.regionStart, c.regionEnd, c.start, c.end, c.points);
        ASSERT_TRUE (waveform.has_value());
        EXPECT_EQ (waveform->micro, c.micro);
        EXPECT_EQ (waveform->numChannels, 2);
        EXPECT_EQ (waveform->bufferSize, (c.regionEnd == 0 ? 300000 : c.regionEnd) - c.regionStart);

        const auto numPoints = waveform->getNumPoints();
        EXPECT_EQ (numPoints, c.micro ? c.endFrame - c.firstFrame : c.points);

        // Rising on the left: bins are runs of consecutive frames that meet without gap or overlap.
        auto expectedFirst = c.firstFrame;

        for (int p = 0; p < numPoints; ++p)
        {
            const auto low = rampFrame (waveform->min[static_cast<size_t> (p * 2)]);
            const auto high = rampFrame (waveform->max[static_cast<size_t> (p * 2)]);
            ASSERT_EQ (low, expectedFirst) << "point " << p;
            ASSERT_LE (low, high) << "point " << p;
            EXPECT_EQ (waveform->min[static_cast<size_t> (p * 2 + 1)], -waveform->max[static_cast<size_t> (p * 2)]) << "point " << p;
            expectedFirst = high + 1;
        }

        EXPECT_EQ (expectedFirst, c.endFrame) << "the last frame is not covered";

        if (c.micro)
        {
            EXPECT_EQ (waveform->min, waveform->max);
        }

        // The loudest sample, with its sign: the right channel's last one is as loud, but not louder.
        EXPECT_EQ (waveform->mag, rampValue (c.endFrame - 1, 0));
    }
}

TEST_F (AudioFileCacheTest, BinsOfTheFirstFramesAreTheExactOnes)
{
    const auto file = writeWav (folder.getChildFile ("ramp.wav"), 1, 1000, rampValue);
    const auto waveform = cache.getWaveform (file, 0, 0, 0, 0, 10);
    ASSERT_TRUE (waveform.has_value());

    for (int p = 0; p < 10; ++p)
    {
        EXPECT_EQ (rampFrame (waveform->min[static_cast<size_t> (p)]), p * 100);
        EXPECT_EQ (rampFrame (waveform->max[static_cast<size_t> (p)]), p * 100 + 99);
    }
}

TEST_F (AudioFileCacheTest, FileInfoTakesThePeakOfBothChannels)
{
    struct Case
    {
        const char* name;
        int channels;
        SampleFunction value;
        float maxSample;
        int cachedChannels;
    };

    const Case cases[] = {
        { "right loud",   2, [] (juce::int64, int c) { return c == 0 ? 0.0f : -0.75f; },                  0.75f, 2 },
        { "left loud",    2, [] (juce::int64 i, int c) { return c == 0 ? (i == 999 ? 0.5f : 0.1f) : 0.0f; }, 0.5f, 2 },
        { "mono",         1, [] (juce::int64 i, int) { return i == 0 ? -0.25f : 0.0f; },                  0.25f, 1 },
        { "third loudest", 3, [] (juce::int64, int c) { return c == 2 ? 1.0f : 0.125f; },                 0.125f, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = writeWav (folder.getChildFile (juce::String (c.name).replaceCharacter (' ', '-') + ".wav"),
                                    c.channels, 1000, c.value);
        const auto info = cache.getFileInfo (file);
        ASSERT_TRUE (info.has_value());
        EXPECT_EQ (info->length, 1000);
        EXPECT_EQ (info->filename, file.getFileNameWithoutExtension().toStdString());
        EXPECT_FLOAT_EQ (info->maxSample, c.maxSample);

        const auto waveform = cache.getWaveform (file, 0, 0, 0, 0, 2000);
        ASSERT_TRUE (waveform.has_value());
        EXPECT_EQ (waveform->numChannels, c.cachedChannels);
        EXPECT_EQ (waveform->getNumPoints(), 1000);
    }

    EXPECT_EQ (cache.getFileInfo (folder.getChildFile ("missing.wav")), std::nullopt);
}

TEST_F (AudioFileCacheTest, RequestsOutOfBoundsAreClampedRefusedOrEmpty)
{
    const auto file = writeWav (folder.getChildFile ("ramp.wav"), 2, 1000, rampValue);

    for (const auto points : { 0, -1, AudioFileCache::maxPoints + 1 })
        EXPECT_THROW (cache.getWaveform (file, 0, 0, 0, 0, points), std::invalid_argument) << points;

    EXPECT_TRUE (cache.getWaveform (file, 0, 0, 0, 0, AudioFileCache::maxPoints).has_value());

    struct Case
    {
        juce::int64 regionStart, regionEnd, start, end;
        juce::int64 bufferSize;
        int numPoints;
    };

    const Case cases[] = {
        { 900,    5000,   0,    0,    100,  100 },    // a region past the end ends with the file
        { 5000,   6000,   0,    0,    0,    0 },      // one after it is empty
        { 600,    400,    0,    0,    0,    0 },      // an end before the start is empty
        { -100,   100,    0,    0,    100,  100 },
        { 0,      1000,   800,  700,  1000, 0 },      // a view that ends before it starts
        { 0,      1000,   2000, 3000, 1000, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("region " + juce::String (c.regionStart) + ".." + juce::String (c.regionEnd) + ", view "
                      + juce::String (c.start) + ".." + juce::String (c.end));
        const auto waveform = cache.getWaveform (file, c.regionStart, c.regionEnd, c.start, c.end, 100);
        ASSERT_TRUE (waveform.has_value());
        EXPECT_EQ (waveform->bufferSize, c.bufferSize);
        EXPECT_EQ (waveform->getNumPoints(), c.numPoints);
    }
}

TEST_F (AudioFileCacheTest, FilesThatDoNotDecodeAnswerNothingUntilTheyDo)
{
    const auto file = folder.getChildFile ("later.wav");
    ASSERT_TRUE (file.replaceWithText ("not audio yet"));

    EXPECT_EQ (cache.getFileInfo (file), std::nullopt);
    EXPECT_EQ (cache.getWaveform (file, 0, 0, 0, 0, 10), std::nullopt);
    EXPECT_EQ (cache.getNumEntries(), 0u);

    writeWav (file, 1, 500, [] (juce::int64, int) { return 0.5f; });
    const auto info = cache.getFileInfo (file);
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->length, 500);

    // Rewritten on disk: decoded again, not answered from the old data.
    juce::Thread::sleep (20);
    writeWav (file, 1, 800, [] (juce::int64, int) { return -0.25f; });
    const auto changed = cache.getFileInfo (file);
    ASSERT_TRUE (changed.has_value());
    EXPECT_EQ (changed->length, 800);
    EXPECT_FLOAT_EQ (changed->maxSample, 0.25f);
    EXPECT_EQ (cache.getNumEntries(), 1u);
}

TEST_F (AudioFileCacheTest, AHeaderThatClaimsMoreThanTheFileHoldsIsNotBelieved)
{
    // A WAV header announcing four gigabytes of samples, then a few bytes.
    juce::MemoryOutputStream header;
    const auto writeTag = [&] (const char* tag) { header.write (tag, 4); };
    writeTag ("RIFF");
    header.writeInt (-1);
    writeTag ("WAVE");
    writeTag ("fmt ");
    header.writeInt (16);
    header.writeShort (3);          // float
    header.writeShort (2);
    header.writeInt (48000);
    header.writeInt (48000 * 8);
    header.writeShort (8);
    header.writeShort (32);
    writeTag ("data");
    header.writeInt (-16);
    header.writeInt (0);

    const auto file = folder.getChildFile ("huge.wav");
    ASSERT_TRUE (file.replaceWithData (header.getData(), header.getDataSize()));

    // The length is what the bytes hold, so nothing like the claim is decoded.
    const auto info = cache.getFileInfo (file);
    ASSERT_TRUE (info.has_value());
    EXPECT_LE (info->length, file.getSize() / 8);
    EXPECT_LT (cache.getMemoryUsage(), size_t (1) << 20);
    EXPECT_TRUE (cache.getWaveform (file, 0, 0, 0, 0, 100).has_value());
}

TEST_F (AudioFileCacheTest, TheLeastRecentlyUsedRegionsGoPastTheLimitAndNoReaderStaysOpen)
{
    const auto file = writeWav (folder.getChildFile ("ramp.wav"), 2, 100000, rampValue);
    const auto openBefore = countOpenFiles();

    ASSERT_TRUE (cache.getWaveform (file, 0, 30000, 0, 0, 10).has_value());
    const auto oneRegion = cache.getMemoryUsage();
    cache.setMemoryLimit (oneRegion * 2 + oneRegion / 2);

    ASSERT_TRUE (cache.getWaveform (file, 30000, 60000, 0, 0, 10).has_value());
    ASSERT_TRUE (cache.getWaveform (file, 0, 30000, 0, 0, 10).has_value());    // used again: newest
    ASSERT_TRUE (cache.getWaveform (file, 60000, 90000, 0, 0, 10).has_value());

    EXPECT_TRUE (cache.isCached (file, 0, 30000));
    EXPECT_FALSE (cache.isCached (file, 30000, 60000));
    EXPECT_TRUE (cache.isCached (file, 60000, 90000));
    EXPECT_LE (cache.getMemoryUsage(), oneRegion * 2 + oneRegion / 2);
    EXPECT_EQ (countOpenFiles(), openBefore);

    // Close-ups of a region too long to keep its samples read the file and close it again.
    const auto longFile = writeWav (folder.getChildFile ("long.wav"), 1, AudioFileCache::maxKeptFrames + 1000, rampValue);
    cache.setMemoryLimit (AudioFileCache::defaultMemoryLimit);
    const auto closeUp = cache.getWaveform (longFile, 0, 0, 100000, 100050, 100);
    ASSERT_TRUE (closeUp.has_value());
    EXPECT_TRUE (closeUp->micro);
    EXPECT_EQ (rampFrame (closeUp->min.front()), 100000);
    EXPECT_EQ (countOpenFiles(), openBefore);
}

TEST_F (AudioFileCacheTest, RegionsAreFreedByTheNameTheyWereAskedFor)
{
    const auto file = writeWav (folder.getChildFile ("ramp.wav"), 2, 1000, rampValue);
    const auto other = writeWav (folder.getChildFile ("other.wav"), 2, 1000, rampValue);

    ASSERT_TRUE (cache.getFileInfo (file).has_value());
    ASSERT_TRUE (cache.getWaveform (file, 100, 200, 0, 0, 10).has_value());
    ASSERT_TRUE (cache.getWaveform (other, 0, 0, 0, 0, 10).has_value());
    ASSERT_EQ (cache.getNumEntries(), 3u);

    // A region asked for with end 0 is the one up to the file's end, under either name.
    EXPECT_TRUE (cache.isCached (file, 0, 0));
    cache.remove (file, 0, 0);
    EXPECT_FALSE (cache.isCached (file, 0, 1000));
    EXPECT_TRUE (cache.isCached (file, 100, 200));

    cache.removeFile (file);
    EXPECT_EQ (cache.getNumEntries(), 1u);
    EXPECT_TRUE (cache.isCached (other, 0, 1000));

    cache.removeFile (other);
    EXPECT_EQ (cache.getMemoryUsage(), 0u);
}

} // namespace
