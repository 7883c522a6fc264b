/*
 * Starts the desktop's opener as a separate process and later collects its exit status, so that no
 * zombie stays behind. openURL() and reveal() check their input and then go through open(), which
 * prepares the spawn, records the child's pid and starts a timer. Each tick polls the recorded
 * pids without blocking, and the timer stops once the list is empty. The list has no lock, so
 * calls belong on one thread.
 */
#include "webui/Launcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velmora
{
namespace
{
constexpr int reapIntervalMs = 1000;

/** Spawn settings released on every path out. */
struct SpawnSetup
{
    SpawnSetup()
    {
        fileActionsReady = posix_spawn_file_actions_init (&fileActions) == 0;
        attributesReady = posix_spawnattr_init (&attributes) == 0;
    }

    ~SpawnSetup()
    {
        if (fileActionsReady)  posix_spawn_file_actions_destroy (&fileActions);
        if (attributesReady)   posix_spawnattr_destroy (&attributes);
    }

    bool prepare()
    {
        if (! fileActionsReady || ! attributesReady)
            return false;

        // The host's signal mask and ignored signals would otherwise carry over into the
        // browser, and its own terminal's Ctrl-C would reach it.
        sigset_t none, all;
        sigemptyset (&none);
        sigfillset (&all);

        // The chain stops at the first call that fails. Closing starts at descriptor 3, which
        // leaves stdout and stderr shared with the host. The two signal sets take effect only
        // through the flags set last.
        return posix_spawn_file_actions_addopen (&fileActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
            && posix_spawn_file_actions_addclosefrom_np (&fileActions, STDERR_FILENO + 1) == 0
            && posix_spawnattr_setsigmask (&attributes, &none) == 0
            && posix_spawnattr_setsigdefault (&attributes, &all) == 0
            && posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                                      | POSIX_SPAWN_SETSID) == 0;
    }

    posix_spawn_file_actions_t fileActions {};
    posix_spawnattr_t attributes {};
    bool fileActionsReady = false, attributesReady = false;

    JUCE_DECLARE_NON_COPYABLE (SpawnSetup)
};

bool startsWithIgnoringCase (std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;

    for (size_t i = 0; i < prefix.size(); ++i)
        if (juce::CharacterFunctions::toLowerCase (static_cast<juce::juce_wchar> (text[i])) != static_cast<juce::juce_wchar> (prefix[i]))
            return false;

    return true;
}
} // namespace

//==============================================================================
Launcher::Launcher (std::string programName) : program (std::move (programName)) {}

Launcher::~Launcher()
{
    // Children still running are left to finish on their own; they are the user's browser or
    // file manager by now.
    stopTimer();
    reapChildren();
}

//==============================================================================
bool Launcher::open (const std::string& target)
{
    // An embedded NUL would end the C string early, and the program would get a shorter target
    // than the caller gave.
    if (target.empty() || target.front() == '-' || target.find ('\0') != std::string::npos)
        return false;

    SpawnSetup setup;

    if (! setup.prepare())
        return false;

    // The argument array needs writable char pointers, so both strings are copied, and the copies
    // live until the spawn call has returned.
    std::string programArgument (program), targetArgument (target);
    char* arguments[] = { programArgument.data(), targetArgument.data(), nullptr };
    pid_t child = 0;

    if (posix_spawnp (&child, program.c_str(), &setup.fileActions, &setup.attributes, arguments, environ) != 0)
        return false;

    children.push_back (child);

    // Restarting a running timer would reset its countdown, so frequent calls could keep putting
    // off the reaping.
    if (! isTimerRunning())
        startTimer (reapIntervalMs);

    return true;
}

bool Launcher::openURL (const std::string& url)
{
    return isWebAddress (url) && open (url);
}

bool Launcher::reveal (const juce::File& file)
{
    if (file.isDirectory())
        return open (file.getFullPathName().toStdString());

    if (file.existsAsFile())
        return open (file.getParentDirectory().getFullPathName().toStdString());

    return false;
}

bool Launcher::isWebAddress (std::string_view url)
{
    for (const std::string_view scheme : { "http://", "https://" })
        if (startsWithIgnoringCase (url, scheme))
            return url.size() > scheme.size();

    return false;
}

//==============================================================================
void Launcher::reapChildren()
{
    children.erase (std::remove_if (children.begin(), children.end(), [] (pid_t child)
    {
        int status = 0;
        // Zero means the child is still running and keeps its entry, as does an interrupted call,
        // which the next tick repeats.
        const auto result = ::waitpid (child, &status, WNOHANG);

        // ECHILD: someone else reaped it, or the host ignores SIGCHLD.
        return result == child || (result < 0 && errno != EINTR);
    }), children.end());
}

void Launcher::timerCallback()
{
    reapChildren();

    if (children.empty())
        stopTimer();
}

} // namespace velmora
