#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace sampler2
{
//==============================================================================
/**
    A client of an MTS-ESP tuning master. The MTS-ESP library is loaded at run time when it
    is present; the client registers with it for its whole life and reads the master's
    tuning tables, which the library keeps up to date. Without the library, or when it
    lacks the functions a client needs, there is never a master and notes are not retuned.

    Created and destroyed off the audio thread; the queries are lock-free and allocation
    free, for the audio thread.
*/
class MTSESPClient
{
public:
    /** Where the MTS-ESP library lives on Linux. */
    static juce::File getDefaultLibraryFile();

    /** Loads the library (when the file exists) and registers as a client. CT. */
    explicit MTSESPClient (const juce::File& libraryFile = getDefaultLibraryFile());

    /** Deregisters and unloads the library. CT. */
    ~MTSESPClient();

    //==============================================================================
    /** True when the library was found and offers the client functions. Any thread. */
    bool isLibraryLoaded() const noexcept { return library != nullptr; }

    /** True when a tuning master is running. RT. */
    bool hasMaster() const noexcept;

    /** The master's retuning of a MIDI note (0-127) in semitones from equal temperament
        (A4 = 440 Hz); channel 0-15 may select the master's table for that channel, -1 means
        unknown. 0 without a master. RT. */
    double getRetuningInSemitones (int midiNote, int midiChannel) const noexcept;

    /** The frequency the master gives a MIDI note (0-127), or equal temperament without a
        master. RT. */
    double getNoteFrequency (int midiNote, int midiChannel) const noexcept;

private:
    //==============================================================================
    using VoidFunction = void (*)();
    using BoolFunction = bool (*)();
    using TableFunction = const double* (*)();
    using ChannelTableFunction = const double* (*) (char);
    using ChannelBoolFunction = bool (*) (char);

    const double* getTable (int midiChannel) const noexcept;
    void unload() noexcept;

    void* library = nullptr;
    VoidFunction registerClient = nullptr, deregisterClient = nullptr;
    BoolFunction hasMasterFunction = nullptr;
    ChannelBoolFunction useMultiChannelTuning = nullptr;

    // The library hands out its tables once; they stay valid and are updated in place.
    const double* tuningTable = nullptr;
    std::array<const double*, 16> channelTables {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MTSESPClient)
};

} // namespace sampler2
