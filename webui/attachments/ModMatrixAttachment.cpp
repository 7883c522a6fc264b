#include "webui/attachments/ModMatrixAttachment.h"

#include <cmath>
#include <string>

namespace velmora
{
namespace
{
/** A float for the page; the sources' values come from product code and may be anything. */
Value finite (float f)
{
    return std::isfinite (f) ? Value (f) : Value (0.0f);
}
} // namespace

//==============================================================================
ModMatrixAttachment::ModMatrixAttachment (UIConnection* connectionToUse, ModMatrix& matrixToUse)
    : UIAttachment (connectionToUse), matrix (matrixToUse)
{
    static_assert (std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

    matrix.addListener (this);
    startTimerHz (timerRateHz);
}

ModMatrixAttachment::~ModMatrixAttachment()
{
    matrix.removeListener (this);
    stopTimer();
}

//==============================================================================
void ModMatrixAttachment::connectionsChanged()
{
    changed.store (true);
}

void ModMatrixAttachment::recentVoiceUpdated (int voice)
{
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        recentVoice.store (voice);
        return;
    }

    // A voice still waiting from another thread is older than this one.
    recentVoice.store (noVoice);
    connection->eventCallback ("window.ui.onRecentVoiceUpdated", { voice });
}

void ModMatrixAttachment::processCallback()
{
    // The change is taken before the block is marked, so a change that lands after the exchange
    // waits for the next block instead of being cleared unseen.
    if (changed.exchange (false))
        pending.store (true);

    blockProcessed.store (true);
}

void ModMatrixAttachment::timerCallback()
{
    deliverUpdates();
}

void ModMatrixAttachment::deliverUpdates()
{
    // Both flags are taken before the matrix is read and before anything is sent: a block or a
    // change marked after this point is seen by the next tick. The list sent is read after the
    // exchange, so it holds at least every change that the flag stood for.
    const auto mustSend = pending.exchange (false);

    if (blockProcessed.exchange (false) || mustSend)
        takeSnapshots();

    if (mustSend)
        connection->eventCallback ("window.ui.modMatrixUpdated", { ModMatrixEntry::listToValue (connections) });

    if (const auto voice = recentVoice.exchange (noVoice); voice != noVoice)
        connection->eventCallback ("window.ui.onRecentVoiceUpdated", { voice });
}

//==============================================================================
ModMatrixAttachment::ValuesSnapshot ModMatrixAttachment::readValues (const ModMatrix::Values& values)
{
    ValuesSnapshot snapshot;
    snapshot.global = values.getGlobalValue();

    for (int voice = 0; voice < ModMatrix::numVoices; ++voice)
        if (values.isVoiceActive (voice))
            snapshot.voices.emplace_back (voice, values.getVoiceValue (voice));

    return snapshot;
}

void ModMatrixAttachment::takeSnapshots()
{
    connections = matrix.getSerializedMatrix();

    sources.clear();
    targets.clear();

    for (const auto& [id, source] : matrix.getSources())
        sources.push_back ({ &id, &source, readValues (source) });

    for (const auto& [id, target] : matrix.getTargets())
        targets.push_back ({ &id, &target, readValues (target) });
}

Value ModMatrixAttachment::toValue (const ValuesSnapshot& values)
{
    Value v = Value::object();
    v["global"] = finite (values.global);

    for (const auto& [voice, value] : values.voices)
        v[std::to_string (voice)] = finite (value);

    return v;
}

Value ModMatrixAttachment::makeSourceValues() const
{
    Value all = Value::object();

    for (const auto& s : sources)
        all[*s.id] = { { "bipolar", s.source->bipolar },
                       { "type", s.source->type },
                       { "name", s.source->name },
                       { "values", toValue (s.values) } };

    return all;
}

Value ModMatrixAttachment::makeTargetValues() const
{
    Value all = Value::object();

    for (const auto& t : targets)
        all[*t.id] = { { "name", t.target->name }, { "values", toValue (t.values) } };

    return all;
}

//==============================================================================
void ModMatrixAttachment::addBindings()
{
    connection->bind ("juce_updateModulation", [this] (const Value& args) -> Value
    {
        // An optional setting counts as absent when the call is shorter than its position.
        const auto optional = [&args] (size_t index, auto defaultValue)
        {
            return args.size() > index ? getArgument (args, index, defaultValue) : defaultValue;
        };

        const auto sourceID = getArgument (args, 0, "");
        const auto targetID = getArgument (args, 1, "");

        ModMatrix::ConnectionInfo info;
        info.depth = getArgument (args, 2, 0.0f);
        info.attackMS = optional (3, 0.0f);
        info.releaseMS = optional (4, 0.0f);
        info.bipolar = optional (5, false);

        matrix.setConnection (sourceID, targetID, info);
        return {};
    });

    connection->bind ("juce_removeModulation", [this] (const Value& args) -> Value
    {
        const auto sourceID = getArgument (args, 0, "");
        const auto targetID = getArgument (args, 1, "");

        matrix.removeConnection (sourceID, targetID);
        return {};
    });

    connection->bind ("juce_getModMatrix", [this] (const Value&) -> Value
    {
        return ModMatrixEntry::listToValue (connections);
    });

    connection->bind ("juce_getSourceValues", [this] (const Value&) -> Value { return makeSourceValues(); });
    connection->bind ("juce_getTargetValues", [this] (const Value&) -> Value { return makeTargetValues(); });
}

} // namespace velmora
