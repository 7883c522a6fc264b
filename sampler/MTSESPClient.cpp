/*
 * Loads a tuning library at run time through dlopen and dlsym, so the program also starts and
 * plays where it is absent. The constructor either finds the four required functions and
 * registers, or leaves the object without a library; the destructor deregisters before it closes
 * the library. A query goes from hasMaster through getTable to a frequency, and equal temperament
 * is used wherever a step yields nothing usable.
 */
#include "sampler/MTSESPClient.h"

#include <cmath>

#include <dlfcn.h>

namespace sampler2
{
namespace
{
double equalTemperedFrequency (int midiNote) noexcept
{
    // Twelve semitones double the frequency: note 69 gives 440 Hz and note 81 gives 440 * 2^(12 /
    // 12) = 880 Hz.
    return 440.0 * std::exp2 ((midiNote - 69) / 12.0);
}

template <typename Function>
Function resolve (void* library, const char* name) noexcept
{
    return reinterpret_cast<Function> (dlsym (library, name));
}
} // namespace

juce::File MTSESPClient::getDefaultLibraryFile()
{
    return juce::File ("/usr/local/lib/libMTS.so");
}

MTSESPClient::MTSESPClient (const juce::File& libraryFile)
{
    if (! libraryFile.existsAsFile())
        return;

    library = dlopen (libraryFile.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);

    if (library == nullptr)
        return;

    registerClient = resolve<VoidFunction> (library, "MTS_RegisterClient");
    deregisterClient = resolve<VoidFunction> (library, "MTS_DeregisterClient");
    hasMasterFunction = resolve<BoolFunction> (library, "MTS_HasMaster");
    const auto getTuningTable = resolve<TableFunction> (library, "MTS_GetTuningTable");

    if (registerClient == nullptr || deregisterClient == nullptr || hasMasterFunction == nullptr || getTuningTable == nullptr)
    {
        // Sets library back to null, so isLibraryLoaded is false and the destructor does not call
        // a null deregisterClient.
        unload();
        return;
    }

    tuningTable = getTuningTable();

    // Per-channel tables are optional: older libraries have only the one table.
    const auto getChannelTable = resolve<ChannelTableFunction> (library, "MTS_GetMultiChannelTuningTable");
    useMultiChannelTuning = resolve<ChannelBoolFunction> (library, "MTS_UseMultiChannelTuning");

    // The channel tables are used only when both functions exist; a null useMultiChannelTuning
    // makes getTable skip them.
    if (getChannelTable != nullptr && useMultiChannelTuning != nullptr)
        for (int channel = 0; channel < (int) channelTables.size(); ++channel)
            channelTables[(size_t) channel] = getChannelTable ((char) channel);
    else
        useMultiChannelTuning = nullptr;

    registerClient();
}

MTSESPClient::~MTSESPClient()
{
    if (library != nullptr)
        deregisterClient();

    unload();
}

void MTSESPClient::unload() noexcept
{
    if (library != nullptr)
        dlclose (library);

    library = nullptr;
    registerClient = deregisterClient = nullptr;
    hasMasterFunction = nullptr;
    useMultiChannelTuning = nullptr;
    tuningTable = nullptr;
    channelTables.fill (nullptr);
}

//==============================================================================
bool MTSESPClient::hasMaster() const noexcept
{
    return tuningTable != nullptr && hasMasterFunction != nullptr && hasMasterFunction();
}

const double* MTSESPClient::getTable (int midiChannel) const noexcept
{
    if (! hasMaster())
        return nullptr;

    // An unknown channel (-1) fails the range check and gets the common table.
    if (midiChannel >= 0 && midiChannel < (int) channelTables.size() && useMultiChannelTuning != nullptr)
        if (auto* table = channelTables[(size_t) midiChannel]; table != nullptr && useMultiChannelTuning ((char) midiChannel))
            return table;

    return tuningTable;
}

double MTSESPClient::getNoteFrequency (int midiNote, int midiChannel) const noexcept
{
    const auto note = juce::jlimit (0, 127, midiNote);

    // An entry that is zero, negative or not finite is passed over: the logarithm in
    // getRetuningInSemitones would turn it into an infinity or NaN.
    if (auto* table = getTable (midiChannel))
        if (const auto frequency = table[note]; std::isfinite (frequency) && frequency > 0.0)
            return frequency;

    return equalTemperedFrequency (note);
}

double MTSESPClient::getRetuningInSemitones (int midiNote, int midiChannel) const noexcept
{
    const auto note = juce::jlimit (0, 127, midiNote);
    // A master that gives note 69 880 Hz yields 12 * log2 (880 / 440) = 12 semitones.
    return 12.0 * std::log2 (getNoteFrequency (note, midiChannel) / equalTemperedFrequency (note));
}

} // namespace sampler2
