/*
 * Checks which X errors ScopedXErrorTrap keeps from the host's error handler, and what happens to
 * that handler when traps end. Xlib has one error handler for the whole process, so the fixture
 * installs a counting one and provokes errors on two connections, the plugin's and a separate one
 * playing the host's. The tests then compare the host's count, the trap's count and the error log.
 */
#include "webui/XErrorTrap.h"

#include "framework/Resources.h"
#include "support/TestEnvironment.h"
#include "webui/TestWebProcessor.h"
#include "webui/WebUIPluginEditor.h"
#include "webui/XServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

// After everything else: the X headers' macros (None, Bool...) must not reach other headers.
#include <X11/Xlib.h>

namespace
{
using velmora::ScopedXErrorTrap;

// Stands in for a host's handler such as GDK's, which ends the process; this one counts.
int hostHandlerCalls = 0;

int hostHandler (::Display*, XErrorEvent*)
{
    ++hostHandlerCalls;
    return 0;
}

// Installs the counting handler before each test and puts the earlier one back afterwards, so a
// handler that a test leaves in place doesn't reach the next one.
class XErrorTrapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousHandler = XSetErrorHandler (hostHandler);
        hostHandlerCalls = 0;
        ASSERT_NE (pluginDisplay, nullptr);
        ASSERT_NE (hostDisplay, nullptr);
    }

    void TearDown() override
    {
        XSetErrorHandler (previousHandler);

        // TearDown also runs when an assertion in SetUp has failed, so the connection may be null
        // here.
        if (hostDisplay != nullptr)
            XCloseDisplay (hostDisplay);
    }

    /** A request about a window that has gone, as JUCE makes when a host destroyed the window
        first. Sent without waiting unless asked to, so its error may still be on the way. */
    static void askAboutAGoneWindow (::Display* display, bool wait = true)
    {
        // Creating and destroying the window succeed; mapping it afterwards fails with BadWindow.
        // Each call thus causes one error, for request 8 (MapWindow), which is what the log checks
        // look for.
        const auto window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow (display, window);
        XMapWindow (display, window);

        // XSync waits for the server's answer, so the error handler has run by the time it
        // returns.
        if (wait)
            XSync (display, False);
    }

    juce::StringArray readErrorLog() const
    {
        juce::StringArray lines;
        lines.addLines (getUserDataFolder().getChildFile ("error-log.txt").loadFileAsString());
        return lines;
    }

    velmora::test::ScopedTestHome home;
    XErrorHandler previousHandler = nullptr;
    ::Display* pluginDisplay = static_cast<::Display*> (velmora::test::getJuceDisplay());
    ::Display* hostDisplay = XOpenDisplay (nullptr);
};

TEST_F (XErrorTrapTest, ErrorsOfThePluginsConnectionAreLoggedOnlyWhileATrapExists)
{
    askAboutAGoneWindow (pluginDisplay);
    EXPECT_EQ (hostHandlerCalls, 1) << "without an editor, errors are the host's business";

    // Optionals let the test end the two traps one at a time, at chosen points.
    std::optional<ScopedXErrorTrap> first (std::in_place), second (std::in_place);
    const auto trappedBefore = ScopedXErrorTrap::getTrappedErrorCount();

    askAboutAGoneWindow (pluginDisplay);
    EXPECT_EQ (hostHandlerCalls, 1) << "kept from the host";
    EXPECT_EQ (ScopedXErrorTrap::getTrappedErrorCount(), trappedBefore + 1);
    EXPECT_TRUE (readErrorLog().joinIntoString ("\n").contains ("BadWindow (invalid Window parameter) (request 8.0"));

    askAboutAGoneWindow (hostDisplay);
    EXPECT_EQ (hostHandlerCalls, 2) << "the host's own connection keeps its handler";

    first.reset();
    askAboutAGoneWindow (pluginDisplay);
    EXPECT_EQ (hostHandlerCalls, 2) << "trapped while any trap exists";

    // The last trap collects what is still on the way before it hands back.
    askAboutAGoneWindow (pluginDisplay, false);
    second.reset();
    // Three since the baseline: one with both traps, one with the second alone, and the one still
    // on the way when the second ended.
    EXPECT_EQ (ScopedXErrorTrap::getTrappedErrorCount(), trappedBefore + 3);
    XSync (pluginDisplay, False);
    EXPECT_EQ (hostHandlerCalls, 2);

    // XSetErrorHandler returns the handler it replaces, so installing the same one again reads the
    // current handler without changing it.
    EXPECT_EQ (XSetErrorHandler (hostHandler), hostHandler) << "the host's handler is back in place";
    askAboutAGoneWindow (pluginDisplay);
    EXPECT_EQ (hostHandlerCalls, 3);

    const auto log = readErrorLog();
    EXPECT_EQ (std::count_if (log.begin(), log.end(), [] (const juce::String& line) { return line.contains ("request 8.0"); }), 1)
        << "an error that comes again is logged once";
}

TEST_F (XErrorTrapTest, AHandlerInstalledOverTheTrapStaysWhenTheTrapGoes)
{
    // Static, because a lambda must capture nothing to convert to the plain function pointer Xlib
    // takes. It is reset below in case the test runs more than once in a process.
    static int laterHandlerCalls = 0;
    laterHandlerCalls = 0;

    {
        ScopedXErrorTrap trap;
        XSetErrorHandler ([] (::Display*, XErrorEvent*) { ++laterHandlerCalls; return 0; });
    }

    askAboutAGoneWindow (hostDisplay);
    EXPECT_EQ (laterHandlerCalls, 1);
    EXPECT_EQ (hostHandlerCalls, 0);
}

TEST_F (XErrorTrapTest, EveryEditorHoldsATrap)
{
    velmora::test::FakeViews views;
    velmora::test::TestWebProcessor processor (views.makeFactory());
    const auto trappedBefore = ScopedXErrorTrap::getTrappedErrorCount();

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
        askAboutAGoneWindow (pluginDisplay);
    }

    // Exactly one more, so opening and closing the editor must cause no trapped error of their
    // own.
    EXPECT_EQ (ScopedXErrorTrap::getTrappedErrorCount(), trappedBefore + 1);
    EXPECT_EQ (hostHandlerCalls, 0);
}

} // namespace
