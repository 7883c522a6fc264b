#include "sampler/AudioFileReaderCache.h"

namespace sampler2
{
AudioFileReaderCache::FileStamp AudioFileReaderCache::FileStamp::of (const juce::File& file)
{
    return { file.getSize(), file.getLastModificationTime().toMilliseconds() };
}

//==============================================================================
AudioFileReaderCache::AudioFileReaderCache()
{
    // Windows Media exists on Windows only; MP3 stays off.
    formatManager.registerFormat (new juce::WavAudioFormat(), true);
    formatManager.registerFormat (new juce::AiffAudioFormat(), false);
   #if JUCE_USE_FLAC
    formatManager.registerFormat (new juce::FlacAudioFormat(), false);
   #endif
   #if JUCE_USE_OGGVORBIS
    formatManager.registerFormat (new juce::OggVorbisAudioFormat(), false);
   #endif
}

AudioFileReaderCache::~AudioFileReaderCache() = default;

std::shared_ptr<AudioFileReader> AudioFileReaderCache::getReader (const juce::File& file)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto stamp = FileStamp::of (file);
    const auto now = juce::Time::currentTimeMillis();

    if (const auto failure = failures.find (file); failure != failures.end())
    {
        if (failure->second.stamp == stamp && (now - failure->second.firstFailureMs) / 1000 <= failureRetrySeconds)
            return {};

        failures.erase (failure);
    }

    if (const auto entry = readers.find (file); entry != readers.end())
    {
        // A file that changed is opened again: one that failed (still being extracted, say), and
        // one replaced or rewritten, whose old reader would go on reading the old file or read
        // the new one's bytes by the old one's layout. The data holding that reader keeps it.
        if (entry->second.stamp == stamp)
            return entry->second.reader;

        readers.erase (entry);
    }

    // Readers no data holds any more are closed: each holds open files, and a library of
    // thousands of samples would run out of them.
    if (readers.size() >= keptUnheld)
        for (auto it = readers.begin(); it != readers.end();)
            it = it->second.reader.use_count() == 1 ? readers.erase (it) : std::next (it);

    auto* format = formatManager.findFormatForFileExtension (file.getFileExtension());

    if (format == nullptr)
    {
        failures.emplace (file, Failure { now, stamp });
        return {};
    }

    std::unique_ptr<juce::AudioFormatReader> formatReader;

    if (auto stream = file.createInputStream())
        formatReader.reset (format->createReaderFor (stream.release(), true));

    auto reader = std::make_shared<AudioFileReader> (std::move (formatReader), file);
    readers[file] = Entry { reader, stamp };
    return reader;
}

void AudioFileReaderCache::remove (const juce::File& file)
{
    const std::lock_guard<std::mutex> guard (lock);
    readers.erase (file);
}

} // namespace sampler2
