#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/*  Shared by the fuzz targets. Each target is one LLVMFuzzerTestOneInput: clang's libFuzzer
    calls it in the fuzz build, FuzzReplayMain feeds it the stored inputs in the regular build.
    A target must not leave the process worse off for the next input: whatever it writes goes
    into the scratch folder and is removed again.
*/
namespace velmora::fuzz
{
/** Prints what failed and aborts, so the fuzzer keeps the input. */
[[noreturn]] void fail (const char* condition, const char* file, int line);

/** Runs once per process, before the first input: JUCE's message manager on this thread, and a
    private world for everything the product touches outside the process. HOME and the XDG
    folders point into a fresh temporary folder, "xdg-open" on PATH is a stand-in that does
    nothing, and web proxies lead to a closed loopback port, so no input can open a browser,
    reach the network or write into the user's files. */
void initialiseEnvironment();

/** Keeps a function to run at tearDown, before the functions kept earlier. */
void atTearDown (std::function<void()> function);

/** Runs the kept functions, newest first, then shuts JUCE down and removes the private home.
    The replay main calls it after the last input; libFuzzer ends with exit, so a target whose
    fixtures need it calls tearDownAtExit once they are made: JUCE's own statics are made by
    then, and go only after the teardown. */
void tearDown();
void tearDownAtExit();

/** Makes a target's fixture once, inside the private world, and deletes it at tearDown. */
template <typename Fixture>
Fixture* makeFixture()
{
    initialiseEnvironment();
    auto* fixture = new Fixture();
    atTearDown ([fixture] { delete fixture; });
    tearDownAtExit();
    return fixture;
}

/** Writes an input to a file, an empty one included. */
void writeFile (const juce::File& file, const std::uint8_t* data, size_t size);

/** A folder inside the private home for a target's own files; created on first use. */
juce::File getScratchFolder (const juce::String& name);

/** Delivers the messages already waiting on the message thread (async updates, timers that
    fired), without waiting for new ones. An exception escaping one reaches the caller, as it
    would reach the host's event loop. */
void dispatchPendingMessages();

//==============================================================================
/** Takes parts from the front of an input; once it is used up, every part is empty. */
class InputReader
{
public:
    InputReader (const std::uint8_t* data, size_t size) noexcept : rest (reinterpret_cast<const char*> (data), size) {}

    /** The text up to the first line feed, which is taken too. */
    std::string_view takeLine() noexcept;

    /** Everything left. */
    std::string_view takeRest() noexcept;

    bool isEmpty() const noexcept   { return rest.empty(); }

private:
    std::string_view rest;
};

} // namespace velmora::fuzz

/** Stops the run when an invariant of the code under test does not hold. */
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void> (0) : ::velmora::fuzz::fail (#condition, __FILE__, __LINE__))

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv);
