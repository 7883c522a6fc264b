#include "support/HostValidation.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

namespace
{
using velmora::test::HostValidation;

constexpr unsigned seed = 20261226;

juce::File getBundle()
{
    return juce::File (juce::String (CORVANTIDE_VST3_BUNDLE));
}

/** The built bundle through JUCE's VST3 hosting, as a host loads it: scanned once on the
    message thread, then instances from any thread (JUCE makes them on the message thread). */
class BundleLoader
{
public:
    BundleLoader()
    {
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, getBundle().getFullPathName());

        if (types.size() == 1)
            description = *types[0];
        else
            ADD_FAILURE() << types.size() << " plug-ins found in " << getBundle().getFullPathName();
    }

    std::unique_ptr<juce::AudioProcessor> create()
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, 48000.0, 512, error);

        if (instance == nullptr)
            ADD_FAILURE() << "cannot create the plug-in: " << error;

        return instance;
    }

private:
    juce::VST3PluginFormat format;
    juce::PluginDescription description;
};

/** What a host does before it shows windows: Xlib for several threads, and an error handler
    that reports instead of exiting (JUCE installs both only in its own applications, and a bare
    X server has no window manager atoms, so JUCE's first window query fails there). */
void setUpXLikeAHost()
{
    XInitThreads();
    XSetErrorHandler ([] (Display*, XErrorEvent* event)
    {
        if (event->error_code != BadAtom)
            std::fprintf (stderr, "X error %d of request %d\n", event->error_code, event->request_code);

        return 0;
    });
}

/** The web view helpers that this process started and that still run. */
int countWebViewHelpers()
{
    int count = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        // "pid (name) state ppid ...": the name may hold spaces, the fields after it do not.
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        const auto name = stat.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", {});

        if (name.startsWith ("corvantide-web") && fields.size() > 1 && fields[1].getIntValue() == static_cast<int> (::getpid()))
            ++count;
    }

    return count;
}

/** Opens the instance's editor in a window of its own and closes it again, count times, while
    another thread plays; every opening must show a window and the audio must keep going. */
void openAndCloseTheEditorWhilePlaying (juce::AudioProcessor& processor, HostValidation& validation, int count)
{
    validation.prepare (processor, 48000.0);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&]
    {
        while (! stop.load())
        {
            validation.process (processor, 512, true);
            ++blocks;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    for (int i = 0; i < count; ++i)
    {
        SCOPED_TRACE ("editor " + juce::String (i));
        ASSERT_TRUE (processor.hasEditor());
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        ASSERT_NE (editor, nullptr);

        juce::DocumentWindow window ("editor", juce::Colours::black, 0);
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (editor.get(), true);
        window.setVisible (true);

        const auto blocksBefore = blocks.load();
        EXPECT_TRUE (velmora::test::pumpUntil ([] { return countWebViewHelpers() > 0; }, 5000)) << "no web view helper started";
        velmora::test::pumpMessages (static_cast<int> (validation.pick (500)));
        EXPECT_GT (editor->getWidth(), 0);
        EXPECT_GT (blocks.load(), blocksBefore) << "the audio stopped while the editor was open";

        window.clearContentComponent();
        window.setVisible (false);
        editor.reset();
        velmora::test::pumpMessages (50);
    }

    stop = true;
    audio.join();
    processor.releaseResources();

    // Each closed editor let its page go: at most a spare view is left running.
    EXPECT_TRUE (velmora::test::pumpUntil ([] { return countWebViewHelpers() <= 1; }, 10000))
        << countWebViewHelpers() << " web view helpers still run";
}
} // namespace

// What a plug-in validator checks, on the built VST3 bundle in JUCE's VST3 hosting. The bundle's
// copy of JUCE runs its own message thread while this host calls state, prepare and editor
// functions from its own.
TEST (VST3HostValidation, TheBuiltPluginPassesEveryValidatorCheck)
{
    setUpXLikeAHost();
    velmora::test::ScopedTestHome home;
    HostValidation::writePiano();
    BundleLoader loader;

    velmora::test::ValidationHost host;
    host.create = [&loader] { return loader.create(); };

    HostValidation validation (host, seed);
    SCOPED_TRACE ("seed " + juce::String (seed));

    validation.runEveryCheck ([&validation] (juce::AudioProcessor& processor)
    {
        SCOPED_TRACE ("the editor opened and closed while audio runs");
        openAndCloseTheEditorWhilePlaying (processor, validation, 20);
    });
}
