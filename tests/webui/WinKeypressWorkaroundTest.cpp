/*
 * Checks how key names from a web page become X key symbols, and how such keys reach the window
 * that holds the browser component. The first test is a table of lookups. The second works with
 * real windows: it puts the focus on another window, sends keys through the workaround, pumps
 * messages until they arrive and then waits for the focus to go back.
 */
#include "webui/WinKeypressWorkaround.h"

#include "support/TestEnvironment.h"
#include "webui/KeyRecordingWindow.h"
#include "webui/XServer.h"

#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace
{
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

TEST (WinKeypressWorkaround, PageKeyNamesBecomeTheirOwnKeys)
{
    struct Case
    {
        const char* key;
        unsigned long keySym;
    };

    // A result of 0 means that no key is sent. Latin-1 characters such as "é" have their own key
    // symbols, while "€" is expected in X's general Unicode form, 0x01000000 plus the code point
    // 0x20ac.
    const Case cases[] = {
        { "a", XK_a },                      { "Z", XK_Z },                      { " ", XK_space },
        { "7", XK_7 },                      { "/", XK_slash },                  { "é", XK_eacute },
        { "€", 0x010020ac },                { "Enter", XK_Return },             { "Escape", XK_Escape },
        { "Tab", XK_Tab },                  { "Backspace", XK_BackSpace },      { "Delete", XK_Delete },
        { "ArrowUp", XK_Up },               { "ArrowDown", XK_Down },           { "ArrowLeft", XK_Left },
        { "ArrowRight", XK_Right },         { "PageUp", XK_Page_Up },           { "Home", XK_Home },
        { "Shift", XK_Shift_L },            { "Control", XK_Control_L },        { "Alt", XK_Alt_L },
        { "Meta", XK_Super_L },             { "F1", XK_F1 },                    { "F12", XK_F12 },
        { "F24", XK_F24 },                  { "MediaPlayPause", XF86XK_AudioPlay },
        // Nothing to send: no key of that name, or a name that only starts like one.
        { "", 0 },                          { "Unidentified", 0 },              { "Dead", 0 },
        { "F0", 0 },                        { "F36", 0 },                       { "Fx", 0 },
        { "Ent", 0 },                       { "ab", 0 },                        { "\n", 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (WinKeypressWorkaround::getKeySymForKey (c.key), c.keySym) << '"' << c.key << '"';
}

//==============================================================================
TEST (WinKeypressWorkaround, KeysReachTheTopLevelWindowAndTheFocusReturnsAfterTheLastOne)
{
    velmora::test::tolerateXErrors();

    juce::Component browser, other;
    velmora::test::KeyRecordingWindow host (browser, { 60, 640, 300, 160 }, 10);
    velmora::test::KeyRecordingWindow elsewhere (other, { 400, 640, 200, 160 });
    // X refuses to focus a window that isn't viewable, and the tolerant error handler would
    // swallow that refusal, so both windows must be up before the focus is set.
    ASSERT_TRUE (pumpUntil ([&] { return host.isShowing() && elsewhere.isShowing(); }));
    pumpMessages (100);

    velmora::test::setInputFocus (elsewhere.getWindowId());
    ASSERT_EQ (velmora::test::getInputFocus(), elsewhere.getWindowId());

    WinKeypressWorkaround workaround (nullptr, &browser);

    // What the page sends for a press of "a" (up, down 10 ms later, up on release), then more keys.
    workaround.keyUp ("a");
    EXPECT_EQ (velmora::test::getInputFocus(), host.getWindowId()) << "the focus is on the host's window meanwhile";
    pumpMessages (10);
    workaround.keyDown ("a");
    workaround.keyUp ("a");
    workaround.keyDown ("Enter");
    workaround.keyDown (" ");
    workaround.keyDown ("ArrowUp");
    workaround.keyDown ("Unidentified");

    // Five keyDown calls should give four presses, since "Unidentified" maps to no key. The extra
    // 50 ms leaves time for a surplus press to arrive, which the size check below would then
    // catch.
    ASSERT_TRUE (pumpUntil ([&] { return host.keys.size() >= 4; }));
    pumpMessages (50);

    const juce::Array<juce::KeyPress> expected { juce::KeyPress ('a'), juce::KeyPress (juce::KeyPress::returnKey),
                                                 juce::KeyPress (juce::KeyPress::spaceKey), juce::KeyPress (juce::KeyPress::upKey) };
    EXPECT_EQ (host.keys.size(), expected.size());

    for (int i = 0; i < juce::jmin (host.keys.size(), expected.size()); ++i)
        EXPECT_EQ (host.keys[i].getKeyCode(), expected[i].getKeyCode()) << i;

    EXPECT_TRUE (elsewhere.keys.isEmpty());
    // The focus comes back some time after the last key, not within keyDown, so it is polled for
    // while messages run.
    EXPECT_TRUE (pumpUntil ([&] { return velmora::test::getInputFocus() == elsewhere.getWindowId(); }))
        << "the focus goes back to where it was before the first key";
}

} // namespace
