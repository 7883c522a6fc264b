/*
 * Checks WAV reading against JUCE's own reader, on files assembled byte by byte in strings. The
 * helpers nest: samples makes the audio data, fmt and chunk wrap their bodies with a size, and
 * riff puts the file header in front. Whole files go to disk and are read through the cache, where
 * formats without a direct path must be left to the JUCE reader. Damaged headers are instead
 * parsed straight from memory, without a file. The last test shortens a file while its reader is
 * open.
 */
#include "sampler/AudioFileReaderCache.h"
#include "sampler/WavPcmReader.h"

#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

namespace
{
using namespace sampler2;

//==============================================================================
// WAV files built byte by byte, so that every header form and every damage can be made.

std::string le (juce::uint64 value, int bytes)
{
    // Writes the lowest byte first, so 48000 (0xBB80) in 4 bytes becomes 80 BB 00 00. Negative
    // samples arrive sign-extended to 64 bits, and cutting off the upper bytes leaves their two's
    // complement form: -1 in 3 bytes is FF FF FF. At most 8 bytes may be asked for, as a larger
    // shift is undefined.
    std::string s;

    for (int i = 0; i < bytes; ++i)
        s += static_cast<char> ((value >> (8 * i)) & 0xff);

    return s;
}

std::string chunk (const char* id, const std::string& body, juce::int64 declaredSize = -1)
{
    // A negative declaredSize means the true size; other values let a header lie about its body.
    // The pad byte after an odd body is not counted: 13 bytes are declared as 13 but take up 22
    // with header and padding. The id must have four characters, hence the space in "fmt ".
    const auto size = declaredSize >= 0 ? static_cast<juce::uint64> (declaredSize) : body.size();
    return std::string (id, 4) + le (size, 4) + body + (body.size() % 2 == 1 ? std::string (1, '\0') : std::string());
}

/** A fmt chunk; a sub-format tag makes it WAVE_FORMAT_EXTENSIBLE with that GUID. */
std::string fmt (int format, int channels, int bits, int subFormat = -1)
{
    // Bytes in one frame: 2 channels of 24 bits give 6, and so 288000 bytes per second at 48000
    // Hz.
    const auto blockAlign = channels * bits / 8;
    auto body = le (static_cast<juce::uint64> (subFormat >= 0 ? 0xfffe : format), 2) + le (static_cast<juce::uint64> (channels), 2) + le (48000, 4)
              + le (static_cast<juce::uint64> (48000 * blockAlign), 4) + le (static_cast<juce::uint64> (blockAlign), 2)
              + le (static_cast<juce::uint64> (bits), 2);

    // The plain body has 16 bytes and the extension adds 24, making 40. The 22 is the size of what
    // follows that field: 2 + 4 + 4 + 12. The last string needs its explicit length because it
    // begins with a zero byte, which would otherwise end it.
    if (subFormat >= 0)
        body += le (22, 2) + le (static_cast<juce::uint64> (bits), 2) + le (3, 4) + le (static_cast<juce::uint64> (subFormat), 4)
              + std::string ("\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 12);

    return chunk ("fmt ", body);
}

std::string riff (const std::string& chunks)
{
    // The RIFF size counts the word WAVE and the chunks, but not the 8 bytes of the tag and the
    // size itself.
    return "RIFF" + le (4 + chunks.size(), 4) + "WAVE" + chunks;
}

/** Frames of seeded noise with both extremes, in the sample format given. */
std::string samples (int frames, int channels, int bits, bool isFloat, unsigned seed = 1)
{
    // The fixed seed makes a failing comparison repeat with the same data.
    std::mt19937 random (seed);
    std::string data;

    for (int i = 0; i < frames * channels; ++i)
    {
        // Places a highest value at multiples of 97 and a lowest at the other multiples of 89, so
        // even short files start with full scale. Random values alone would rarely reach the
        // limits, where sign and scaling errors show.
        const auto extreme = i % 97 == 0 ? 1 : (i % 89 == 0 ? -1 : 0);

        if (isFloat)
        {
            const auto v = extreme != 0 ? static_cast<float> (extreme) : std::uniform_real_distribution<float> (-1.0f, 1.0f) (random);
            juce::uint32 bitsOf;
            // Copies the float's bits into an integer so that le can write them; a pointer cast
            // would break the aliasing rules.
            std::memcpy (&bitsOf, &v, 4);
            data += le (bitsOf, 4);
        }
        else
        {
            // For 24 bits the highest value is 8388607 and the lowest, -top - 1, is -8388608. The
            // 64-bit type keeps the shift from overflowing at 32 bits.
            const auto top = (juce::int64 { 1 } << (bits - 1)) - 1;
            const auto v = extreme > 0 ? top : extreme < 0 ? -top - 1
                                                           : std::uniform_int_distribution<juce::int64> (-top - 1, top) (random);
            data += le (static_cast<juce::uint64> (v), bits / 8);
        }
    }

    return data;
}

// Feeds the parser from a string in place of a file. The callback answers as a file would: 0 bytes
// for a position outside it, and a short count when the request runs past the end.
std::optional<WavPcmReader::Layout> parse (const std::string& bytes)
{
    return WavPcmReader::parseHeader ([&bytes] (juce::int64 position, void* buffer, int n)
    {
        if (position < 0 || position >= static_cast<juce::int64> (bytes.size()))
            return 0;

        const auto available = std::min<juce::int64> (n, static_cast<juce::int64> (bytes.size()) - position);
        std::memcpy (buffer, bytes.data() + position, static_cast<size_t> (available));
        return static_cast<int> (available);
    }, static_cast<juce::int64> (bytes.size()));
}

class WavPcmReaderTest : public ::testing::Test
{
protected:
    juce::File write (const char* name, const std::string& bytes)
    {
        auto file = home.getFolder().getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }

    velmora::test::ScopedTestHome home;
    // Declared after home, so the cache and its open readers are destroyed before the folder's
    // owner.
    AudioFileReaderCache cache;
};

//==============================================================================
TEST_F (WavPcmReaderTest, ReadsExactlyWhatTheFormatReaderReads)
{
    // An extensible value of -1 writes a plain fmt chunk; any other value is the sub-format tag, 1
    // for integers and 3 for floats.
    struct Case { const char* what; int channels, bits; bool isFloat; int extensible; };

    const Case cases[] = {
        { "16-bit mono",              1, 16, false, -1 },
        { "24-bit stereo",            2, 24, false, -1 },
        { "32-bit integer stereo",    2, 32, false, -1 },
        { "32-bit float stereo",      2, 32, true,  -1 },
        { "24-bit three channels",    3, 24, false, -1 },
        { "extensible 24-bit stereo", 2, 24, false,  1 },
        { "extensible float mono",    1, 32, true,   3 },
    };

    constexpr int frames = 5000;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);

        // Chunks before and after the data, one of odd size, as recorders write them.
        const auto file = write ("sound.wav", riff (chunk ("JUNK", std::string (13, 'x')) + fmt (c.isFloat ? 3 : 1, c.channels, c.bits, c.extensible)
                                                    + chunk ("data", samples (frames, c.channels, c.bits, c.isFloat))
                                                    + chunk ("LIST", std::string (6, 'y'))));

        const auto reader = cache.getReader (file);
        ASSERT_NE (reader, nullptr);
        ASSERT_TRUE (reader->isOpen());
        // Without this check the cache could have fallen back to the JUCE reader, and the
        // comparison below would prove nothing.
        EXPECT_TRUE (reader->isReadingDirectly());

        // The reader takes over the released stream, and the true flag has the stream deleted if
        // no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> formatReader (juce::WavAudioFormat().createReaderFor (file.createInputStream().release(), true));
        ASSERT_NE (formatReader, nullptr);

        struct Window { juce::int64 start; int length; int channels; };

        // The windows go past both ends of the file and use more or fewer channels than it has.
        // The second begins 100 frames early, so 200 of its 300 frames are real; the third has 50
        // real frames and 70 beyond the end; the last lies wholly outside.
        for (const auto& w : { Window { 0, frames, c.channels }, Window { -100, 300, 2 }, Window { frames - 50, 120, 2 },
                               Window { 1234, 777, 1 }, Window { 17, 4099, 4 }, Window { frames + 10, 20, 2 } })
        {
            // The read starts at frame 3 of the buffer. Both buffers are cleared and compared from
            // frame 0, so a write before the requested place is noticed.
            juce::AudioBuffer<float> expected (w.channels, w.length + 3), actual (w.channels, w.length + 3);
            expected.clear();
            actual.clear();
            formatReader->read (&expected, 3, w.length, w.start, true, true);
            ASSERT_TRUE (reader->read (actual, 3, w.length, w.start));

            for (int ch = 0; ch < w.channels; ++ch)
                EXPECT_EQ (std::memcmp (expected.getReadPointer (ch), actual.getReadPointer (ch), sizeof (float) * static_cast<size_t> (w.length + 3)), 0)
                    << "window from " << w.start << ", channel " << ch << " of " << w.channels;
        }

        // The next case writes to the same path, so the cache must let go of this reader first.
        cache.remove (file);
    }
}

TEST_F (WavPcmReaderTest, OtherFilesStayWithTheFormatReader)
{
    struct Case { const char* what; std::string bytes; };

    const Case cases[] = {
        { "8-bit",                            riff (fmt (1, 1, 8) + chunk ("data", std::string (100, '\x80'))) },
        { "64-bit float",                     riff (fmt (3, 1, 64) + chunk ("data", std::string (800, '\0'))) },
        { "extensible with another format",   riff (fmt (1, 2, 24, 0x55) + chunk ("data", samples (100, 2, 24, false))) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = write ("other.wav", c.bytes);

        // Both outcomes are accepted: no reader at all, or one that leaves the decoding to JUCE.
        // Only a direct read of these formats would be wrong.
        if (const auto reader = cache.getReader (file); reader != nullptr)
        {
            EXPECT_FALSE (reader->isReadingDirectly());
        }

        cache.remove (file);
    }
}

TEST_F (WavPcmReaderTest, DamagedHeadersAreRefusedOrKeptInBounds)
{
    // This file has 428 bytes: 12 of RIFF header, 24 of fmt chunk, 8 of data header and 64 frames
    // of 6 bytes.
    const auto good = riff (fmt (1, 2, 24) + chunk ("data", samples (64, 2, 24, false)));

    // Every truncation of a good file: nothing is read outside it, and a layout never claims
    // data before its header.
    for (size_t length = 0; length <= good.size(); ++length)
    {
        if (const auto layout = parse (good.substr (0, length)))
        {
            // The RIFF tag, the size and the WAVE tag take up the first 12 bytes, so no chunk can
            // begin earlier.
            EXPECT_GE (layout->dataStart, 12);
        }
    }

    struct Case { const char* what; std::string bytes; bool parses; juce::int64 frames; };

    // Frames follow the declared data size, not the bytes present: 6000 / 6 gives 1000 although
    // only 10 frames exist. A chunk that claims nearly 4 GB hides the data behind it, and a RIFF
    // size of 28 ends before the data chunk. The 5000 empty chunks fill 40000 bytes and must be
    // walked through to reach 4 bytes of data, 2 frames. In the RF64 rows the 32-bit sizes are all
    // ones and ds64 holds the real ones: 60 / 6 gives 10.
    const Case cases[] = {
        { "good",                            good,                                                                         true,  64 },
        { "not RIFF",                        "RIFX" + good.substr (4),                                                     false, 0 },
        { "not WAVE",                        good.substr (0, 8) + "AVI " + good.substr (12),                               false, 0 },
        { "no data chunk",                   riff (fmt (1, 2, 24)),                                                        false, 0 },
        { "no fmt chunk",                    riff (chunk ("data", samples (64, 2, 24, false))),                            false, 0 },
        { "fmt chunk too short",             riff (chunk ("fmt ", std::string (10, '\x01')) + chunk ("data", "abcd")),    false, 0 },
        { "no channels",                     riff (fmt (1, 0, 24) + chunk ("data", "abcd")),                              false, 0 },
        { "a chunk claims 4 GB",             riff (fmt (1, 2, 24) + chunk ("LIST", "", 0xfffffff0) + chunk ("data", "abcdef")), false, 0 },
        { "data longer than the file",       riff (fmt (1, 2, 24) + chunk ("data", samples (10, 2, 24, false), 6000)),     true,  1000 },
        { "RIFF size short of the data",     "RIFF" + le (4 + 24, 4) + "WAVE" + fmt (1, 2, 24) + chunk ("data", "abcdef"), false, 0 },
        { "thousands of empty chunks",       riff ([] { std::string s; for (int i = 0; i < 5000; ++i) s += chunk ("pad ", ""); return s; }()
                                                   + fmt (1, 1, 16) + chunk ("data", "abcd")),                             true,  2 },
        { "RF64 without ds64",               "RF64" + le (0xffffffff, 4) + "WAVE" + fmt (1, 2, 24),                        false, 0 },
        { "RF64 with sizes beyond reason",   "RF64" + le (0xffffffff, 4) + "WAVE" + chunk ("ds64", le (~0ull, 8) + le (~0ull, 8) + le (0, 8) + le (0, 4))
                                                 + fmt (1, 2, 24) + chunk ("data", "abcdef", 0xffffffff),                  false, 0 },
        { "RF64",                            "RF64" + le (0xffffffff, 4) + "WAVE" + chunk ("ds64", le (200, 8) + le (60, 8) + le (10, 8) + le (0, 4))
                                                 + fmt (1, 2, 24) + chunk ("data", samples (10, 2, 24, false), 0xffffffff), true,  10 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto layout = parse (c.bytes);
        ASSERT_EQ (layout.has_value(), c.parses);

        if (layout.has_value())
        {
            EXPECT_EQ (layout->numFrames, c.frames);
        }
    }
}

// The reader learnt the length when it opened the file, so the second read still asks for all 4000
// frames.
TEST_F (WavPcmReaderTest, AFileCutShortWhileOpenReadsSilenceWhereItsDataWent)
{
    constexpr int frames = 4000;
    const auto bytes = riff (fmt (1, 2, 24) + chunk ("data", samples (frames, 2, 24, false)));
    const auto file = write ("cut.wav", bytes);
    const auto reader = cache.getReader (file);
    ASSERT_NE (reader, nullptr);
    ASSERT_TRUE (reader->isReadingDirectly());

    juce::AudioBuffer<float> before (2, frames);
    ASSERT_TRUE (reader->read (before, 0, frames, 0));

    // Half of the data goes; the open reader must neither fail hard nor read beyond the file.
    const auto keep = static_cast<off_t> (bytes.size() - 3 * 2 * frames / 2);
    ASSERT_EQ (truncate (file.getFullPathName().toRawUTF8(), keep), 0);

    // A new JUCE buffer is not cleared, so the silence checked below has to be written by the
    // reader.
    juce::AudioBuffer<float> after (2, frames);
    // The result is false because frames the header promised could not be read, yet the buffer
    // must still be filled completely.
    EXPECT_FALSE (reader->read (after, 0, frames, 0));

    for (int ch = 0; ch < 2; ++ch)
    {
        // The size is 4 * 4000 / 2 = 8000 bytes, which is the first 2000 frames: the half still in
        // the file must come back unchanged.
        EXPECT_EQ (std::memcmp (before.getReadPointer (ch), after.getReadPointer (ch), sizeof (float) * frames / 2), 0);
        EXPECT_EQ (after.getMagnitude (ch, frames / 2, frames / 2), 0.0f);
    }
}
} // namespace
