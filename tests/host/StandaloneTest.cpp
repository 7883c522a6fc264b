#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"
#include "webui/XServer.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
using velmora::test::pumpUntil;

const juce::String programTitle ("corvantide piano tavik");
const juce::Colour loadingColour (0xea, 0xe5, 0xdb);

/** The standalone program, started with this process's environment; stopped with the object. */
class RunningProgram
{
public:
    explicit RunningProgram (const juce::File& executable)
    {
        const auto path = executable.getFullPathName().toStdString();
        std::string argument0 = path;
        char* arguments[] = { argument0.data(), nullptr };

        if (::posix_spawn (&processId, path.c_str(), nullptr, nullptr, arguments, environ) != 0)
            processId = -1;
    }

    ~RunningProgram()
    {
        if (processId <= 0)
            return;

        ::kill (processId, SIGTERM);

        if (! pumpUntil ([this] { return ::waitpid (processId, nullptr, WNOHANG) == processId; }, 5000))
        {
            ::kill (processId, SIGKILL);
            ::waitpid (processId, nullptr, 0);
        }
    }

    pid_t processId = -1;
};

/** The pixels of an area that differ clearly from a colour. */
int countPixelsUnlike (const juce::Image& image, juce::Colour colour)
{
    int count = 0;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            count += velmora::test::colourDistance (image.getPixelAt (x, y), colour) > 60 ? 1 : 0;

    return count;
}

TEST (Standalone, OpensItsEditorWithThePageOnScreen)
{
    velmora::test::ScopedTestHome home;

    // Away from the windows of the other tests that read the screen.
    juce::PropertiesFile::Options options;
    options.applicationName = programTitle;
    options.filenameSuffix = ".settings";
    options.folderName = "~/.config";
    juce::PropertiesFile settings (options);
    settings.setValue ("windowX", 440);
    settings.setValue ("windowY", 330);
    ASSERT_TRUE (settings.save());

    RunningProgram program ((juce::File (CORVANTIDE_STANDALONE_PROGRAM)));
    ASSERT_GT (program.processId, 0);

    // The page shows once its native window is embedded: the keyboard along the bottom, white
    // keys and black ones, and the controls in the middle. The editor's own background is the
    // page's paper colour alone. The window is looked up each time: the program replaces it while
    // it opens.
    juce::Rectangle<int> bounds;
    juce::Image centre, keys;
    int whiteKeys = 0, blackKeys = 0;

    const auto pageShown = pumpUntil ([&]
    {
        const auto window = velmora::test::findTopLevelWindow (program.processId, programTitle);

        if (! window.has_value())
            return false;

        bounds = velmora::test::getScreenBounds (*window);
        centre = velmora::test::readScreenArea (juce::Rectangle<int> (80, 80).withCentre (bounds.getCentre()));
        keys = velmora::test::readScreenArea ({ bounds.getX(), bounds.getBottom() - 60, bounds.getWidth(), 1 });

        if (! centre.isValid() || ! keys.isValid())
            return false;

        whiteKeys = blackKeys = 0;

        for (int x = 0; x < keys.getWidth(); ++x)
        {
            whiteKeys += keys.getPixelAt (x, 0).getBrightness() > 0.9f ? 1 : 0;
            blackKeys += keys.getPixelAt (x, 0).getBrightness() < 0.3f ? 1 : 0;
        }

        return whiteKeys > keys.getWidth() / 3 && blackKeys > keys.getWidth() / 6 && countPixelsUnlike (centre, loadingColour) > 20;
    }, 30000);

    EXPECT_TRUE (pageShown) << "window at " << bounds.toString() << ", " << whiteKeys << " white and " << blackKeys
                            << " dark pixels along the keyboard, "
                            << (centre.isValid() ? countPixelsUnlike (centre, loadingColour) : -1) << " drawn pixels in the middle";
    EXPECT_EQ (bounds.getWidth(), 800);
    EXPECT_EQ (bounds.getHeight(), 646);
}

/** The product's settings file in the current test home. */
juce::File getUserConfigFile()
{
    const auto folder = juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}))
                            .getChildFile ("velmora").getChildFile ("corvantide piano tavik");
    folder.createDirectory();
    return folder.getChildFile ("config");
}

/** The files a process holds open, by their full paths. */
juce::StringArray getOpenFiles (pid_t processId)
{
    juce::StringArray paths;
    const juce::File fdFolder ("/proc/" + juce::String (processId) + "/fd");

    for (const auto& entry : juce::RangedDirectoryIterator (fdFolder, false, "*", juce::File::findFilesAndDirectories))
    {
        char target[4096] = {};
        const auto length = ::readlink (entry.getFile().getFullPathName().toRawUTF8(), target, sizeof (target) - 1);

        if (length > 0)
            paths.add (juce::String::fromUTF8 (target, static_cast<int> (length)));
    }

    return paths;
}

TEST (Standalone, LoadsThePianoOfItsMappingsFolderByItself)
{
    velmora::test::ScopedTestHome home;
    const auto mapping = velmora::test::writeSineMapping (velmora::test::getDefaultMappingsFolder(), "sines",
                                                          { 48, 64, 76 }, "piano", 2.0);
    ASSERT_TRUE (mapping.existsAsFile());
    const auto sound = mapping.getSiblingFile ("sines-64.wav").getFullPathName();

    RunningProgram program ((juce::File (CORVANTIDE_STANDALONE_PROGRAM)));
    ASSERT_GT (program.processId, 0);

    // Loading a sound opens its file and keeps it open for streaming: seen from outside.
    EXPECT_TRUE (pumpUntil ([&] { return getOpenFiles (program.processId).contains (sound); }, 30000))
        << "the program never opened " << sound;
}

TEST (Standalone, LoadsTheDemoPianoByItself)
{
    if (! juce::File ("/usr/share/sounds/sf2/FluidR3_GM.sf2").existsAsFile() || ! juce::File ("/usr/bin/fluidsynth").existsAsFile())
        GTEST_SKIP() << "fluidsynth or its sound font is not installed";

    // Made once per build folder (the script is quick when the piano is there), and used as the
    // mappings folder a user chose.
    const juce::File cache (CORVANTIDE_DEMO_PIANO_CACHE);
    juce::ChildProcess make;
    ASSERT_TRUE (make.start (juce::StringArray { CORVANTIDE_MAKE_DEMO_PIANO, "--out", cache.getFullPathName() }));
    const auto output = make.readAllProcessOutput();
    ASSERT_EQ (make.getExitCode(), 0u) << output;

    velmora::test::ScopedTestHome home;
    {
        juce::PropertiesFile config (getUserConfigFile(), {});
        config.setValue ("customSamplePath", cache.getFullPathName());
        ASSERT_TRUE (config.save());
    }

    RunningProgram program ((juce::File (CORVANTIDE_STANDALONE_PROGRAM)));
    ASSERT_GT (program.processId, 0);

    const auto demoFolder = cache.getChildFile ("demo piano").getFullPathName();
    EXPECT_TRUE (pumpUntil ([&]
    {
        for (const auto& path : getOpenFiles (program.processId))
            if (path.startsWith (demoFolder) && path.endsWith (".wav"))
                return true;

        return false;
    }, 30000)) << "the program never opened a sound of " << demoFolder;
}

} // namespace
