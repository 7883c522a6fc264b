#include "sampler/TuningManager.h"

#include <cmath>

namespace sampler2
{
TuningManager::TuningManager (const juce::File& mtsLibraryFile)
    : mtsClient (mtsLibraryFile),
      defaultState (std::make_shared<const TuningState>()),
      activeState (defaultState)
{
    publishedState.store (activeState.get(), std::memory_order_release);
    startTimer (timerIntervalMilliseconds);
}

TuningManager::~TuningManager()
{
    stopTimer();
}

//==============================================================================
double TuningManager::getNoteOffset (double note, int midiChannel) const noexcept
{
    const auto offset = (double) detune.load (std::memory_order_relaxed);

    switch (mode.load (std::memory_order_relaxed))
    {
        case detuneOnly:
            return offset;

        case mtsESP:
        {
            // The library counts channels from 0; other values mean the channel is unknown.
            const auto channel = midiChannel >= 1 && midiChannel <= 16 ? midiChannel - 1 : -1;
            const auto key = std::isfinite (note) ? (int) juce::jlimit (0.0, 127.0, note) : 0;
            return mtsClient.getRetuningInSemitones (key, channel) + offset;
        }

        case scaleFile:
        {
            if (! std::isfinite (note))
                return offset;

            // Out-of-range notes take the nearest entry's deviation, not its absolute pitch.
            const auto key = (int) juce::jlimit (-1.0e6, 1.0e6, note);
            const auto index = TuningTable::getIndexForNote (key);
            const auto pitch = 12.0 * activeState->tuning.getLogScaledFrequency (index);
            return pitch - (index + TuningTable::firstNote) + offset;
        }

        default:
            return 0.0;
    }
}

void TuningManager::processAudio() noexcept
{
    auto adopted = false;

    // Each adoption hands one state back, so only take a request while there is room for it.
    while (retired.hasRoom())
    {
        Request request;

        if (! requests.pop (request))
            break;

        makeActive (std::move (request.state));

        if (request.selectsScaleMode)
            mode.store (scaleFile, std::memory_order_relaxed);

        adopted = true;
    }

    if (adopted)
        adoptedSinceLastTick.store (true, std::memory_order_release);
}

bool TuningManager::adoptState (const std::shared_ptr<const TuningState>& state) noexcept
{
    if (state == nullptr)
        return true;

    if (! retired.hasRoom())
        return false;

    makeActive (state);
    adoptedSinceLastTick.store (true, std::memory_order_release);
    return true;
}

void TuningManager::makeActive (StatePtr state) noexcept
{
    // Publish the new state before the old one can reach the message thread, so a reader
    // there never sees a state it has already released.
    auto old = std::move (activeState);
    activeState = std::move (state);
    publishedState.store (activeState.get(), std::memory_order_release);

    [[maybe_unused]] const auto handedBack = retired.push (std::move (old));
    jassert (handedBack);
}

//==============================================================================
bool TuningManager::loadScaleFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return false;

    pendingFile = file;
    return true;
}

void TuningManager::requestReset()
{
    pendingFile.reset();
    queueRequest ({ defaultState, false });
}

std::shared_ptr<const TuningState> TuningManager::getActiveState() const
{
    // Only this thread releases retired states, so only here is the published one safe to share.
    JUCE_ASSERT_MESSAGE_THREAD

    // The audio thread keeps the published state alive, or else it sits in the queue back to
    // this thread, which only this thread empties.
    return publishedState.load (std::memory_order_acquire)->shared_from_this();
}

void TuningManager::setMode (int newMode, juce::NotificationType notification)
{
    mode.store (newMode, std::memory_order_relaxed);

    if (notification == juce::sendNotificationAsync)
        adoptedSinceLastTick.store (true, std::memory_order_release);
    else if (notification != juce::dontSendNotification)
        callTuningLoaded();
}

//==============================================================================
void TuningManager::timerCallback()
{
    // An exception leaving a timer callback would take the host down with it.
    try
    {
        releaseRetiredStates();
        sendWaitingRequest();
        loadPendingFile();

        if (adoptedSinceLastTick.exchange (false, std::memory_order_acquire))
            callTuningLoaded();
    }
    catch (...)
    {
    }
}

void TuningManager::loadPendingFile()
{
    if (! pendingFile.has_value())
        return;

    // Cleared before parsing: a malformed file is reported once, not read again every tick.
    const auto file = *pendingFile;
    pendingFile.reset();
    juce::String error;

    try
    {
        queueRequest ({ std::make_shared<const TuningState> (TuningState::fromFile (file)), true });
        lastError.clear();
        return;
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    catch (...)
    {
        error = "Scale file could not be loaded: " + file.getFullPathName();
    }

    lastError = error;
    callListeners ([&] (Listener& l) { l.tuningLoadFailed (file, error); });
}

void TuningManager::queueRequest (Request request)
{
    // Requests keep their order: while one is held back, later ones merge into it. The
    // merged request still selects the scale mode if any of its parts did.
    if (waitingRequest.has_value())
    {
        request.selectsScaleMode = request.selectsScaleMode || waitingRequest->selectsScaleMode;
        waitingRequest = std::move (request);
        sendWaitingRequest();
        return;
    }

    if (! requests.push (std::move (request)))
        waitingRequest = std::move (request);
}

void TuningManager::sendWaitingRequest()
{
    if (waitingRequest.has_value() && requests.push (std::move (*waitingRequest)))
        waitingRequest.reset();
}

void TuningManager::releaseRetiredStates()
{
    StatePtr state;

    while (retired.pop (state))
        state.reset();
}

void TuningManager::callTuningLoaded()
{
    callListeners ([] (Listener& l) { l.tuningLoaded(); });
}

} // namespace sampler2
