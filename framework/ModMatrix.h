#pragma once

#include "framework/EnvelopeFollower.h"
#include "framework/Preset.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora
{
/**
    Routes named modulation sources to named targets. Every connection smooths its source's global
    and per-voice values with its own envelope followers, scales them by a depth and adds them to
    its target. Every parameter is the target "param-" + uid.

    Sources and targets are registered while the processor is constructed and are fixed afterwards.
    Connections are edited on the message thread and published to the audio thread as immutable
    lists by pointer exchange; the audio thread never locks, allocates or frees, and retired lists
    are freed by the editing side once the audio thread has moved past them.
*/
class ModMatrix
{
public:
    static constexpr int numVoices = 128;

    //==============================================================================
    /** The settings of one connection: a ModMatrixEntry without the two ids. */
    struct ConnectionInfo
    {
        float depth = 0.0f;
        float attackMS = 0.0f;
        float releaseMS = 0.0f;
        bool bipolar = false;
    };

    //==============================================================================
    /** A global value, one value per voice and the set of voices in use, readable on any thread. */
    class Values
    {
    public:
        Values() noexcept;

        /** The global value. Any thread. */
        float getGlobalValue() const noexcept { return globalValue.load (std::memory_order_relaxed); }

        /** The value of a voice; 0 for a voice outside 0..127. Any thread. */
        float getVoiceValue (int voice) const noexcept;

        /** True when the voice is in the active set. Any thread. */
        bool isVoiceActive (int voice) const noexcept;

        /** A copy of the active set. Allocates: not on the audio thread. */
        std::set<int> getActiveVoices() const;

    private:
        friend class ModMatrix;

        std::atomic<float> globalValue { 0.0f };
        std::array<std::atomic<float>, numVoices> voiceValues;
        std::array<std::atomic<std::uint64_t>, 2> activeVoices;
    };

    /** A registered source: its values are set by the code that drives the voices. */
    class SourceState : public Values
    {
    public:
        SourceState (std::string sourceName, int sourceType, bool isBipolar)
            : name (std::move (sourceName)), type (sourceType), bipolar (isBipolar) {}

        /** The name shown on the page. */
        const std::string name;

        /** A number the registering code chooses; the page shows it. */
        const int type;

        /** True when the source swings around 0. */
        const bool bipolar;

    private:
        friend class ModMatrix;

        // Audio-thread scratch of one calculation.
        std::uint64_t blockVoices[2] {};
        std::uint64_t liveVoices[2] {};
    };

    /** A registered target: its values are the sum of its connections after the last calculation. */
    class TargetState : public Values
    {
    public:
        explicit TargetState (std::string targetName) : name (std::move (targetName)) {}

        /** The number of connections that reached this target in the last calculation. Any thread. */
        int getNumConnections() const noexcept { return numConnections.load (std::memory_order_relaxed); }

        /** The name shown on the page. */
        const std::string name;

    private:
        friend class ModMatrix;

        std::atomic<int> numConnections { 0 };

        // Audio-thread scratch: the sums of one calculation and the voices written last time.
        float sumGlobal = 0.0f;
        int connectionCount = 0;
        float sumVoices[numVoices] {};
        std::uint64_t touchedVoices[2] {};
        std::uint64_t liveVoices[2] {};
        std::uint64_t writtenVoices[2] {};
    };

    //==============================================================================
    /** Told about connection edits. Register through addListener. */
    struct Listener
    {
        /** A connection was set or removed. UI. */
        virtual void connectionsChanged() {}

        /** The most recent voice changed; called by the code that drives the voices. */
        virtual void recentVoiceUpdated (int /*voice*/) {}

    protected:
        // Not virtual: the matrix never owns its listeners.
        ~Listener() = default;
    };

    //==============================================================================
    ModMatrix();
    ~ModMatrix();

    //==============================================================================
    /** Adds a source unless the id is present; an empty name becomes the id. CT, construction only. */
    void registerSource (const std::string& sourceID, const std::string& name, int type, bool bipolar);

    /** Adds a target unless the id is present; an empty name becomes the id. CT, construction only. */
    void registerTarget (const std::string& targetID, const std::string& name);

    /** True when a source of that id was registered. */
    bool hasSource (const std::string& sourceID) const;

    /** True when a target of that id was registered. */
    bool hasTarget (const std::string& targetID) const;

    /** The registered sources; the map is fixed after construction, the values are atomic. */
    const std::unordered_map<std::string, SourceState>& getSources() const noexcept { return sources; }

    /** The registered targets; the map is fixed after construction, the values are atomic. */
    const std::unordered_map<std::string, TargetState>& getTargets() const noexcept { return targets; }

    //==============================================================================
    /** Adds or changes the connection of a registered source and target, then tells the listeners.
        A changed connection keeps its smoothed values. Negative times count as 0. UI. */
    void setConnection (const std::string& sourceID, const std::string& targetID, ConnectionInfo info);

    /** Removes the pair's connection if there is one; tells the listeners either way. UI. */
    void removeConnection (const std::string& sourceID, const std::string& targetID);

    /** Every connection as an entry, in the order they were added. CT. */
    std::vector<ModMatrixEntry> getSerializedMatrix() const;

    /** Replaces every connection; a later entry for a pair already seen is ignored, ids need not be
        registered (such connections stay inactive) and no listener is told. UI or CT. */
    void loadSerializedMatrix (const std::vector<ModMatrixEntry>& entries);

    //==============================================================================
    /** Sets a source's global value; unregistered ids are ignored. RT. */
    void setGlobalSourceValue (const std::string& sourceID, float value) noexcept;

    /** Sets a source's value for a voice 0..127 and marks the voice active when |value| >= 1e-5;
        unregistered ids and other voices are ignored. RT. */
    void setSourceValue (const std::string& sourceID, int voice, float value) noexcept;

    /** The voice that a negative voice index stands for. Any thread. */
    void setRecentVoice (int voice) noexcept { recentVoice.store (voice, std::memory_order_relaxed); }
    int getRecentVoice() const noexcept { return recentVoice.load (std::memory_order_relaxed); }

    //==============================================================================
    /** Sets the sample rate of every connection's smoothing. Not on the audio thread. */
    void prepareToPlay (double newSampleRate);

    double getSampleRate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

    /** Runs every connection for one block of numSamples and publishes the targets' values.
        Once per block after the sources were set. RT, one audio thread only. */
    void calculateTargetValues (int numSamples) noexcept;

    //==============================================================================
    /** A target's global value plus its value for the voice (negative: the recent voice) from the
        last calculation; 0 for an unregistered target or a voice outside 0..127. Any thread. */
    float getModulatedValue (const std::string& targetID, int voice) const noexcept;

    /** The connections that reached the target in the last calculation; 0 when unregistered. Any thread. */
    int getNumConnections (const std::string& targetID) const noexcept;

    /** A copy of the target's active voices; empty when unregistered. Not on the audio thread. */
    std::set<int> getActiveVoices (const std::string& targetID) const;

    //==============================================================================
    /** Ignores null and listeners already added. UI. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

private:
    //==============================================================================
    // The smoothing state of one connection. Once published only the audio thread touches it; it
    // moves from list to list while its pair stays connected, so the envelopes survive edits.
    struct Followers
    {
        Followers();

        EnvelopeFollower global;
        std::vector<EnvelopeFollower> voices;
        std::uint64_t configuredVersion = 0;
    };

    // One immutable entry of a published list. The audio thread gives the followers new times when
    // settingsVersion differs from theirs, since the editing side must not touch them.
    struct Connection
    {
        std::string sourceID, targetID;
        ConnectionInfo info;
        double sampleRate = 0.0;
        std::uint64_t settingsVersion = 0;
        SourceState* source = nullptr;  // null while the id is not registered
        TargetState* target = nullptr;
        std::shared_ptr<Followers> followers;
    };

    using ConnectionList = std::vector<Connection>;

    struct RetiredList
    {
        std::unique_ptr<const ConnectionList> list;
        std::uint64_t audioEpoch = 0;
    };

    Connection makeConnection (const std::string& sourceID, const std::string& targetID, ConnectionInfo info);
    void resolve (Connection& c);
    static void configure (Followers& followers, const Connection& c) noexcept;
    void resolveWaitingConnections();
    std::unique_ptr<ConnectionList> copyOfCurrentList() const;
    void publish (std::unique_ptr<ConnectionList> newList);
    void releaseRetiredLists();
    void callConnectionsChanged();

    //==============================================================================
    std::unordered_map<std::string, SourceState> sources;
    std::unordered_map<std::string, TargetState> targets;
    std::vector<SourceState*> sourceList;
    std::vector<TargetState*> targetList;

    std::atomic<int> recentVoice { 0 };
    std::atomic<double> sampleRate { 48000.0 };

    // Editing side: serialises edits and owns every list, the published one and the retired ones.
    mutable std::mutex editLock;
    std::unique_ptr<const ConnectionList> currentList;
    std::uint64_t nextSettingsVersion = 1;
    std::vector<RetiredList> retiredLists;

    // Audio side: the list it reads, and a counter it bumps to odd on entering a calculation and
    // to even on leaving it, so the editing side knows when an old list is out of use.
    std::atomic<const ConnectionList*> publishedList { nullptr };
    std::atomic<std::uint64_t> audioEpoch { 0 };

    juce::Array<Listener*> listeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModMatrix)
};

} // namespace velmora
