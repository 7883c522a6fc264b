/*
 * Drives the shipped page in a real editor and checks both what the page shows and what the
 * instrument holds. The fixture writes a sine piano, creates processor, editor and window in that
 * order, and waits until the page has built its knobs. Scripts go in through evaluate, which runs
 * the message loop until the answer is back. Page and instrument exchange messages asynchronously,
 * so a test sends an event and then polls for its effect. Audio advances through render, which a
 * test calls wherever a change takes hold in a block.
 */
#include "instrument/CorvantideProcessor.h"

#include "framework/Resources.h"
#include "instrument/support/PackServer.h"
#include "instrument/support/ZipFixtures.h"
#include "support/MappingFixtures.h"
#include "support/TestEnvironment.h"
#include "webui/KeyRecordingWindow.h"
#include "webui/WebUIPluginEditor.h"
#include "webui/WebView.h"
#include "webui/XServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>


/*  The interface page as it ships: loaded from the embedded resources into the real web view,
    shown in an editor on the screen, with the real instrument behind it playing a small sine
    piano. The tests drive the page the way a musician's clicks do (events dispatched on its
    elements), check the instrument's state, and keep a screenshot of every main view in
    CORVANTIDE_PAGE_SHOTS_DIR.
*/
namespace
{
using velmora::Value;
using velmora::test::pumpMessages;
using velmora::test::pumpUntil;

// Shared by the sine fixtures, the processor and the pitch measurement, so a time in seconds
// converts to the same number of samples in all of them.
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

/** Counts the host gestures of a processor's parameters. */
struct GestureRecorder : public juce::AudioProcessorListener
{
    // Value changes are not counted, but JUCE declares this callback and the next pure virtual, so
    // both need a body.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override   { ++begun[index]; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override     { ++ended[index]; }

    // Keyed by parameter index. Reading with operator[] adds a missing index as 0, so a parameter
    // that had no gesture yet compares as 0.
    std::map<int, int> begun, ended;
};

class PageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both calls come before the processor and editor exist. The environment belongs to the
        // whole process, so TearDown removes the variable again.
        velmora::test::tolerateXErrors();
        ::setenv ("CORVANTIDE_WEBVIEW_HELPER", CORVANTIDE_WEBVIEW_HELPER, 1);

        // Written before the processor is created, because the first test expects this piano to
        // load by itself. The tests depend on these notes: 64 is played, 60 is dragged, and the
        // page must speak of 6 sounds.
        mappingFile = velmora::test::writeSineMapping (velmora::test::getDefaultMappingsFolder(), "sines",
                                                       { 48, 55, 60, 64, 67, 72 }, "piano", 3.0, rate);
        ASSERT_TRUE (mappingFile.existsAsFile());

        processor.reset (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));
        ASSERT_NE (processor, nullptr);
        // JUCE's prepareToPlay does not store the rate and block size itself; this call does, so
        // that getSampleRate and getBlockSize answer correctly during preparation.
        processor->setRateAndBufferSizeDetails (rate, blockSize);
        processor->prepareToPlay (rate, blockSize);
        processor->addListener (&gestures);

        editor.reset (dynamic_cast<velmora::WebUIPluginEditor*> (processor->createEditor()));
        ASSERT_NE (editor, nullptr);
        // The window works on the editor by reference, so the editor has to outlive it.
        window = std::make_unique<velmora::test::KeyRecordingWindow> (*editor, editor->getBounds().withPosition (40, 40));

        auto& browser = editor->getBrowser();
        // The page loads in its own time while the message loop runs, hence the long limit. Both
        // the shown state and a native window are needed before scripts and screenshots make
        // sense.
        ASSERT_TRUE (pumpUntil ([&] { return browser.isShown() && browser.getNativeWindow() != nullptr; }, 30000))
            << "the page never said it was ready";
        // A page that is ready may still be building its controls. The seven knobs are the ones
        // the first test lists by uid.
        ASSERT_TRUE (pumpUntil ([&] { return evaluate ("document.querySelectorAll ('.knob').length") == 7; }, 10000))
            << "the controls never appeared";
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the processor may never
        // have been created.
        if (processor != nullptr)
            processor->removeListener (&gestures);

        // The reverse of the order of creation: the window refers to the editor, and JUCE requires
        // an editor to be deleted before its processor.
        window.reset();
        editor.reset();
        processor.reset();
        ::unsetenv ("CORVANTIDE_WEBVIEW_HELPER");
    }

    velmora::WebView& view()
    {
        // The cast is to a reference, so a web view of another type throws std::bad_cast here
        // instead of giving a null pointer.
        return dynamic_cast<velmora::WebView&> (*editor->getBrowser().getWebView());
    }

    /** Runs a script in the page and answers its value (null when it failed). */
    Value evaluate (const std::string& script)
    {
        bool done = false;
        Value answer;
        view().evaluateJavascript (script, [&] (const std::string& error, const Value& result)
        {
            done = true;
            answer = error.empty() ? result : Value();
        });

        // Turns the callback into a return value by running the message loop until it has come.
        // The outcome of the wait is not looked at: a script without an answer in 10 seconds gives
        // null, just like one that failed, and so differs from whatever value a test expects.
        pumpUntil ([&] { return done; }, 10000);
        return answer;
    }

    /** Waits until a script in the page answers true. */
    bool waitForPage (const std::string& condition, int timeoutMs = 10000)
    {
        // The double negation makes a plain true of anything truthy, so a condition may simply be
        // a querySelector call. A script that throws, perhaps because an element is not there yet,
        // gives null and is tried again. The condition runs many times and should therefore change
        // nothing.
        return pumpUntil ([&] { return evaluate ("!! (" + condition + ")") == true; }, timeoutMs);
    }

    void click (const std::string& selector)
    {
        // The selector is embedded as a JSON string, which keeps its quotes intact inside the
        // script. A missing element fails the test, but ASSERT_EQ leaves just this function, so
        // the caller still runs its next line.
        ASSERT_EQ (evaluate ("(function () { const e = document.querySelector (" + velmora::toJSON (selector)
                             + "); if (! e) return false; e.click(); return true; }) ()"), true) << selector;
    }

    /** Renders blocks offline (every block complete) and answers them joined. */
    juce::AudioBuffer<float> render (double seconds)
    {
        processor->setNonRealtime (true);
        // For example, 0.02 seconds are 960 samples, rendered as one block of 512 and one of 448.
        const auto numSamples = static_cast<int> (seconds * rate);
        juce::AudioBuffer<float> out (2, numSamples), block (2, blockSize);
        juce::MidiBuffer midi;

        for (int start = 0; start < numSamples; start += blockSize)
        {
            const auto length = std::min (blockSize, numSamples - start);
            // The final true tells JUCE to avoid reallocating, so the shorter last block reuses
            // the memory of the full ones.
            block.setSize (2, length, false, false, true);
            // The processor may leave events of its own in the buffer. Emptying it keeps them from
            // coming back as input, so the notes heard are those from the page.
            midi.clear();
            processor->processBlock (block, midi);

            for (int c = 0; c < 2; ++c)
                out.copyFrom (c, start, block, c, 0, length);
        }

        return out;
    }

    /** The editor's window as it is on the screen now, kept as a PNG under this name. */
    void keepScreenshot (const juce::String& name)
    {
        pumpMessages (300);   // the page's next frames
        const auto image = velmora::test::readScreenArea (window->getScreenBounds());
        ASSERT_TRUE (image.isValid());

        const juce::File folder (CORVANTIDE_PAGE_SHOTS_DIR);
        folder.createDirectory();
        const auto file = folder.getChildFile (name + ".png");
        // JUCE's FileOutputStream opens an existing file at its end, so a picture left from an
        // earlier run would stay in front of the new one.
        file.deleteFile();
        juce::FileOutputStream stream (file);
        ASSERT_TRUE (stream.openedOk());
        EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (image, stream));
    }

    int indexOf (const juce::String& uid)
    {
        // The listener callbacks name a parameter by index while the tests and the page use uids;
        // this joins the two. The uid must exist, since the result is used without a check.
        return processor->getParameter (uid)->getParameterIndex();
    }

    // Declared first, so it is in place before SetUp writes the mapping and is destroyed after the
    // other members.
    velmora::test::ScopedTestHome home;
    juce::File mappingFile;
    GestureRecorder gestures;
    std::unique_ptr<CorvantideProcessor> processor;
    std::unique_ptr<velmora::WebUIPluginEditor> editor;
    std::unique_ptr<velmora::test::KeyRecordingWindow> window;
};

/** A pointer event script on the element the selector finds, at a point of it (0..1 each way). */
std::string pointer (const std::string& selector, const std::string& type, double fx, double fy, double dy = 0.0)
{
    // The rectangle is read when the script runs, and dy is added in pixels, negative being
    // upwards. On an element 60 pixels high, fy 0.5 with dy -5 lands 25 pixels below its top. The
    // events share pointerId 1, so the page can take them as one pointer. The text ends without a
    // semicolon; callers that join several put one between them.
    return "(function () { const e = document.querySelector (" + velmora::toJSON (selector) + ");"
           " const r = e.getBoundingClientRect();"
           " e.dispatchEvent (new PointerEvent (" + velmora::toJSON (type) + ", { bubbles: true, pointerId: 1, isPrimary: true,"
           " button: 0, clientX: r.left + r.width * " + std::to_string (fx) + ", clientY: r.top + r.height * "
           + std::to_string (fy) + " + " + std::to_string (dy) + " })); }) ()";
}

//==============================================================================
TEST_F (PageTest, ShowsTheLoadedPianoAndEveryControl)
{
    // The library's first piano loads by itself and the page names it.
    ASSERT_TRUE (waitForPage ("document.querySelector ('.strip select') && document.querySelector ('.strip select').selectedOptions[0].textContent.includes ('piano')"));

    // Any text that is not blank passes. A knob without a value field makes the script throw, and
    // the null that evaluate then returns fails the comparison.
    for (const auto* uid : { "tone", "detune", "releaseTime", "hammerGain", "pedalGain", "outputGain", "outputWidth" })
        EXPECT_EQ (evaluate (std::string ("!! document.querySelector ('.knob[data-uid=\"") + uid + "\"] .value').textContent.trim()"), true) << uid;

    EXPECT_EQ (evaluate ("document.querySelector ('.bypass span').textContent"), "on");
    keepScreenshot ("play");

    // The keyboard fills the bottom of the window: white keys and black keys.
    const auto bounds = window->getScreenBounds();
    // withTop keeps the bottom edge where it is, so this is a strip of the lowest 60 pixels across
    // the full width.
    const auto keys = velmora::test::readScreenArea (bounds.withTop (bounds.getBottom() - 60));
    ASSERT_TRUE (keys.isValid());
    int white = 0, black = 0;

    for (int x = 0; x < keys.getWidth(); ++x)
    {
        // A single row is enough, provided it lies high enough on the keys to cross the black ones
        // as well as the white.
        const auto pixel = keys.getPixelAt (x, 10);
        // Brightness from 0.25 to 0.9, as at the edges of keys, counts for neither colour.
        white += pixel.getBrightness() > 0.9f ? 1 : 0;
        black += pixel.getBrightness() < 0.25f ? 1 : 0;
    }

    // Loose lower bounds instead of exact key widths: in a strip 1200 pixels wide, more than 400
    // bright and more than 200 dark pixels are wanted.
    EXPECT_GT (white, keys.getWidth() / 3);
    EXPECT_GT (black, keys.getWidth() / 6);
}

// Takes four routes to a parameter in turn: a drag, a double-click, typed text and a change from
// the host. The first three must arrive in the processor, the last one on the page.
TEST_F (PageTest, DraggingADialMovesItsParameterInsideOneGesture)
{
    auto* tone = processor->getParameter ("tone");
    // The drag is relative, so the result expected below holds only from this starting point.
    ASSERT_EQ (tone->getUserValue(), 0.0f);

    // 40 pixels up is a fifth of the range: from the middle to 0.7, tone 4.8, kept to whole steps.
    std::string drag = pointer (".knob[data-uid=\"tone\"] .dial", "pointerdown", 0.5, 0.5);

    // The offsets are measured from the dial's centre and not from the previous event: -5, -10 and
    // so on to -40. The pointer goes up at -40 too, so the release adds no movement.
    for (int i = 1; i <= 8; ++i)
        drag += ";" + pointer (".knob[data-uid=\"tone\"] .dial", "pointermove", 0.5, 0.5, -5.0 * i);

    drag += ";" + pointer (".knob[data-uid=\"tone\"] .dial", "pointerup", 0.5, 0.5, -40.0);
    evaluate (drag);

    // Waiting for the end of the gesture, not for a value, keeps the checks below from reading the
    // tone halfway through the drag.
    ASSERT_TRUE (pumpUntil ([&] { return gestures.ended[indexOf ("tone")] == 1; }, 5000));
    EXPECT_NEAR (tone->getUserValue(), 5.0f, 0.25f);
    // Eight moves must share one gesture; a gesture for each move would count 8 here.
    EXPECT_EQ (gestures.begun[indexOf ("tone")], 1);
    EXPECT_TRUE (waitForPage ("document.querySelector ('.knob[data-uid=\"tone\"] .value').textContent.trim() === String (" + juce::String (juce::roundToInt (tone->getUserValue())).toStdString() + ")"));

    // Double-click: back to the default.
    evaluate ("document.querySelector ('.knob[data-uid=\"tone\"] .dial').dispatchEvent (new MouseEvent ('dblclick', { bubbles: true }))");
    EXPECT_TRUE (pumpUntil ([&] { return tone->getUserValue() == 0.0f; }, 5000)) << tone->getUserValue();

    // A value typed into the field goes through the parameter's own parser.
    click (".knob[data-uid=\"outputGain\"] .value");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.knob[data-uid=\"outputGain\"] input')"));
    // Setting a field's value from a script fires no event in a browser, so the input event is
    // sent by hand before Enter confirms the text.
    evaluate ("(function () { const i = document.querySelector ('.knob[data-uid=\"outputGain\"] input'); i.value = '-6';"
              " i.dispatchEvent (new Event ('input', { bubbles: true }));"
              " i.dispatchEvent (new KeyboardEvent ('keydown', { key: 'Enter', bubbles: true })); }) ()");
    EXPECT_TRUE (pumpUntil ([&] { return std::abs (processor->getParameter ("outputGain")->getUserValue() + 6.0f) < 0.01f; }, 5000))
        << processor->getParameter ("outputGain")->getUserValue();

    // A change from the host moves the dial.
    processor->getParameter ("outputWidth")->setUserValueNotifyingHost (0.5f, false);
    EXPECT_TRUE (waitForPage ("document.querySelector ('.knob[data-uid=\"outputWidth\"] .value').textContent.includes ('50')"));
}

TEST_F (PageTest, AKeyPressedOnThePageKeyboardSoundsAtItsPitch)
{
    // The piano loads in the background after start-up, so there may be nothing to play until this
    // holds.
    ASSERT_TRUE (pumpUntil ([&] { return processor->getSampler().getLastSavedMapping().has_value(); }, 20000));
    render (0.5);   // the mapping becomes current and its sounds load

    // E4 is sampled: the key struck on the page plays it.
    const std::string press = "(function (note) { const c = document.querySelector ('canvas.keyboard'); const r = c.getBoundingClientRect();"
                              " const black = [ 1, 3, 6, 8, 10 ].includes (note % 12); let whites = 0;"
                              " for (let n = 21; n < note; ++n) if (! [ 1, 3, 6, 8, 10 ].includes (n % 12)) ++whites;"
                              " const w = r.width / 52; const x = r.left + (black ? whites * w : (whites + 0.5) * w);"
                              " c.dispatchEvent (new PointerEvent ('pointerdown', { bubbles: true, pointerId: 1, isPrimary: true, button: 0,"
                              " clientX: x, clientY: r.top + r.height * 0.8 })); }) (64)";
    // The script counts the white keys below the note from 21, the lowest key of a piano. For note
    // 64 there are 25, so the pointer lands at 25.5 of the 52 white key widths; on a keyboard 1040
    // pixels wide that is x = 510.
    evaluate (press);
    // The note has to be with the instrument before audio is rendered, or the render below would
    // be silent.
    ASSERT_TRUE (pumpUntil ([&] { return processor->getKeyboardStateAttachment().hasPageNotes(); }, 5000))
        << "the page's note never reached the instrument";

    const auto out = render (1.0);
    // Measures samples 4800 to 43200 of 48000, which leaves out the start of the note and the end
    // of the buffer.
    const auto frequency = velmora::test::measureFrequency (out, 0, static_cast<int> (0.1 * rate), static_cast<int> (0.9 * rate), rate);
    // Three cents are about 0.6 Hz at E4's 329.6 Hz, while the neighbouring key is 100 cents away,
    // so a wrong key cannot pass.
    EXPECT_NEAR (velmora::test::centsBetween (frequency, velmora::test::noteFrequency (64)), 0.0, 3.0) << frequency;
    EXPECT_GT (velmora::test::peakDecibels (out, static_cast<int> (0.1 * rate), static_cast<int> (0.9 * rate)), -20.0f);

    // The keyboard shows the key held, as the instrument reports it back.
    processor->getKeyboardStateAttachment().processQueuedMidi();
    pumpMessages (200);
    keepScreenshot ("key-held");

    evaluate ("document.querySelector ('canvas.keyboard').dispatchEvent (new PointerEvent ('pointerup', { bubbles: true, pointerId: 1 }))");
    // The release must have arrived as well; rendering sooner would let the held note sound on.
    ASSERT_TRUE (pumpUntil ([&] { return processor->getKeyboardStateAttachment().hasPageNotes(); }, 5000));
    // This second is thrown away: it gives the released note time to fade, and the half second
    // after it is what gets measured.
    render (1.0);
    const auto after = render (0.5);
    EXPECT_LT (velmora::test::peakDecibels (after, 0, after.getNumSamples()), -60.0f) << "the note went on after the key was let go";
}

TEST_F (PageTest, APresetSavedOnThePageLoadsAgainWhenClicked)
{
    auto* tone = processor->getParameter ("tone");
    tone->setUserValueNotifyingHost (3.0f, false);
    pumpMessages (100);

    click ("[data-view=\"presets\"]");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.presets')"));
    click (".presets .toolbar button.primary");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.presets form.save')"));
    evaluate ("(function () { const f = document.querySelector ('.presets form.save');"
              " const set = (label, text) => { const i = f.querySelector ('[aria-label=\"' + label + '\"]'); i.value = text;"
              " i.dispatchEvent (new Event ('input', { bubbles: true })); };"
              " set ('preset name', 'Bright'); set ('category', 'mine'); set ('description', 'three up'); }) ()");
    // The page enables the button once it accepts the fields, which shows that the input events
    // above were taken in.
    ASSERT_TRUE (waitForPage ("! document.querySelector ('.presets form.save button[type=submit]').disabled"));
    // Unlike submit(), requestSubmit() validates the form and fires its submit event, as a press
    // on the button would.
    evaluate ("document.querySelector ('.presets form.save').requestSubmit()");

    // The category typed into the form becomes the folder and the preset name the file name.
    const auto file = Resources::getInstance()->getPresetsFolder().getChildFile ("mine").getChildFile ("Bright.vlpreset");
    ASSERT_TRUE (pumpUntil ([&] { return file.existsAsFile(); }, 5000)) << file.getFullPathName();
    ASSERT_TRUE (waitForPage ("document.querySelector ('.preset[data-path$=\"Bright.vlpreset\"]')"));

    // Changed since; clicking the preset brings its sound back.
    tone->setUserValueNotifyingHost (-4.0f, false);
    pumpMessages (100);
    click (".preset[data-path$=\"Bright.vlpreset\"] .load");
    EXPECT_TRUE (pumpUntil ([&] { return tone->getUserValue() == 3.0f; }, 5000)) << tone->getUserValue();
    EXPECT_TRUE (waitForPage ("document.querySelector ('.strip .preset .name').textContent.trim() === 'Bright'"));
    keepScreenshot ("presets");
}

TEST_F (PageTest, SettingsPianosAndADownloadInProgressAreShown)
{
    click ("[data-view=\"settings\"]");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.settings canvas.curve')"));
    keepScreenshot ("settings");

    // A scripted click toggles a checkbox as a real one does, and the lock must then show in the
    // preset manager itself.
    click (".settings .curve input[type=\"checkbox\"]");
    EXPECT_TRUE (pumpUntil ([&] { return processor->getPresetManager().isVelocityCurveLocked(); }, 5000))
        << "the curve lock on the page does not reach the preset manager";

    click ("[data-view=\"pianos\"]");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.pianos .entry.active')", 20000)) << "the loaded piano is not marked";
    keepScreenshot ("pianos");

    // A slow pack, queued as the page's form would (the form itself takes https addresses only).
    velmora::test::PackServer server (home.getFolder().getChildFile ("server"));
    ASSERT_TRUE (server.isRunning());
    juce::MemoryBlock wave (600000);
    // Random bytes hardly shrink when zipped, so the pack stays near 600000 bytes and the transfer
    // lasts long enough to be seen and paused. The fixed seed gives the same bytes in each run.
    juce::Random (3).fillBitsRandomly (wave.getData(), wave.getSize());
    ASSERT_TRUE (velmora::test::writeZip (server.getRoot().getChildFile ("grand.zip"), { { "Grand/a.wav", wave } }));

    const auto target = processor->getMappingFileManager().getMappingsPath().getChildFile ("grand.zip");
    processor->getDownloadAttachment().getDownloadManager().queueDownload ("concert grand", server.url ("grand.zip", "rate=60000"),
                                                                          target.getFullPathName());
    click ("[data-view=\"downloads\"]");
    // Requires both the status and a bar that has moved off 0%, so a download that is merely
    // queued does not satisfy it.
    ASSERT_TRUE (waitForPage ("document.querySelector ('.download[data-status=\"1\"]') && document.querySelector ('.download .bar div').style.width !== '0%'", 20000))
        << "no download in progress shown";
    EXPECT_EQ (evaluate ("document.querySelector ('.download .dname').textContent"), "concert grand");
    keepScreenshot ("download");

    click (".download button:nth-of-type(1)");   // pause
    EXPECT_TRUE (waitForPage ("document.querySelector ('.download[data-status=\"8\"]')", 20000)) << "not paused";
}

TEST_F (PageTest, TheMappingViewShowsTheSoundsAndAWaveform)
{
    click ("[data-view=\"mapping\"]");
    ASSERT_TRUE (waitForPage ("document.querySelector ('.mapping')"));

    // Without these two functions the view has nothing to draw from, so the test keeps its picture
    // and skips the rest.
    if (evaluate ("typeof window.getVisualizerData === 'function' && typeof window.sampler_getActiveMappingState === 'function'") != true)
    {
        keepScreenshot ("mapping");
        GTEST_SKIP() << "this build has no mapping state or waveform functions";
    }

    // The mapping becomes the engine's current one in an audio block, and the page hears of it.
    ASSERT_TRUE (pumpUntil ([&]
    {
        // Rendering belongs inside the poll: each try moves the engine on by 2400 samples and then
        // asks the page again.
        render (0.05);
        return evaluate ("!! document.querySelector ('.mapping canvas.plane') && document.querySelector ('.mapping h2').textContent.includes ('6 sounds')") == true;
    }, 20000)) << velmora::toJSON (evaluate ("document.querySelector ('.mapping').textContent"));

    // The sound at C4 (note 60, velocity 0.5) picked on the plane, where the keyboard has C4.
    evaluate ("(function () { const c = document.querySelector ('.mapping canvas.plane'); const r = c.getBoundingClientRect();"
              " let whites = 0; for (let n = 21; n < 60; ++n) if (! [ 1, 3, 6, 8, 10 ].includes (n % 12)) ++whites;"
              " const x = r.left + (whites + 0.5) * r.width / 52; const y = r.top + 8 + 0.5 * (r.height - 26);"
              " c.dispatchEvent (new PointerEvent ('pointerdown', { bubbles: true, pointerId: 1, button: 0, clientX: x, clientY: y }));"
              " c.dispatchEvent (new PointerEvent ('pointerup', { bubbles: true, pointerId: 1, clientX: x, clientY: y })); }) ()");
    // The canvas publishes its number of frames in a data attribute; a missing one becomes NaN,
    // which is not above 0, so the wait goes on.
    EXPECT_TRUE (waitForPage ("Number (document.querySelector ('.mapping canvas.waveform').dataset.frames) > 0", 10000))
        << "no waveform for the chosen sound";
    keepScreenshot ("mapping");

    // Dragged one white key up, the sound moves to D4 in the engine; undo brings it back.
    const auto engineNotes = [&]
    {
        std::vector<int> notes;

        // Reads the first group of the first layer in its stored order, so the comparisons below
        // cover the order of the sounds too.
        for (const auto& point : processor->getSampler().getMappingManager().getState (false).getLayer (0).getNoteGroups()[0].getSoundPoints())
            notes.push_back (point.pointMidiNote);

        return notes;
    };

    // C4 has 23 white keys below it, so the drag starts at 23.5 key widths and ends one width
    // further, on D4. Vertically the script leaves 8 pixels free at the top and 18 at the bottom:
    // on a plane 226 pixels high, velocity 0.5 lies at 8 + 100 = 108.
    evaluate ("(function () { const c = document.querySelector ('.mapping canvas.plane'); const r = c.getBoundingClientRect();"
              " let whites = 0; for (let n = 21; n < 60; ++n) if (! [ 1, 3, 6, 8, 10 ].includes (n % 12)) ++whites;"
              " const w = r.width / 52; const x = r.left + (whites + 0.5) * w; const y = r.top + 8 + 0.5 * (r.height - 26);"
              " const send = (type, dx) => c.dispatchEvent (new PointerEvent (type, { bubbles: true, pointerId: 1, button: 0, clientX: x + dx, clientY: y }));"
              " send ('pointerdown', 0); send ('pointermove', w / 2); send ('pointermove', w); send ('pointerup', w); }) ()");

    // One white key up from C4 is two semitones, 60 to 62; the other five notes must stay as they
    // were.
    const auto moved = std::vector<int> { 48, 55, 62, 64, 67, 72 };
    // The edit reaches the engine's state through audio blocks, so each try renders 960 samples
    // before it looks.
    EXPECT_TRUE (pumpUntil ([&] { render (0.02); return engineNotes() == moved; }, 10000));
    ASSERT_TRUE (waitForPage ("! document.querySelector ('.mapping .top button').disabled")) << "undo is not offered";

    // The selector takes the first button of the bar, which is undo; the second one, checked
    // below, is redo.
    click (".mapping .top button");
    EXPECT_TRUE (pumpUntil ([&] { render (0.02); return engineNotes() == std::vector<int> { 48, 55, 60, 64, 67, 72 }; }, 10000));
    EXPECT_TRUE (waitForPage ("! document.querySelector ('.mapping .top button:nth-of-type(2)').disabled")) << "redo is not offered";
}

} // namespace
