#pragma once

#include "framework/DynamicValue.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

//==============================================================================
/**
    The page's waveforms of audio files and of sound regions, decoded once and kept in memory.

    A region is decoded in one pass into a summary: the minimum and maximum of every block of
    256 frames, and coarser levels built from it, eight times coarser each. Short regions also
    keep their samples. A waveform of any part, a whole ten-minute file included, is then read
    from memory: from the coarsest summary level that still gives each point at least eight
    blocks, or from the samples (read from the file again when not kept) for close-ups.
    Bins partition the view (read from the summary, rounded out to whole blocks), so every
    sample counts, the last one included, and no bin is empty. No reader is kept open; the least recently used regions are dropped once the
    cache holds more than its memory limit, and regions of a file that changed on disk are
    decoded again.

    Used by the page functions only. UI: it has no lock, so it must not be used from other
    threads.
*/
class AudioFileCache
{
public:
    //==============================================================================
    /** A whole file: its length in frames, its name without extension and its peak level
        over its first two channels. */
    struct FileInfo
    {
        juce::int64 length = 0;
        std::string filename;
        float maxSample = 0.0f;

        /** The page object "AudioFileInfo". */
        velmora::Value toValue() const;
    };

    /** A waveform: per point, the minimum and maximum of each channel (frame-major:
        index = point * numChannels + channel). In micro mode every point is one sample and
        minimum equals maximum. */
    struct Waveform
    {
        int numChannels = 0;
        std::vector<float> min, max;
        float mag = 0.0f;               // the sample of the largest magnitude, with its sign
        bool micro = false;
        juce::int64 bufferSize = 0;     // frames of the whole region

        int getNumPoints() const noexcept   { return numChannels > 0 ? static_cast<int> (min.size()) / numChannels : 0; }

        /** The page object "VisualizerData". */
        velmora::Value toValue() const;
    };

    //==============================================================================
    /** More points than this is not a waveform any screen can show. */
    static constexpr int maxPoints = 8192;

    /** A region whose data would need more than this is refused. */
    static constexpr size_t maxRegionBytes = size_t (64) << 20;

    static constexpr size_t defaultMemoryLimit = size_t (256) << 20;
    static constexpr int summaryBlockFrames = 256;
    static constexpr int summaryLevelFactor = 8;

    /** Regions up to this many frames also keep their samples, for fast close-ups. */
    static constexpr juce::int64 maxKeptFrames = juce::int64 (1) << 21;

    explicit AudioFileCache (size_t memoryLimitBytes = defaultMemoryLimit);

    //==============================================================================
    /** The facts of a whole file; nothing when it does not exist or no format decodes it.
        Throws std::length_error for a file too long to summarise within maxRegionBytes. UI. */
    std::optional<FileInfo> getFileInfo (const juce::File& file);

    /** The waveform of [start, end) (file positions) inside the region [regionStart,
        regionEnd) of a file, with this many points (1 to maxPoints). A regionEnd of 0 means
        the file's end; the region is clamped into the file and the view into the region, and
        an end at or before the region's start means the region's end. Nothing when the file
        does not exist or no format decodes it. Throws std::invalid_argument for a point count
        out of range and std::length_error as getFileInfo. UI. */
    std::optional<Waveform> getWaveform (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd,
                                         juce::int64 start, juce::int64 end, int points);

    //==============================================================================
    /** Drops one region, named as getWaveform names it. UI. */
    void remove (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd);

    /** Drops every region of a file. UI. */
    void removeFile (const juce::File& file);

    /** True while the region is held, named as getWaveform names it. UI. */
    bool isCached (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd) const;

    void setMemoryLimit (size_t bytes);
    size_t getMemoryUsage() const noexcept      { return memoryUsage; }
    size_t getNumEntries() const noexcept       { return entries.size(); }

private:
    //==============================================================================
    struct FileStamp
    {
        juce::int64 size = -1, modified = 0;

        static FileStamp of (const juce::File& file);
        bool operator== (const FileStamp& other) const noexcept   { return size == other.size && modified == other.modified; }
    };

    /** One summary level: the minimum and maximum of each block, channel-major. */
    struct Level
    {
        int blockFrames = 0;
        juce::int64 numBlocks = 0;
        std::vector<float> min, max;
    };

    struct Entry
    {
        juce::File file;
        juce::int64 regionStart = 0, regionEnd = 0, fileLength = 0;
        FileStamp stamp;
        int numChannels = 0;
        float peak = 0.0f;
        std::vector<Level> levels;          // finest first
        juce::AudioBuffer<float> samples;   // the whole region, when short enough
        size_t bytes = 0;

        juce::int64 getLength() const noexcept  { return regionEnd - regionStart; }
    };

    /** A file's length and first two channels' count, learnt from an entry or a reader. */
    struct FileFacts
    {
        juce::int64 length = 0;
        int numChannels = 0;
        FileStamp stamp;
    };

    //==============================================================================
    const Entry* findOrDecode (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd);
    std::optional<FileFacts> getFacts (const juce::File& file, std::unique_ptr<juce::AudioFormatReader>& reader);
    Entry* getOrLoad (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd, const FileFacts& facts,
                      std::unique_ptr<juce::AudioFormatReader>& reader);
    Entry* find (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd);
    std::list<Entry>::const_iterator findNormalised (const juce::File& file, juce::int64 regionStart, juce::int64 regionEnd) const;
    void decode (Entry& entry, juce::AudioFormatReader& reader) const;
    void evict();

    Waveform makeWaveform (const Entry& entry, juce::int64 from, juce::int64 to, int points);

    /** Calls fn (data, firstFrame, numFrames) over chunks of the region's samples [from, to),
        from memory or from the file. */
    template <typename Function>
    void forEachChunk (const Entry& entry, juce::int64 from, juce::int64 to, Function&& fn);

    static size_t getPlannedBytes (juce::int64 length, int numChannels) noexcept;
    static std::pair<juce::int64, juce::int64> normalise (juce::int64 regionStart, juce::int64 regionEnd, juce::int64 fileLength) noexcept;

    //==============================================================================
    juce::AudioFormatManager formats;
    std::list<Entry> entries;               // most recently used first
    size_t memoryUsage = 0;
    size_t memoryLimit;

    JUCE_DECLARE_NON_COPYABLE (AudioFileCache)
};
