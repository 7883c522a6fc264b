#pragma once

#include "sampler/AudioFileReader.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace sampler2
{
//==============================================================================
/** Keeps one reader per audio file, shared with the sound data that reads it, so a file is
    opened once however many sounds play from it. Any non-audio thread may use it. */
class AudioFileReaderCache
{
public:
    /** Registers WAV (the default), AIFF, FLAC and Ogg Vorbis. */
    AudioFileReaderCache();
    ~AudioFileReaderCache();

    /** The file's reader, opened on first use and again whenever the file's size or
        modification time changed since. A file without a known format answers none; one that
        its format could not open answers a reader that is not open. Both failures are tried
        again once the file changes (a file still being written), and a format failure also
        120 seconds after the first. CT. */
    std::shared_ptr<AudioFileReader> getReader (const juce::File& file);

    /** Forgets the file's reader; data that still holds it keeps reading it. CT. */
    void remove (const juce::File& file);

    /** Seconds a file without a known format is refused when it does not change. */
    static constexpr juce::int64 failureRetrySeconds = 120;

    /** Readers the cache holds before it closes those no data holds. */
    static constexpr size_t keptUnheld = 64;

private:
    struct FileHash
    {
        size_t operator() (const juce::File& file) const noexcept   { return file.getFullPathName().hash(); }
    };

    struct FileStamp
    {
        juce::int64 size = 0, modified = 0;

        static FileStamp of (const juce::File& file);
        bool operator== (const FileStamp& other) const noexcept  { return size == other.size && modified == other.modified; }
    };

    struct Failure
    {
        juce::int64 firstFailureMs = 0;
        FileStamp stamp;
    };

    struct Entry
    {
        std::shared_ptr<AudioFileReader> reader;
        FileStamp stamp;
    };

    std::mutex lock;
    std::unordered_map<juce::File, Failure, FileHash> failures;
    std::unordered_map<juce::File, Entry, FileHash> readers;
    juce::AudioFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE (AudioFileReaderCache)
};

} // namespace sampler2
