#pragma once

#include "sampler/FileBackedMapping.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>

#include <readerwriterqueue/readerwriterqueue.h>

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sampler2
{
//==============================================================================
/** Turns legacy sample sets (".vlmr" XML files whose sounds lie one after another in one
    audio file, the monolith) into ".sm2" mappings beside them that play from a 24-bit WAV
    copy of the monolith. Sets are converted one at a time on the "Sample Map Converter
    Thread", which runs only while sets are waiting. The monolith must lie inside the set's
    folder, so everything the converter writes does; a sound's own file is read where its
    absolute path says. No existing file is replaced unless this converter wrote it or a
    mapping file records that it was converted from the set. */
class SampleMapConverter : public juce::Thread
{
public:
    /** Told about conversions, always on the converter's thread: hand the news to your own
        thread and return quickly. */
    struct Listener
    {
        virtual ~Listener() = default;

        /** The set's mapping file was written; result is bound to that file. */
        virtual void conversionFinished (const juce::File& setFile, const FileBackedMapping& result)    { juce::ignoreUnused (setFile, result); }

        /** Progress 0..1 of the monolith's copy; a WAV monolith is used as it is, without calls. */
        virtual void conversionProgress (const juce::String& setName, const juce::File& setFile,
                                         const juce::File& monolithFile, float progress)                { juce::ignoreUnused (setName, setFile, monolithFile, progress); }

        /** The set could not be converted, for the reason given; the files the attempt had
            added are removed again. */
        virtual void conversionFailed (const juce::File& setFile, const juce::String& reason)          { juce::ignoreUnused (setFile, reason); }
    };

    //==============================================================================
    /** The thread is not started until a set is queued. */
    SampleMapConverter();

    /** Asks a running conversion to stop and waits for it; the conversion notices within one
        chunk of copying or measuring, and what it had added is removed. UI. */
    ~SampleMapConverter() override;

    /** Queues a set file and starts the thread unless it is running. A set whose mapping file
        records that it was converted from it, with every sound file present, is not converted
        again: that mapping is reported as the result. UI (the one producer of the queue). */
    void queueConversion (const juce::File& setFile);

    /** Listeners may be added and removed while the thread runs; once removeListener returns the
        listener is not being called. UI. */
    void addListener (Listener* listener)           { listeners.add (listener); }
    void removeListener (Listener* listener)        { listeners.remove (listener); }

    static constexpr const char* threadName = "Sample Map Converter Thread";

    /** The monolith is copied in chunks of this many samples; stopping is checked between them. */
    static constexpr int copyChunkSamples = 200000;

    /** Levels are measured in chunks of this many samples of the first channel. */
    static constexpr int levelChunkSamples = 65536;

    /** Level normalisation never lifts a sound further than this, and no layer's gain goes
        higher; quieter regions are noise. */
    static constexpr float maxPlaybackLevelDb = 40.0f;

    /** Larger set files are refused unread: a set lists its sounds in a few hundred kilobytes. */
    static constexpr size_t maximumSetFileSize = 16 * 1024 * 1024;

    /** The member of a converted mapping file that names the set file it was made from. */
    static constexpr const char* convertedFromKey = "convertedFrom";

private:
    struct MonolithCopy
    {
        juce::File file;
        double sampleRate = 0.0;
    };

    /** What the sounds of one set are converted against. */
    struct SoundContext
    {
        juce::File setFile, wavFile;
        double sampleRate = 0.0;
        juce::AudioFormatReader* reader = nullptr;
        bool normalise = true;
        int loopMode = 0;
    };

    void run() override;
    void convertSet (const juce::File& setFile);

    // These throw std::runtime_error with the reason when the set cannot be converted, and
    // give nothing when the thread was asked to stop. Files they add go into addedFiles.
    std::optional<MappingState> convertSampler1Set (const juce::File& setFile, std::vector<juce::File>& addedFiles);
    std::optional<MonolithCopy> convertMonolith (const juce::File& monolith, const std::function<void (float)>& progress,
                                                 std::vector<juce::File>& addedFiles);
    std::optional<MappingState> buildMapping (const juce::ValueTree& setTree, const juce::File& setFile,
                                              const juce::File& wavFile, double sampleRate);
    std::vector<SoundPoint> convertSounds (const juce::ValueTree& sounds, int& soundID, const SoundContext& context);
    SoundPoint convertSound (const juce::ValueTree& sound, int soundID, const SoundContext& context);
    FileBackedMapping writeMapping (const juce::File& setFile, const MappingState& state, std::vector<juce::File>& addedFiles);

    float measureRMS (juce::AudioFormatReader& reader, juce::int64 start, juce::int64 end);
    static std::optional<FileBackedMapping> findEarlierConversion (const juce::File& setFile);
    static bool recordsConversionOf (const FileBackedMapping& mapping, const juce::File& setFile);
    void checkMayReplace (const juce::File& file, const juce::File& source) const;
    bool wasWrittenHere (const juce::File& file, const juce::File& source) const;
    void rememberWritten (const juce::File& file, const juce::File& source);
    void removeAddedFiles (std::vector<juce::File>& files);

    //==============================================================================
    juce::AudioBuffer<float> scratchBuffer;
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    moodycamel::ReaderWriterQueue<juce::File> conversionQueue { 64 };
    std::unordered_map<juce::String, int> triggerTable;

    std::vector<std::pair<juce::File, juce::File>> writtenFiles;   // outputs this object wrote and from what
    juce::AudioFormatManager formatManager;
    juce::Random colourRandom;                      // the converter's thread only

    // Closes the gap between the thread finding the queue empty and the thread ending.
    std::mutex startLock;
    bool threadIsBusy = false;

    JUCE_DECLARE_NON_COPYABLE (SampleMapConverter)
};

} // namespace sampler2
