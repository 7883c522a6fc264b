#pragma once

#include <juce_events/juce_events.h>

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace velmora
{
//==============================================================================
/**
    Opens web addresses and folders in the desktop's default application. The program (xdg-open)
    is started directly with the target as its one argument, so no shell ever reads the text:
    quotes, "$(...)" and the like reach the program as they stand.

    The child starts in a session of its own, with default signal handling, stdin from /dev/null
    and none of the host's other descriptors. Children that have ended are reaped by a timer
    while any are left; the program's success is not reported.
*/
class Launcher : private juce::Timer
{
public:
    /** The program is looked up on PATH. */
    explicit Launcher (std::string programName = "xdg-open");
    ~Launcher() override;

    //==============================================================================
    /** Starts the program with target as its only argument. False when the target is empty or
        starts with '-' (the program would read an option), or when the program could not be
        started. UI. */
    bool open (const std::string& target);

    /** Opens an http or https address; anything else is refused (false). UI. */
    bool openURL (const std::string& url);

    /** Opens a folder, or the folder holding a file. False for a path that does not exist. UI. */
    bool reveal (const juce::File& file);

    /** True for an address with the scheme http or https (in any case) and something after "//". */
    static bool isWebAddress (std::string_view url);

    /** Children started and not yet reaped. UI. */
    size_t getNumRunningChildren() const noexcept   { return children.size(); }

private:
    void reapChildren();
    void timerCallback() override;

    std::string program;
    std::vector<pid_t> children;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Launcher)
};

} // namespace velmora
