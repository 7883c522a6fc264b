/*
 * Sums smoothed source values into target values, once per audio block, for a global value and for
 * up to 128 voices. Registration fills the two maps and hands out pointers into them; edits build
 * a fresh connection list under editLock and swap it in atomically. Setters write source values
 * and voice bits, calculateTargetValues runs these through each resolved connection's followers,
 * and the getters read the stored results. Voice sets are pairs of 64-bit words, so the audio side
 * walks just the voices in use. A replaced list is kept until the epoch counter shows that no
 * calculation still reads it.
 */
#include "framework/ModMatrix.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

namespace velmora
{
namespace
{
// Below this a voice's source value and smoothed value count as silent.
constexpr float silenceThreshold = 1.0e-5f;

using VoiceMask = std::uint64_t[2];

// The voice must be 0..127, as nothing here checks it. Voice 70 goes to word 70 >> 6 = 1, bit 70 &
// 63 = 6.
void addVoice (VoiceMask& mask, int voice) noexcept
{
    mask[voice >> 6] |= std::uint64_t { 1 } << (voice & 63);
}

bool isEmpty (const VoiceMask& mask) noexcept
{
    return (mask[0] | mask[1]) == 0;
}

/** Calls fn for every voice of the mask, in ascending order. */
template <typename Fn>
void forEachVoice (std::uint64_t low, std::uint64_t high, Fn&& fn)
{
    const std::uint64_t words[2] { low, high };

    for (int word = 0; word < 2; ++word)
    {
        // bits & (bits - 1) drops the lowest set bit, so the loop runs once per voice: 0b1010
        // becomes 0b1000, then 0.
        for (auto bits = words[word]; bits != 0; bits &= bits - 1)
        {
            int bit = 0;

            // Finds the lowest set bit. It must end, because the outer loop enters with at least
            // one bit set.
            while (((bits >> bit) & 1) == 0)
                ++bit;

            // Inverse of addVoice: bit 6 of word 1 gives 1 * 64 + 6 = voice 70.
            fn (word * 64 + bit);
        }
    }
}

ModMatrix::ConnectionInfo withValidTimes (ModMatrix::ConnectionInfo info) noexcept
{
    // std::max (0, NaN) is 0, so a NaN time becomes 0 too.
    info.attackMS = std::max (0.0f, info.attackMS);
    info.releaseMS = std::max (0.0f, info.releaseMS);
    return info;
}
} // namespace

//==============================================================================
ModMatrix::Values::Values() noexcept
{
    // Neither array has an initialiser in the class, so the zeros are stored here before a reader
    // can load them.
    for (auto& v : voiceValues)
        v.store (0.0f, std::memory_order_relaxed);

    for (auto& m : activeVoices)
        m.store (0, std::memory_order_relaxed);
}

float ModMatrix::Values::getVoiceValue (int voice) const noexcept
{
    if (! juce::isPositiveAndBelow (voice, numVoices))
        return 0.0f;

    return voiceValues[(size_t) voice].load (std::memory_order_relaxed);
}

bool ModMatrix::Values::isVoiceActive (int voice) const noexcept
{
    // The check comes before the shift and index below, which are valid for 0..127 alone.
    if (! juce::isPositiveAndBelow (voice, numVoices))
        return false;

    const auto word = activeVoices[(size_t) (voice >> 6)].load (std::memory_order_relaxed);
    return ((word >> (voice & 63)) & 1) != 0;
}

std::set<int> ModMatrix::Values::getActiveVoices() const
{
    std::set<int> result;
    // The two words are separate loads, so voices 0..63 and 64..127 may come from different blocks
    // when the audio thread stores in between.
    forEachVoice (activeVoices[0].load (std::memory_order_relaxed),
                  activeVoices[1].load (std::memory_order_relaxed),
                  [&result] (int v) { result.insert (v); });
    return result;
}

//==============================================================================
ModMatrix::Followers::Followers()
    : global (10.0f, 10.0f, 0.0),
      voices ((size_t) numVoices, global)
{
}

//==============================================================================
ModMatrix::ModMatrix() = default;
ModMatrix::~ModMatrix() = default;

//==============================================================================
void ModMatrix::registerSource (const std::string& sourceID, const std::string& name, int type, bool bipolar)
{
    // A repeated id leaves the first registration untouched, including its name, type and
    // polarity.
    if (hasSource (sourceID))
        return;

    // Built in place, since the atomics and const members can be neither copied nor moved.
    // References to unordered_map elements survive a rehash, which lets sourceList and the
    // connections keep raw pointers to them.
    auto& state = sources.try_emplace (sourceID, name.empty() ? sourceID : name, type, bipolar).first->second;
    sourceList.push_back (&state);
    // Comes after the insertion, so that a connection waiting for this id finds it in the map.
    resolveWaitingConnections();
}

void ModMatrix::registerTarget (const std::string& targetID, const std::string& name)
{
    if (hasTarget (targetID))
        return;

    auto& state = targets.try_emplace (targetID, name.empty() ? targetID : name).first->second;
    targetList.push_back (&state);
    resolveWaitingConnections();
}

bool ModMatrix::hasSource (const std::string& sourceID) const
{
    return sources.find (sourceID) != sources.end();
}

bool ModMatrix::hasTarget (const std::string& targetID) const
{
    return targets.find (targetID) != targets.end();
}

//==============================================================================
void ModMatrix::setConnection (const std::string& sourceID, const std::string& targetID, ConnectionInfo info)
{
    // Stricter than loadSerializedMatrix: an unknown id ends the call here, with no edit and no
    // listener call.
    if (! hasSource (sourceID) || ! hasTarget (targetID))
        return;

    info = withValidTimes (info);

    {
        // The inner scope ends the lock before the listeners run. The mutex is not recursive, so a
        // listener that calls getSerializedMatrix would otherwise deadlock.
        const std::lock_guard<std::mutex> lock (editLock);
        // The current list may be in use by the audio thread, so the change goes into a copy that
        // is published whole.
        auto list = copyOfCurrentList();

        const auto existing = std::find_if (list->begin(), list->end(), [&] (const Connection& c)
                                            { return c.sourceID == sourceID && c.targetID == targetID; });

        if (existing != list->end())
        {
            // The followers stay with the pair; the audio thread gives them the new times.
            existing->info = info;
            // A version the followers have not seen is what makes the next calculation call
            // configure for them.
            existing->settingsVersion = nextSettingsVersion++;
        }
        else
        {
            list->push_back (makeConnection (sourceID, targetID, info));
        }

        publish (std::move (list));
    }

    callConnectionsChanged();
}

void ModMatrix::removeConnection (const std::string& sourceID, const std::string& targetID)
{
    {
        const std::lock_guard<std::mutex> lock (editLock);

        if (currentList != nullptr)
        {
            const auto matches = [&] (const Connection& c) { return c.sourceID == sourceID && c.targetID == targetID; };

            // Searching first avoids copying and publishing an identical list when the pair is not
            // connected.
            if (std::any_of (currentList->begin(), currentList->end(), matches))
            {
                auto list = copyOfCurrentList();
                list->erase (std::remove_if (list->begin(), list->end(), matches), list->end());
                publish (std::move (list));
            }
        }
    }

    callConnectionsChanged();
}

std::vector<ModMatrixEntry> ModMatrix::getSerializedMatrix() const
{
    const std::lock_guard<std::mutex> lock (editLock);
    std::vector<ModMatrixEntry> entries;

    // There is no list until the first publish.
    if (currentList == nullptr)
        return entries;

    entries.reserve (currentList->size());

    // Connections with unregistered ids are written out as well, so loading and then saving a
    // preset keeps them.
    for (const auto& c : *currentList)
    {
        ModMatrixEntry e;
        e.sourceID = c.sourceID;
        e.targetID = c.targetID;
        e.depth = c.info.depth;
        e.attackMS = c.info.attackMS;
        e.releaseMS = c.info.releaseMS;
        e.bipolar = c.info.bipolar;
        entries.push_back (std::move (e));
    }

    return entries;
}

void ModMatrix::loadSerializedMatrix (const std::vector<ModMatrixEntry>& entries)
{
    const std::lock_guard<std::mutex> lock (editLock);
    auto list = std::make_unique<ConnectionList>();
    list->reserve (entries.size());

    // A set, not a search of the list: a preset may hold tens of thousands of entries.
    std::set<std::pair<std::string_view, std::string_view>> seen;

    // The first entry of a pair wins: depths 0.5 and then 0.9 for the same two ids leave 0.5. The
    // views in the set point into the strings of entries, which outlive it.
    for (const auto& e : entries)
        if (seen.emplace (e.sourceID, e.targetID).second)
            list->push_back (makeConnection (e.sourceID, e.targetID,
                                             withValidTimes ({ e.depth, e.attackMS, e.releaseMS, e.bipolar })));

    // These connections were made from scratch, so even a pair that was connected before starts
    // with new followers.
    publish (std::move (list));
}

//==============================================================================
void ModMatrix::setGlobalSourceValue (const std::string& sourceID, float value) noexcept
{
    const auto it = sources.find (sourceID);

    if (it != sources.end())
        it->second.globalValue.store (value, std::memory_order_relaxed);
}

void ModMatrix::setSourceValue (const std::string& sourceID, int voice, float value) noexcept
{
    if (! juce::isPositiveAndBelow (voice, numVoices))
        return;

    const auto it = sources.find (sourceID);

    if (it == sources.end())
        return;

    auto& state = it->second;
    state.voiceValues[(size_t) voice].store (value, std::memory_order_relaxed);

    // A small value is stored but does not clear the bit. The voice stays in the set while its
    // followers release, and calculateTargetValues takes it out later.
    if (std::abs (value) >= silenceThreshold)
        state.activeVoices[(size_t) (voice >> 6)].fetch_or (std::uint64_t { 1 } << (voice & 63), std::memory_order_relaxed);
}

//==============================================================================
void ModMatrix::prepareToPlay (double newSampleRate)
{
    const std::lock_guard<std::mutex> lock (editLock);
    // Stored under editLock, where makeConnection reads it, so a connection added by a concurrent
    // edit gets either the new rate at once or the update below.
    sampleRate.store (newSampleRate, std::memory_order_relaxed);

    if (currentList == nullptr || currentList->empty())
        return;

    auto list = copyOfCurrentList();

    for (auto& c : *list)
    {
        c.sampleRate = newSampleRate;
        // The followers are shared with the list in use and cannot be rebuilt here; the new
        // version leaves that to the audio thread.
        c.settingsVersion = nextSettingsVersion++;
    }

    publish (std::move (list));
}

void ModMatrix::calculateTargetValues (int numSamples) noexcept
{
    // Odd while a list may be in use; this increment comes before the list is read.
    audioEpoch.fetch_add (1, std::memory_order_seq_cst);
    // Null until the first publish. The targets are still processed then, and get zeros.
    const auto* list = publishedList.load (std::memory_order_seq_cst);
    numSamples = std::max (0, numSamples);

    for (auto* s : sourceList)
    {
        // One snapshot per block, so every connection of a source sees the same voices.
        for (size_t w = 0; w < 2; ++w)
        {
            s->blockVoices[w] = s->activeVoices[w].load (std::memory_order_relaxed);
            s->liveVoices[w] = 0;
        }
    }

    for (auto* t : targetList)
    {
        // sumVoices is not cleared here, because the publishing loop at the end zeroes each entry
        // it has stored.
        t->sumGlobal = 0.0f;
        t->connectionCount = 0;
        t->touchedVoices[0] = t->touchedVoices[1] = 0;
        t->liveVoices[0] = t->liveVoices[1] = 0;
    }

    if (list != nullptr)
    {
        for (const auto& c : *list)
        {
            // Must come before followers is dereferenced, as an unresolved connection has none.
            if (c.source == nullptr || c.target == nullptr)
                continue;

            auto& followers = *c.followers;

            // Differs after setConnection or prepareToPlay changed the settings. Versions start at
            // 1 and configuredVersion at 0, so unconfigured followers never match.
            if (followers.configuredVersion != c.settingsVersion)
                configure (followers, c);

            auto& source = *c.source;
            auto& target = *c.target;
            // A bipolar connection applies half its depth: 0.8 scales the envelope by 0.4.
            const auto scale = c.info.bipolar ? c.info.depth * 0.5f : c.info.depth;

            ++target.connectionCount;
            followers.global.process (source.getGlobalValue(), numSamples);
            // Kept apart from the voice sums; getModulatedValue adds the two, so a global source
            // reaches a voice that no connection touched.
            target.sumGlobal += scale * followers.global.envelope;

            forEachVoice (source.blockVoices[0], source.blockVoices[1], [&] (int v)
            {
                const auto x = source.voiceValues[(size_t) v].load (std::memory_order_relaxed);
                auto& follower = followers.voices[(size_t) v];
                follower.process (x, numSamples);

                // Adds up over the target's connections: depth 0.5 with envelope 0.4, plus bipolar
                // depth 1 with envelope 0.2, gives 0.2 + 0.1 = 0.3.
                target.sumVoices[v] += scale * follower.envelope;
                addVoice (target.touchedVoices, v);

                // Testing the envelope as well as the input keeps a released voice live until its
                // tail has faded. With input 0 and envelope 0.3 it still counts.
                if (std::abs (x) >= silenceThreshold || std::abs (follower.envelope) >= silenceThreshold)
                {
                    addVoice (source.liveVoices, v);
                    addVoice (target.liveVoices, v);
                }
            });
        }
    }

    for (auto* s : sourceList)
    {
        // A source with no live voice keeps its set. Only the voices found silent are cleared, so a
        // voice set meanwhile is not lost.
        if (isEmpty (s->liveVoices))
            continue;

        // With block voices 0b0110 and live voices 0b0010, the mask to clear is 0b0100, so just
        // voice 2 leaves the set.
        for (size_t w = 0; w < 2; ++w)
            s->activeVoices[w].fetch_and (~(s->blockVoices[w] & ~s->liveVoices[w]), std::memory_order_relaxed);
    }

    for (auto* t : targetList)
    {
        t->globalValue.store (t->sumGlobal, std::memory_order_relaxed);

        // Voices written last block and not this one go back to 0.
        forEachVoice (t->writtenVoices[0] | t->touchedVoices[0], t->writtenVoices[1] | t->touchedVoices[1], [t] (int v)
        {
            // A voice that dropped out has a sum of 0, so this store is also what resets it.
            t->voiceValues[(size_t) v].store (t->sumVoices[v], std::memory_order_relaxed);
            t->sumVoices[v] = 0.0f;
        });

        // When each touched voice is silent, they are all reported as active instead of an empty
        // set.
        const auto& active = isEmpty (t->liveVoices) ? t->touchedVoices : t->liveVoices;

        for (size_t w = 0; w < 2; ++w)
        {
            // Remembered for the next block, which must zero these voices if nothing touches them
            // again.
            t->writtenVoices[w] = t->touchedVoices[w];
            t->activeVoices[w].store (active[w], std::memory_order_relaxed);
        }

        t->numConnections.store (t->connectionCount, std::memory_order_relaxed);
    }

    // Even again: the list read above is out of use from here on.
    audioEpoch.fetch_add (1, std::memory_order_release);
}

//==============================================================================
float ModMatrix::getModulatedValue (const std::string& targetID, int voice) const noexcept
{
    // The range check follows this line because the stored recent voice can itself be out of
    // range.
    if (voice < 0)
        voice = recentVoice.load (std::memory_order_relaxed);

    if (! juce::isPositiveAndBelow (voice, numVoices))
        return 0.0f;

    const auto it = targets.find (targetID);

    if (it == targets.end())
        return 0.0f;

    return it->second.getVoiceValue (voice) + it->second.getGlobalValue();
}

int ModMatrix::getNumConnections (const std::string& targetID) const noexcept
{
    const auto it = targets.find (targetID);
    return it != targets.end() ? it->second.getNumConnections() : 0;
}

std::set<int> ModMatrix::getActiveVoices (const std::string& targetID) const
{
    const auto it = targets.find (targetID);
    return it != targets.end() ? it->second.getActiveVoices() : std::set<int>();
}

//==============================================================================
void ModMatrix::addListener (Listener* listener)
{
    if (listener != nullptr)
        listeners.addIfNotAlreadyThere (listener);
}

void ModMatrix::removeListener (Listener* listener)
{
    listeners.removeFirstMatchingValue (listener);
}

void ModMatrix::callConnectionsChanged()
{
    // By index, so a listener may remove itself (or another) from its callback.
    for (int i = listeners.size(); --i >= 0;)
        if (auto* l = listeners[i])
            l->connectionsChanged();
}

//==============================================================================
ModMatrix::Connection ModMatrix::makeConnection (const std::string& sourceID, const std::string& targetID, ConnectionInfo info)
{
    // Call with editLock held: it takes a number from nextSettingsVersion, which the lock guards.
    Connection c;
    c.sourceID = sourceID;
    c.targetID = targetID;
    c.info = info;
    c.sampleRate = sampleRate.load (std::memory_order_relaxed);
    c.settingsVersion = nextSettingsVersion++;
    resolve (c);
    return c;
}

// May run again on a connection that is already resolved: the lookups return the same pointers and
// existing followers are left alone, which matters as the audio thread may be using them.
void ModMatrix::resolve (Connection& c)
{
    const auto s = sources.find (c.sourceID);
    const auto t = targets.find (c.targetID);
    c.source = s != sources.end() ? &s->second : nullptr;
    c.target = t != targets.end() ? &t->second : nullptr;

    // Followers (a voice's worth each, 8 KB) only once the connection can run: a preset may
    // name thousands of ids this build does not have. Not published yet, so this thread may
    // still set them up.
    if (c.source != nullptr && c.target != nullptr && c.followers == nullptr)
    {
        // Shared ownership, so each copy of the list refers to the same smoothing state and the
        // last list to go frees it.
        c.followers = std::make_shared<Followers>();
        configure (*c.followers, c);
    }
}

// Runs on the editing thread for new followers and on the audio thread afterwards. It overwrites
// existing elements without resizing the vector, and carries the envelope and last input over so
// that a sounding voice does not jump when its times change.
void ModMatrix::configure (Followers& followers, const Connection& c) noexcept
{
    const EnvelopeFollower shaped (c.info.attackMS, c.info.releaseMS, c.sampleRate);

    const auto reshape = [&shaped] (EnvelopeFollower& f)
    {
        const auto envelope = f.envelope;
        const auto lastInput = f.lastInput;
        f = shaped;
        f.envelope = envelope;
        f.lastInput = lastInput;
    };

    reshape (followers.global);

    for (auto& f : followers.voices)
        reshape (f);

    // Marks these settings as applied, so later blocks skip the work.
    followers.configuredVersion = c.settingsVersion;
}

void ModMatrix::resolveWaitingConnections()
{
    // Loaded connections may name ids that are registered later; they become active then.
    const std::lock_guard<std::mutex> lock (editLock);

    if (currentList == nullptr)
        return;

    // Runs on each registration, so the list is copied and published again only if a connection
    // lacks an end.
    const auto waiting = std::any_of (currentList->begin(), currentList->end(), [] (const Connection& c)
                                      { return c.source == nullptr || c.target == nullptr; });

    if (! waiting)
        return;

    auto list = copyOfCurrentList();

    for (auto& c : *list)
        resolve (c);

    publish (std::move (list));
}

std::unique_ptr<ModMatrix::ConnectionList> ModMatrix::copyOfCurrentList() const
{
    // Copying a connection copies its shared_ptr, not the followers, so envelopes carry on in the
    // new list.
    return currentList != nullptr ? std::make_unique<ConnectionList> (*currentList)
                                  : std::make_unique<ConnectionList>();
}

// Call with editLock held. The new list must be visible before the epoch is read, and the old one
// is retired rather than freed, since a calculation may be halfway through it.
void ModMatrix::publish (std::unique_ptr<ConnectionList> newList)
{
    // Sequentially consistent store and load against the audio thread's increment and load: when
    // the epoch read here is even, the audio thread is outside a calculation and its next one reads
    // the new list; when it is odd, the old list is in use until the epoch moves on.
    publishedList.store (newList.get(), std::memory_order_seq_cst);
    const auto epoch = audioEpoch.load (std::memory_order_seq_cst);

    if (currentList != nullptr)
        retiredLists.push_back ({ std::move (currentList), epoch });

    currentList = std::move (newList);
    releaseRetiredLists();
}

// A list retired at even epoch 6 goes at once. One retired at 7 stays while the counter reads 7
// and goes at 8 or later. Since publish is the caller, a list that had to stay waits for the next
// edit or for the matrix to be destroyed.
void ModMatrix::releaseRetiredLists()
{
    // Acquire pairs with the release increment that ends a calculation, so its last reads of the
    // list happen before the list is freed.
    const auto now = audioEpoch.load (std::memory_order_acquire);

    retiredLists.erase (std::remove_if (retiredLists.begin(), retiredLists.end(), [now] (const RetiredList& r)
                                        { return (r.audioEpoch & 1) == 0 || r.audioEpoch != now; }),
                        retiredLists.end());
}

} // namespace velmora
