#pragma once

#include "sampler/SoundDataPool.h"
#include "sampler/StreamJob.h"
#include "sampler/StreamJobWorker.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace sampler2::test
{
/** Frames of the streaming fixtures. */
constexpr int indexFileFrames = 20000;

/** Sample i of an index file: (i + offset) / 32768, negated on channel 1. Exact in 16 bits, so
    every sample read back names the source position it came from. */
inline float indexValue (int sample, int offset = 0, int channel = 0) noexcept
{
    const auto v = static_cast<float> (sample + offset) / 32768.0f;
    return channel == 0 ? v : -v;
}

/** Writes a 16-bit WAV of index values. */
inline bool writeIndexFile (const juce::File& file, int numSamples, int offset, int numChannels = 1)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    if (! stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0,
                                                                          static_cast<unsigned int> (numChannels),
                                                                          16, {}, 0));
    if (writer == nullptr)
        return false;

    stream.release(); // the writer owns it now

    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    // The writer scales to 32 bits and drops the low half: a quarter step up lands every value
    // on its own 16-bit step, whichever way the sign goes.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, indexValue (i, offset, ch) + 0.25f / 32768.0f);

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

//==============================================================================
/** Two index files with loaded sound data (preload 512): "a.wav" holds i, "b.wav" holds
    i + 10000, so a read tells which sound and which position it came from. The worker idles,
    offline too; tests run its passes themselves unless they let it stream. */
class StreamFixture : public ::testing::Test
{
protected:
    static constexpr int offsetA = 0, offsetB = 10000;

    StreamFixture()
    {
        settings.preloadSize = 512;
        pool.getLoader().setAsynchronous (false);
        worker.setStreamingEnabled (false);
        worker.setReadAheadEnabled (false);

        fileA = home.getFolder().getChildFile ("a.wav");
        fileB = home.getFolder().getChildFile ("b.wav");
        EXPECT_TRUE (writeIndexFile (fileA, indexFileFrames, offsetA));
        EXPECT_TRUE (writeIndexFile (fileB, indexFileFrames, offsetB));
    }

    /** A point over the whole file with its data loaded; edit changes the region first. */
    SoundPoint makePoint (const juce::File& file, int soundID, const std::function<void (SoundInfo&)>& edit = {})
    {
        SoundInfo info;
        info.file = file;
        info.sourceEndSample = indexFileFrames;
        info.playbackEndSample = indexFileFrames;
        info.loopEndSample = indexFileFrames;

        if (edit)
            edit (info);

        SoundPoint point (soundID, info.withValidRanges());
        point.soundData = pool.getSoundData (point, false, true);
        pool.getLoader().push (point.soundData);
        EXPECT_TRUE (point.soundData->isLoaded());
        return point;
    }

    /** Checks that the job gives exact values of the sound with this offset over [start, end). */
    static ::testing::AssertionResult readsIndices (StreamJob& job, int start, int end, int offset)
    {
        start = std::max (start, 0);
        end = std::min (end, indexFileFrames);

        if (end <= start)
            return ::testing::AssertionSuccess();

        juce::AudioBuffer<float> buffer (1, end - start);

        if (! job.read (buffer, 0, start, end - start))
            return ::testing::AssertionFailure() << "no data in [" << start << ", " << end << ")";

        for (int i = 0; i < end - start; ++i)
            if (buffer.getSample (0, i) != indexValue (start + i, offset))
                return ::testing::AssertionFailure() << "position " << start + i << " reads "
                                                     << buffer.getSample (0, i) * 32768.0f - static_cast<float> (offset);

        return ::testing::AssertionSuccess();
    }

    velmora::test::ScopedTestHome home;
    PreloadSettings settings;
    SoundDataPool pool { settings };
    StreamJobWorker worker;
    juce::File fileA, fileB;
};

} // namespace sampler2::test
