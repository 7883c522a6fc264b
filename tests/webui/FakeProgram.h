#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace velmora::test
{
//==============================================================================
/** A shell script put first on PATH under a program's name while the object lives, in a folder
    of its own where the script may keep what it records. */
class FakeProgram
{
public:
    FakeProgram (const juce::String& name, const juce::String& script)
    {
        folder.createDirectory();
        const auto program = folder.getChildFile (name);
        program.replaceWithText ("#!/bin/sh\n" + script, false, false, "\n");
        program.setExecutePermission (true);

        previousPath = juce::SystemStats::getEnvironmentVariable ("PATH", {});
        ::setenv ("PATH", (folder.getFullPathName() + ":" + previousPath).toRawUTF8(), 1);
    }

    ~FakeProgram()
    {
        ::setenv ("PATH", previousPath.toRawUTF8(), 1);
        folder.deleteRecursively();
    }

    /** The script's folder ("$(dirname "$0")" inside the script). */
    const juce::File& getFolder() const noexcept    { return folder; }

private:
    const juce::File folder { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                  .getChildFile ("corvantide-fake-program-" + juce::Uuid().toString()) };
    juce::String previousPath;

    JUCE_DECLARE_NON_COPYABLE (FakeProgram)
};

} // namespace velmora::test
