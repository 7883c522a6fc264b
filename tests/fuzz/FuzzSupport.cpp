#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace juce
{
// JUCE's own step of the message loop (juce_linux_Messaging.cpp); runDispatchLoopUntil sleeps
// a millisecond whenever the queue is empty, which would bound every target at 1000 inputs a second.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace velmora::fuzz
{
namespace
{
struct Environment
{
    Environment()
        : home (juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("corvantide-fuzz-" + juce::String (juce::Time::currentTimeMillis()) + "-"
                                   + juce::String (juce::Random::getSystemRandom().nextInt64() & 0xffffff)))
    {
        home.createDirectory();
        setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
        setenv ("XDG_DATA_HOME", home.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);

        const auto programs = home.getChildFile ("bin");
        programs.createDirectory();
        const auto launcher = programs.getChildFile ("xdg-open");
        launcher.replaceWithText ("#!/bin/sh\nexit 0\n");
        launcher.setExecutePermission (true);

        const auto path = juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
        setenv ("PATH", (programs.getFullPathName() + ":" + path).toRawUTF8(), 1);

        // Port 9 on loopback has no listener: a download fails at once instead of going out.
        for (const auto* name : { "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY" })
            setenv (name, "http://127.0.0.1:9", 1);

        unsetenv ("no_proxy");
        unsetenv ("NO_PROXY");
    }

    ~Environment()
    {
        home.deleteRecursively();
    }

    const juce::File home;
    juce::ScopedJuceInitialiser_GUI juce;

    // JUCE makes the list of objects it deletes at shutdown on first use. Made now, before
    // tearDownAtExit registers, it is still there when the teardown needs it.
    struct MadeEarly
    {
        MadeEarly()
        {
            struct Deleted : juce::DeletedAtShutdown {};
            delete new Deleted();
        }
    } madeEarly;
};

std::unique_ptr<Environment>& getEnvironmentHolder()
{
    static std::unique_ptr<Environment> environment;
    return environment;
}

std::vector<std::function<void()>>& getTearDownFunctions()
{
    static std::vector<std::function<void()>> functions;
    return functions;
}
} // namespace

void fail (const char* condition, const char* file, int line)
{
    std::fprintf (stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::fflush (stderr);
    std::abort();
}

void initialiseEnvironment()
{
    auto& environment = getEnvironmentHolder();

    if (environment != nullptr)
        return;

    environment = std::make_unique<Environment>();
}

void atTearDown (std::function<void()> function)
{
    getTearDownFunctions().push_back (std::move (function));
}

void tearDown()
{
    auto& functions = getTearDownFunctions();

    while (! functions.empty())
    {
        const auto function = std::move (functions.back());
        functions.pop_back();
        function();
    }

    getEnvironmentHolder().reset();
}

void tearDownAtExit()
{
    static const bool registered = [] { return std::atexit (tearDown) == 0; }();
    juce::ignoreUnused (registered);
}

void writeFile (const juce::File& file, const std::uint8_t* data, size_t size)
{
    // replaceWithData removes the file for an empty input.
    FUZZ_CHECK (file.deleteFile());
    juce::FileOutputStream out (file);
    FUZZ_CHECK (out.openedOk() && out.write (data, size));
}

juce::File getScratchFolder (const juce::String& name)
{
    initialiseEnvironment();
    const auto folder = getEnvironmentHolder()->home.getChildFile ("scratch").getChildFile (name);
    folder.createDirectory();
    return folder;
}

void dispatchPendingMessages()
{
    // Bounded, since a message may post another one every time it runs.
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i) {}
}

//==============================================================================
std::string_view InputReader::takeLine() noexcept
{
    const auto end = rest.find ('\n');
    const auto line = rest.substr (0, end);
    rest.remove_prefix (end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

std::string_view InputReader::takeRest() noexcept
{
    return std::exchange (rest, {});
}

} // namespace velmora::fuzz
