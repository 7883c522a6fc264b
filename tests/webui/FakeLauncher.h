#pragma once

#include "framework/DynamicValue.h"
#include "support/TestEnvironment.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::test
{
//==============================================================================
/** Puts the fake xdg-open first on PATH while it lives; what it was started with is read back
    from its log. */
class ScopedFakeLauncher
{
public:
    ScopedFakeLauncher()
        : previousPath (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "")
    {
        log.deleteFile();
        ::setenv ("PATH", (std::string (CORVANTIDE_FAKE_LAUNCHER_FOLDER) + ":" + previousPath).c_str(), 1);
        ::setenv ("CORVANTIDE_FAKE_LAUNCHER_LOG", log.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedFakeLauncher()
    {
        ::setenv ("PATH", previousPath.c_str(), 1);
        ::unsetenv ("CORVANTIDE_FAKE_LAUNCHER_LOG");
        log.deleteFile();
    }

    /** Every start recorded so far, oldest first. */
    std::vector<Value> getStarts() const
    {
        std::vector<Value> starts;
        juce::StringArray lines;
        lines.addLines (log.loadFileAsString());

        for (const auto& line : lines)
            if (line.isNotEmpty())
                starts.push_back (parseJSON (line.toStdString()));

        return starts;
    }

    /** The arguments of every start, once at least this many were recorded (or the time ran out),
        and after a pause in which a wrong extra start would show up. */
    std::vector<std::vector<std::string>> waitForArguments (size_t count)
    {
        pumpUntil ([&] { return getStarts().size() >= count; }, 10000);
        pumpMessages (200);

        std::vector<std::vector<std::string>> arguments;

        for (const auto& start : getStarts())
            arguments.push_back (start["args"].get<std::vector<std::string>>());

        // Programs started together log in whatever order they run: compare as a sorted set.
        std::sort (arguments.begin(), arguments.end());
        return arguments;
    }

private:
    std::string previousPath;
    juce::File log { juce::File::createTempFile ("launcher-log") };
};

} // namespace velmora::test
