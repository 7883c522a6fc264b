#pragma once

#include "sampler/FileBackedMapping.h"
#include "sampler/MappingLoader.h"
#include "sampler/SoundDataPool.h"

#include <juce_events/juce_events.h>
#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>

namespace sampler2
{
//==============================================================================
/** Owns one engine's mapping: takes load requests, has them prepared, hands prepared states
    to the audio thread without locks and keeps the message thread's copy.

    Every state reaches the audio thread through one queue, in the order it was requested, and
    comes back to the message thread with the state it replaced, so the audio thread never
    frees a mapping. Listeners hear of each state on the message thread: at once for
    synchronous loads and resets, else once the audio thread has made it current. A state
    that a newer one overtook is not announced after it. */
class MappingManager : private SoundDataPool::Listener,
                       private juce::Timer
{
public:
    struct Listener
    {
        /** A state became current; the job carries it, the request's name and its flags. UI. */
        virtual void mappingChanged (const MappingLoadJob&) {}

        /** A sound's data finished loading. Called on the loading thread. */
        virtual void soundDataLoaded (SoundData*) {}

    protected:
        ~Listener() = default;
    };

    /** The settings must outlive the manager; the owner writes them. An owner whose voices
        keep using older states says so with pinsOlderStates and then reports the oldest in
        use every block; otherwise a replaced state is released once it was handed back. UI. */
    explicit MappingManager (PreloadSettings& settings, bool pinsOlderStates = false);
    ~MappingManager() override;

    //==============================================================================
    /** Loads a mapping: a synchronous job is prepared, its data loaded and announced before
        this returns; any other is prepared by the loader's timer. UI. */
    void loadMapping (MappingLoadJob job);

    /** Makes an empty state current at once, as a forced reload. UI. */
    void reset();

    /** Adopts every state handed over since the last block, in order, calling
        onAdopted (const MappingLoadJob&) for each; returns how many. Stops early, without
        losing anything, while the way back to the message thread is full. RT. */
    template <typename Function>
    int processQueued (Function&& onAdopted) noexcept;

    int processQueued() noexcept        { return processQueued ([] (const MappingLoadJob&) {}); }

    /** True while an asynchronous load was asked for and is not yet on its way to the audio
        thread. Any thread, RT included. */
    bool hasJobsInFlight() const noexcept                       { return jobsInFlight.load() > 0; }

    /** The state the audio thread plays. RT. */
    const MappingState& getAudioThreadState() const noexcept    { return audioThreadState; }

    /** Counts the states the audio thread adopted; each one's number is one higher. RT. */
    juce::uint64 getAudioGeneration() const noexcept            { return audioGeneration; }

    /** The audio thread no longer uses states older than this one (voices may hold on to the
        layers of an older state); older replaced states are released by the timer. RT. */
    void setOldestGenerationInUse (juce::uint64 generation) noexcept    { oldestInUse.store (generation); }

    /** A copy of the audio thread's state (RT, drop it before the next block) or of the
        message thread's (UI). */
    MappingState getState (bool audioThread) const;

    /** The last point with this soundID in the message thread's state. UI. */
    std::optional<SoundPoint> getSoundPoint (int soundID) const;

    /** The job made current last, as the message thread knows it. UI. */
    MappingLoadJob getCurrentJob() const;

    /** Applies states handed back by the audio thread and releases those no longer used;
        the timer calls it at 60 Hz. UI. */
    void processHandedBack();

    //==============================================================================
    /** Writes the target's JSON; with audio, first rewrites every point into one 24-bit
        48 kHz WAV beside the target and writes the mapping of the rewritten points. Either
        function may be empty; cancelling leaves the mapping file untouched. UI. */
    void saveToFile (const FileBackedMapping& target, bool withAudio, int maxChannels,
                     std::function<void (float, std::string)> progress,
                     std::function<bool()> shouldCancel);

    /** The state with every point's data link dropped. */
    static MappingState unlinkSounds (const MappingState& state);

    //==============================================================================
    /** Listeners are added and removed on the message thread. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    SoundDataPool& getPool() noexcept           { return pool; }
    const SoundDataPool& getPool() const noexcept   { return pool; }
    MappingLoader& getLoader() noexcept         { return loader; }

    /** States that may wait between the message and the audio thread in each direction. */
    static constexpr size_t queueCapacity = 64;

    /** States sent to the engine and not taken yet, beyond which a newer one waits on the
        message thread and replaces any that waits there. */
    static constexpr size_t maxUntakenStates = 8;
    static constexpr int timerRateHz = 60;

private:
    struct HandOver
    {
        MappingLoadJob job;
        juce::uint64 sequence = 0;
        bool announced = false;
    };

    struct HandedBack
    {
        HandOver handOver;
        MappingState replaced;
        juce::uint64 replacedGeneration = 0;
    };

    void handOver (MappingLoadJob job, juce::uint64 sequence, bool announced);
    void sendToAudio (HandOver item);
    void announce (const MappingLoadJob& job);
    void soundDataLoaded (SoundData& data) override;
    void timerCallback() override;

    PreloadSettings& settings;
    const bool pinsOlderStates;

    std::recursive_mutex listenerLock;
    std::list<Listener*> listeners;

    // Audio side: written only by the audio thread once it runs.
    MappingState audioThreadState;
    juce::uint64 audioGeneration = 0;
    std::atomic<juce::uint64> oldestInUse { 0 };
    std::atomic<int> jobsInFlight { 0 };

    // Message side.
    mutable juce::ReadWriteLock stateLock;
    MappingState messageThreadState;
    MappingLoadJob currentJob { {}, MappingState ({}, {}), false, false };
    juce::uint64 nextSequence = 1, messageSequence = 0, announcedSequence = 0;
    std::optional<HandOver> pendingMessageState;
    std::optional<HandOver> waitingForAudio;
    std::deque<std::pair<juce::uint64, MappingState>> retired;

    moodycamel::ReaderWriterQueue<HandOver> toAudio { queueCapacity };
    moodycamel::ReaderWriterQueue<HandedBack> fromAudio { queueCapacity };

    SoundDataPool pool;
    MappingLoader loader;

    JUCE_DECLARE_NON_COPYABLE (MappingManager)
};

//==============================================================================
template <typename Function>
int MappingManager::processQueued (Function&& onAdopted) noexcept
{
    int adopted = 0;

    // Checked first, so a state is only taken when it can be handed back: nothing is freed here.
    while (fromAudio.size_approx() < fromAudio.max_capacity())
    {
        auto* next = toAudio.peek();

        if (next == nullptr)
            break;

        HandedBack back { std::move (*next), std::move (audioThreadState), audioGeneration };
        toAudio.pop();

        audioThreadState = back.handOver.job.state;
        ++audioGeneration;
        onAdopted (back.handOver.job);

        fromAudio.try_enqueue (std::move (back));
        ++adopted;
    }

    if (adopted > 0 && ! pinsOlderStates)
        oldestInUse.store (audioGeneration);

    return adopted;
}

} // namespace sampler2
