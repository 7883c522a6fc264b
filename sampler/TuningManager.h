#pragma once

#include "sampler/MTSESPClient.h"
#include "sampler/TuningState.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace sampler2
{
//==============================================================================
/**
    Gives every note its offset in semitones from twelve-tone equal temperament: the detune
    alone, the retuning of an MTS-ESP master, or the pitch of a Scala scale laid over the
    keyboard.

    Scale files are read on the message thread by a 100 ms timer and handed to the audio
    thread as immutable TuningStates through a lock-free queue, in the order they were asked
    for, with resets in the same queue. The audio thread never frees a state: the ones it
    replaces go back to the message thread, which releases them. Listeners are always called
    on the message thread.
*/
class TuningManager : public juce::Timer
{
public:
    /** The tuning modes. */
    static constexpr int detuneOnly = 0;
    static constexpr int mtsESP = 1;
    static constexpr int scaleFile = 2;

    static constexpr int timerIntervalMilliseconds = 100;

    //==============================================================================
    /** Told about tuning changes, always on the message thread. */
    struct Listener
    {
        virtual ~Listener() = default;

        /** A new tuning became active, or the mode was set with a notification. */
        virtual void tuningLoaded() {}

        /** A chosen scale file could not be read or parsed; the active tuning is unchanged.
            Called once per choice of the file. */
        virtual void tuningLoadFailed (const juce::File& file, const juce::String& error) { juce::ignoreUnused (file, error); }
    };

    //==============================================================================
    /** The default tuning in mode 0; registers with the MTS-ESP library, when it is there,
        and starts the timer. UI. */
    explicit TuningManager (const juce::File& mtsLibraryFile = MTSESPClient::getDefaultLibraryFile());

    /** Stops the timer and deregisters from MTS-ESP. UI. */
    ~TuningManager() override;

    //==============================================================================
    /** The offset of a note in semitones, detune included: in mode 2 the scale's pitch at the
        note's table entry, in mode 1 the master's retuning for the note on its MIDI channel
        (1-16), in mode 0 the detune alone, in any other mode 0. RT. */
    double getNoteOffset (double note, int midiChannel) const noexcept;

    /** Adopts the loads and resets queued since the last block, in order; a load also sets
        mode 2. Call first in every block. RT. */
    void processAudio() noexcept;

    /** Makes a state built elsewhere (a preset's tuning) the active one without changing the
        mode; listeners hear of it on the message thread. False when the state could not be
        taken this block (the queue back to the message thread is full): try again next
        block. RT. */
    bool adoptState (const std::shared_ptr<const TuningState>& state) noexcept;

    //==============================================================================
    /** Chooses a scale file; the timer reads it and the next block adopts it. Replaces a
        file chosen earlier that has not been read yet. False, and nothing queued, when the
        file does not exist. UI. */
    bool loadScaleFile (const juce::File& file);

    /** Goes back to the default tuning at the next block, after anything queued before it;
        a scale file chosen but not read yet is dropped. The mode stays. UI. */
    void requestReset();

    /** The state the audio thread uses now. UI. */
    std::shared_ptr<const TuningState> getActiveState() const;

    /** The text of the last failed scale file, empty after a successful one. UI. */
    juce::String getLastError() const { return lastError; }

    /** Reads the pending scale file, sends queued requests on, releases states the audio
        thread gave back and tells listeners of adopted tunings. UI. */
    void timerCallback() override;

    //==============================================================================
    /** Stores the mode. sendNotificationSync tells the listeners at once (UI only);
        sendNotificationAsync leaves it to the timer, so the audio thread may use it. */
    void setMode (int newMode, juce::NotificationType notification = juce::sendNotificationSync);
    int getMode() const noexcept                        { return mode.load (std::memory_order_relaxed); }

    /** Semitones added in every mode. Any thread. */
    void setDetune (float semitones) noexcept           { detune.store (semitones, std::memory_order_relaxed); }
    float getDetune() const noexcept                    { return detune.load (std::memory_order_relaxed); }

    /** True while an MTS-ESP master is running. Any thread. */
    bool hasMTSMaster() const noexcept                  { return mtsClient.hasMaster(); }
    const MTSESPClient& getMTSClient() const noexcept   { return mtsClient; }

    //==============================================================================
    /** UI. */
    void addListener (Listener* listener)               { listeners.addIfNotAlreadyThere (listener); }
    void removeListener (Listener* listener)            { listeners.removeFirstMatchingValue (listener); }

private:
    //==============================================================================
    /** A fixed-capacity single-producer single-consumer queue. Push and pop move, and pop
        is given an empty item, so neither allocates or frees. */
    template <typename Item, int capacity>
    class HandOverQueue
    {
    public:
        bool hasRoom() const noexcept { return fifo.getFreeSpace() > 0; }

        bool push (Item&& item) noexcept
        {
            if (! hasRoom())
                return false;

            fifo.write (1).forEach ([&] (int index) { slots[(size_t) index] = std::move (item); });
            return true;
        }

        bool pop (Item& item) noexcept
        {
            if (fifo.getNumReady() < 1)
                return false;

            fifo.read (1).forEach ([&] (int index) { item = std::move (slots[(size_t) index]); });
            return true;
        }

    private:
        juce::AbstractFifo fifo { capacity + 1 };
        std::array<Item, (size_t) capacity + 1> slots {};
    };

    struct Request
    {
        std::shared_ptr<const TuningState> state;
        bool selectsScaleMode = false;
    };

    using StatePtr = std::shared_ptr<const TuningState>;

    //==============================================================================
    void queueRequest (Request request);
    void sendWaitingRequest();
    void loadPendingFile();
    void releaseRetiredStates();
    void callTuningLoaded();

    template <typename Callback>
    void callListeners (Callback&& callback)
    {
        // Indexed, so a listener may remove itself from inside its call.
        for (int i = listeners.size(); --i >= 0;)
            if (auto* l = listeners[i])
                callback (*l);
    }

    /** Makes the state active and hands the old one back; the caller has checked for room. */
    void makeActive (StatePtr state) noexcept;

    //==============================================================================
    std::atomic<int> mode { detuneOnly };
    std::atomic<float> detune { 0.0f };
    MTSESPClient mtsClient;

    // Message thread.
    const StatePtr defaultState;
    std::optional<juce::File> pendingFile;
    std::optional<Request> waitingRequest;  // held back while the queue to the audio thread is full
    juce::String lastError;
    juce::Array<Listener*> listeners;

    // Handed between the threads.
    HandOverQueue<Request, 8> requests;       // message thread to audio thread
    HandOverQueue<StatePtr, 32> retired;      // audio thread back to the message thread
    std::atomic<const TuningState*> publishedState { nullptr };
    std::atomic<bool> adoptedSinceLastTick { false };

    // Audio thread.
    StatePtr activeState;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TuningManager)
};

} // namespace sampler2
