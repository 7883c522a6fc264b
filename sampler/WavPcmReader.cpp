/*
 * Parses a RIFF or RF64 WAVE header into a layout and turns raw sample frames into float channels,
 * reading at given positions through its own file descriptor. Construction opens the file, parses
 * the header and then compares a few decoded stretches with the format reader; on a mismatch the
 * descriptor is closed and fd goes back to -1, the state that read and the destructor test. A read
 * works in pieces: bytes go into a per-thread buffer, are converted and land at the matching
 * destination offset. 24-bit stereo takes an AVX2 path in groups of eight frames when the CPU has
 * it, and scalar loops do the rest.
 */
#include "sampler/WavPcmReader.h"

#include <cstring>
#include <vector>

#include <immintrin.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sampler2
{
namespace
{
    juce::uint32 le32 (const char* p) noexcept
    {
        // Each byte goes through unsigned char first, or a byte of 0x80 and up could sign-extend
        // over the higher ones. Bytes 44 AC 00 00 give 0xAC44, which is 44100.
        return static_cast<juce::uint32> (static_cast<unsigned char> (p[0]))
             | static_cast<juce::uint32> (static_cast<unsigned char> (p[1])) << 8
             | static_cast<juce::uint32> (static_cast<unsigned char> (p[2])) << 16
             | static_cast<juce::uint32> (static_cast<unsigned char> (p[3])) << 24;
    }

    // The result lies in 0 to 65535, so the tag 0xfffe stays positive and can equal
    // extensibleFormat.
    int le16 (const char* p) noexcept
    {
        return static_cast<int> (static_cast<unsigned char> (p[0])) | static_cast<int> (static_cast<unsigned char> (p[1])) << 8;
    }

    juce::uint64 le64 (const char* p) noexcept
    {
        return static_cast<juce::uint64> (le32 (p)) | static_cast<juce::uint64> (le32 (p + 4)) << 32;
    }

    // Compares exactly four bytes without a terminator, so a shorter id needs its padding, as in
    // "fmt ".
    bool isChunk (const char* p, const char* name) noexcept
    {
        return std::memcmp (p, name, 4) == 0;
    }

    // Formats as the format tag or, for WAVE_FORMAT_EXTENSIBLE, the first field of the sub-format GUID.
    constexpr int pcmFormat = 1, floatFormat = 3, extensibleFormat = 0xfffe;

    // The rest of the PCM and IEEE float sub-format GUIDs, after their first field.
    constexpr unsigned char guidTail[12] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };

    /** Frames converted per positioned read: the raw bytes stay in the cache until converted. */
    constexpr int framesPerPiece = 4096;

    /** Frames compared with the format reader at each probe. */
    constexpr int probeFrames = 64;

    /** Bytes read beyond the frames: the 24-bit conversions load whole words. */
    constexpr int rawPadding = 32;

    // One scale serves 24 and 32 bits because 24-bit samples are first moved to the top of a
    // 32-bit word: 0x400000 becomes 0x40000000, which scales to 0.5.
    constexpr auto fromInt32 = 1.0f / 2147483648.0f;

    /** 24-bit stereo, the common case, eight frames at a time: within each 128-bit lane two
        frames become four words with the sample in their top three bytes, then the lanes are
        sorted into left and right. Returns the frames done. */
    __attribute__ ((target ("avx2")))
    int convert24BitStereo (const char* source, float* left, float* right, int numFrames) noexcept
    {
        // An index of -1 writes a zero byte, which becomes the low byte of each word. Twelve
        // source bytes L0 R0 L1 R1 come out as the words L0 L1 R0 R1.
        const auto shuffle = _mm256_setr_epi8 (-1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11,
                                               -1, 0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11);
        // After the shuffle the eight words are L0 L1 R0 R1 L2 L3 R2 R3; this order makes them L0
        // L1 L2 L3 R0 R1 R2 R3.
        const auto order = _mm256_setr_epi32 (0, 1, 4, 5, 2, 3, 6, 7);
        const auto scale = _mm256_set1_ps (fromInt32);
        int i = 0;

        // Whole groups of eight only: with 20 frames it converts 16 and returns 16, and the
        // caller's scalar loop takes the last four.
        for (; i + 8 <= numFrames; i += 8)
        {
            const auto* p = source + i * 6;
            __m256i words[2];

            for (int half = 0; half < 2; ++half)
            {
                const auto* q = p + half * 24;
                // Each load takes 16 bytes but uses 12. The last one of a group ends at byte 24 +
                // 12 + 16 = 52, four past the group's 48, so the source needs readable bytes after
                // its final frame; rawPadding provides them.
                const auto raw = _mm256_inserti128_si256 (_mm256_castsi128_si256 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (q))),
                                                          _mm_loadu_si128 (reinterpret_cast<const __m128i*> (q + 12)), 1);
                words[half] = _mm256_permutevar8x32_epi32 (_mm256_shuffle_epi8 (raw, shuffle), order);
            }

            // words[h] holds left frames 4h..4h+3 in its low half and the right ones in its high half.
            const auto lefts = _mm256_permute2x128_si256 (words[0], words[1], 0x20);
            const auto rights = _mm256_permute2x128_si256 (words[0], words[1], 0x31);
            // The conversion to float is exact, as a word holds at most 24 significant bits, so
            // these values equal those of the scalar loop bit for bit.
            _mm256_storeu_ps (left + i, _mm256_mul_ps (_mm256_cvtepi32_ps (lefts), scale));
            _mm256_storeu_ps (right + i, _mm256_mul_ps (_mm256_cvtepi32_ps (rights), scale));
        }

        return i;
    }

    bool hasAvx2() noexcept
    {
        // Runs the CPU detection that the next call depends on; this function is called from a
        // static initialiser, so it does not count on that having happened.
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
    }

    // Settled once at start-up. convert24BitStereo must not be called when this is false: its AVX2
    // instructions would stop the process on a CPU without them.
    const bool avx2Available = hasAvx2();
}

//==============================================================================
std::optional<WavPcmReader::Layout> WavPcmReader::parseHeader (const std::function<int (juce::int64, void*, int)>& readAt,
                                                               juce::int64 fileSize)
{
    char head[12];

    if (fileSize < 12 || readAt (0, head, 12) != 12 || ! isChunk (head + 8, "WAVE"))
        return {};

    // An RF64 file keeps its true sizes as 64-bit values in a ds64 chunk, since the ordinary size
    // fields hold only 32 bits.
    const auto isRF64 = isChunk (head, "RF64");

    if (! isRF64 && ! isChunk (head, "RIFF"))
        return {};

    // Chunks are read as far as the RIFF size says, and never past the file's end.
    auto end = isRF64 ? fileSize : std::min (fileSize, static_cast<juce::int64> (le32 (head + 4)) + 8);
    juce::int64 position = 12;
    // Stays -1 for a plain RIFF file, where the data chunk's own length counts.
    juce::int64 rf64DataSize = -1;

    if (isRF64)
    {
        // The chunk's id and length, then the first 24 bytes of its body; the RIFF size is at
        // offset 8 and the data size at 16.
        char ds64[8 + 24];

        if (readAt (position, ds64, sizeof (ds64)) != static_cast<int> (sizeof (ds64)) || ! isChunk (ds64, "ds64"))
            return {};

        const auto length = le32 (ds64 + 4);

        // Sizes above half the signed 64-bit range are refused, which leaves room for the offsets
        // added to them below.
        if (length < 24 || le64 (ds64 + 8) > static_cast<juce::uint64> (std::numeric_limits<juce::int64>::max() / 2)
            || le64 (ds64 + 16) > static_cast<juce::uint64> (std::numeric_limits<juce::int64>::max() / 2))
            return {};

        // The RIFF size leaves out the id and the size field in front of it, hence the 8.
        end = std::min (fileSize, static_cast<juce::int64> (le64 (ds64 + 8)) + 8);
        rf64DataSize = static_cast<juce::int64> (le64 (ds64 + 16));
        // Chunks start on even bytes, so an odd length is followed by one pad byte: length 27
        // moves position from 12 to 12 + 8 + 27 + 1 = 48.
        position += 8 + static_cast<juce::int64> (length) + (length & 1);
    }

    // These stay 0 when no fmt chunk turns up, and the channel check after the loop then rejects
    // the file.
    int format = 0, channels = 0, bits = 0;
    juce::int64 dataStart = -1, dataSize = 0;

    // A later data chunk replaces an earlier one, as for the format reader.
    for (int chunk = 0; chunk < 100000 && position + 8 <= end; ++chunk)
    {
        // Each pass moves position on by at least these 8 bytes, and the chunk limit bounds the
        // work on a file made of countless tiny chunks.
        char header[8];

        // A short read ends the walk without failing it; what was found so far is judged below.
        if (readAt (position, header, 8) != 8)
            break;

        const auto length = static_cast<juce::int64> (le32 (header + 4));
        const auto body = position + 8;
        auto next = body + length + (length & 1);

        if (isChunk (header, "fmt "))
        {
            char fmt[40] = {};
            // Longer fmt chunks are cut to the 40 bytes used here, and those under 16 lack the bit
            // depth and are refused.
            const auto wanted = static_cast<int> (std::min<juce::int64> (length, sizeof (fmt)));

            if (wanted < 16 || readAt (body, fmt, wanted) != wanted)
                return {};

            format = le16 (fmt);
            channels = le16 (fmt + 2);
            // Offsets 4 to 13 are skipped: the sample rate is not part of the layout, and the
            // frame size is computed from channels and bits.
            bits = le16 (fmt + 14);

            if (format == extensibleFormat)
            {
                // The sub-format GUID starts at offset 24: four bytes carry the format tag and the
                // other twelve must equal guidTail.
                if (wanted < 40 || std::memcmp (fmt + 28, guidTail, sizeof (guidTail)) != 0 || le32 (fmt + 24) > 0xffff)
                    return {};

                format = static_cast<int> (le32 (fmt + 24));
            }
        }
        else if (isChunk (header, "data"))
        {
            dataStart = body;
            // The size is taken as declared. If the file turns out shorter, read fills the gap
            // with silence.
            dataSize = isRF64 && rf64DataSize >= 0 ? rf64DataSize : length;

            // The chunk's 32-bit length cannot lead past a large data chunk, so the jump to the
            // next one uses the 64-bit size.
            if (isRF64 && rf64DataSize > 0)
                next = body + rf64DataSize + (rf64DataSize & 1);
        }

        position = next;
    }

    const auto isFloat = format == floatFormat;

    if (dataStart < 0 || channels <= 0 || channels > 64 || ! (format == pcmFormat || isFloat)
        || ! (bits == 16 || bits == 24 || bits == 32) || (isFloat && bits != 32))
        return {};

    Layout layout;
    layout.dataStart = dataStart;
    layout.numChannels = channels;
    layout.bitsPerSample = bits;
    layout.isFloat = isFloat;
    // The division drops an incomplete last frame: 1000 bytes of 24-bit stereo make 166 frames of
    // 6 bytes, with 4 bytes left over.
    layout.numFrames = dataSize / layout.getBytesPerFrame();
    return layout;
}

//==============================================================================
WavPcmReader::WavPcmReader (const juce::File& file, juce::AudioFormatReader& formatReader)
{
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return;

    struct stat info {};
    // parseHeader can go through readAt this early because readAt needs nothing but fd; layout is
    // still empty.
    const auto parsed = fstat (fd, &info) == 0
                      ? parseHeader ([this] (juce::int64 p, void* b, int n) { return readAt (p, b, n); }, static_cast<juce::int64> (info.st_size))
                      : std::nullopt;

    // Only a reader that reads what the format reader reads takes over.
    if (parsed.has_value() && parsed->numChannels == static_cast<int> (formatReader.numChannels)
        && parsed->bitsPerSample == static_cast<int> (formatReader.bitsPerSample)
        && parsed->isFloat == formatReader.usesFloatingPointData && parsed->numFrames == formatReader.lengthInSamples)
    {
        // Has to be set before the probes, which call read and so depend on it.
        layout = *parsed;

        if (matchesAtProbes (formatReader))
            return;
    }

    ::close (fd);
    // Makes isOpen answer false and keeps the destructor from closing the same number again.
    fd = -1;
}

WavPcmReader::~WavPcmReader()
{
    if (fd >= 0)
        ::close (fd);
}

// Reads until the count is full, the file ends or an error comes, and returns the bytes it got.
// The position is passed with each call, so the descriptor's own file offset plays no part.
int WavPcmReader::readAt (juce::int64 position, void* buffer, int bytes) const
{
    auto* out = static_cast<char*> (buffer);
    int done = 0;

    while (done < bytes)
    {
        const auto n = ::pread (fd, out + done, static_cast<size_t> (bytes - done), static_cast<off_t> (position + done));

        // A signal arrived before any byte was read; the same call is simply made again.
        if (n < 0 && errno == EINTR)
            continue;

        // Zero is the end of the file, a negative value a real error. Callers notice either by the
        // short count.
        if (n <= 0)
            break;

        done += static_cast<int> (n);
    }

    return done;
}

// Decodes the same stretches with both readers near the start, a third, the middle and the end. It
// calls read, so fd and layout must already be set.
bool WavPcmReader::matchesAtProbes (juce::AudioFormatReader& formatReader)
{
    const auto channels = std::min (layout.numChannels, 2);
    juce::AudioBuffer<float> expected (channels, probeFrames), actual (channels, probeFrames);

    for (const auto at : { juce::int64 { 0 }, layout.numFrames / 3, layout.numFrames / 2, layout.numFrames - probeFrames })
    {
        // In a file shorter than a probe the last position is negative and moves to 0: 40 frames
        // give 40 - 64 = -24. With 900 frames the probes start at 0, 300, 450 and 836.
        const auto start = std::max (juce::int64 { 0 }, at);
        expected.clear();
        actual.clear();

        if (! formatReader.read (&expected, 0, probeFrames, start, true, true)
            || ! read (actual.getArrayOfWritePointers(), channels, probeFrames, start))
            return false;

        // The comparison is of bits, not of values within a tolerance: a difference in the last
        // bit, or 0.0 against -0.0, already counts as a mismatch.
        for (int ch = 0; ch < channels; ++ch)
            if (std::memcmp (expected.getReadPointer (ch), actual.getReadPointer (ch), sizeof (float) * probeFrames) != 0)
                return false;
    }

    return true;
}

//==============================================================================
bool WavPcmReader::read (float* const* destination, int numDestChannels, int numSamples, juce::int64 sourceStart)
{
    if (fd < 0 || numSamples <= 0 || numDestChannels <= 0)
        return fd >= 0;

    // Frames outside the file are silent: those before it and those after it.
    const auto inFrom = static_cast<int> (std::clamp<juce::int64> (-sourceStart, 0, numSamples));
    // For 100 samples from -10 in a file of 50 frames, inFrom is 10 and inTo is 60, so frames 0 to
    // 49 are read and both ends are cleared. The lower bound inFrom keeps the range from turning
    // negative when it misses the file.
    const auto inTo = static_cast<int> (std::clamp<juce::int64> (layout.numFrames - sourceStart, inFrom, numSamples));
    const auto first = sourceStart + inFrom, last = sourceStart + inTo;

    for (int ch = 0; ch < numDestChannels; ++ch)
    {
        juce::FloatVectorOperations::clear (destination[ch], inFrom);
        juce::FloatVectorOperations::clear (destination[ch] + inTo, numSamples - inTo);
    }

    const auto bytesPerFrame = layout.getBytesPerFrame();
    // Kept per thread, so repeated reads reuse its memory and readers on different threads do not
    // share it.
    thread_local std::vector<char> raw;
    raw.resize (static_cast<size_t> (framesPerPiece * bytesPerFrame + rawPadding));
    auto ok = true;

    for (auto frame = first; frame < last;)
    {
        const auto n = static_cast<int> (std::min<juce::int64> (framesPerPiece, last - frame));
        const auto bytes = n * bytesPerFrame;
        const auto got = readAt (layout.dataStart + frame * bytesPerFrame, raw.data(), bytes);

        // Data the file no longer has reads as silence.
        if (got < bytes)
        {
            // Zero bytes convert to 0.0 in each of the formats, so silence can be made before the
            // conversion.
            std::memset (raw.data() + std::max (got, 0), 0, static_cast<size_t> (bytes - std::max (got, 0)));
            // The loop goes on after a failure, so the rest of the destination is still filled and
            // holds no stale samples.
            ok = false;
        }

        // The offset counts from sourceStart, so the first piece lands at inFrom, right after the
        // cleared part.
        convert (raw.data(), destination, numDestChannels, static_cast<int> (frame - sourceStart), n);
        frame += n;
    }

    return ok;
}

// Expects numFrames whole frames at source with readable padding behind them, and at least one
// destination channel.
void WavPcmReader::convert (const char* source, float* const* destination, int numDestChannels, int destOffset, int numFrames) const noexcept
{
    const auto stride = static_cast<size_t> (layout.getBytesPerFrame());
    const auto used = std::min (numDestChannels, layout.numChannels);
    auto done = 0;

    // The fast path writes both channels, so it needs two destinations. A caller that wants one
    // takes the scalar loop.
    if (avx2Available && layout.bitsPerSample == 24 && ! layout.isFloat && layout.numChannels == 2 && used == 2)
        done = convert24BitStereo (source, destination[0] + destOffset, destination[1] + destOffset, numFrames);

    for (int ch = 0; ch < used; ++ch)
    {
        auto* out = destination[ch] + destOffset + done;
        // The scalar loops resume where the fast path stopped: of 4093 frames it does 4088, and
        // the right channel goes on at byte 4088 * 6 + 3 = 24531.
        const auto* in = source + static_cast<size_t> (done) * stride + static_cast<size_t> (ch * layout.bitsPerSample / 8);

        if (layout.isFloat)
        {
            // Float samples are copied as they are, so values beyond 1.0 survive. Going through
            // memcpy allows for samples that are not aligned in the raw bytes.
            for (int i = 0; i < numFrames - done; ++i)
                std::memcpy (out + i, in + static_cast<size_t> (i) * stride, sizeof (float));
        }
        else if (layout.bitsPerSample == 16)
        {
            for (int i = 0; i < numFrames - done; ++i)
            {
                juce::int16 v;
                std::memcpy (&v, in + static_cast<size_t> (i) * stride, sizeof (v));
                // -32768 becomes exactly -1.0, while 32767 stays just below 1.0.
                out[i] = static_cast<float> (v) * (1.0f / 32768.0f);
            }
        }
        else if (layout.bitsPerSample == 24)
        {
            // Four bytes from the sample's first: the top three are the sample, the fourth goes.
            for (int i = 0; i < numFrames - done; ++i)
            {
                juce::uint32 v;
                std::memcpy (&v, in + static_cast<size_t> (i) * stride, sizeof (v));
                // The shift pushes the fourth byte out and brings the sample's sign to bit 31:
                // bytes 00 00 C0 become 0xC0000000, which is -0.5. For the last sample of a piece
                // that fourth byte lies in the padding.
                out[i] = static_cast<float> (static_cast<juce::int32> (v << 8)) * fromInt32;
            }
        }
        else
        {
            for (int i = 0; i < numFrames - done; ++i)
            {
                juce::int32 v;
                std::memcpy (&v, in + static_cast<size_t> (i) * stride, sizeof (v));
                // A float holds 24 significant bits, so large 32-bit samples are rounded here.
                out[i] = static_cast<float> (v) * fromInt32;
            }
        }
    }

    // As the format reader fills a wider destination: with copies of the file's last channel.
    for (int ch = used; ch < numDestChannels; ++ch)
        juce::FloatVectorOperations::copy (destination[ch] + destOffset, destination[used - 1] + destOffset, numFrames);
}

} // namespace sampler2
