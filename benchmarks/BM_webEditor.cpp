#include "framework/ParameterLoader.h"
#include "webui/WebProcessor.h"
#include "webui/WebUIPluginEditor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// Last: its macros (None, Bool...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

/*  The editor and its page with the real web view (WebKitGTK in the helper program), on an X
    server (run under xvfb-run when there is no display). Times are wall-clock times, measured per
    iteration; each benchmark also reports its median and worst case in milliseconds.
*/
namespace
{
using velmora::Value;
using Clock = std::chrono::steady_clock;

constexpr double timerTickMilliseconds = 1000.0 / 60.0;
constexpr int pageTimeoutMilliseconds = 30000;

// Shows itself at once when opened as a reused spare. Its colour differs from the editor's
// background, so the screen shows when the page is there.
constexpr juce::uint32 pageColour = 0xff12a05c;

constexpr const char* measuredPage = R"html(<!doctype html>
<style>html, body { margin: 0; height: 100%; background: #12a05c; }</style>
<script>
    window.ui = { evaluate: function (text) { eval (text); } };
    window.ui.ping = function (id) { window.report ("ping", id); };
    window.ui.onUIOpened = function () { window.juce_setUILoaded (false); };
    window.ui.measureCalls = async function (count) {
        const start = performance.now();
        for (let i = 0; i < count; ++i)
            await window.echo (i);
        window.report ("calls", (performance.now() - start) / count);
    };
    if (window.juce_setUILoaded)
        window.juce_setUILoaded (true);
    window.report ("loaded", 0);
</script>)html";

class PageServer : public velmora::AssetServer
{
public:
    std::optional<velmora::WebView::Options::Resource> getResource (std::string_view path) override
    {
        if (path != "/")
            return std::nullopt;

        const std::string_view text (measuredPage);
        return velmora::WebView::Options::Resource { { text.begin(), text.end() }, "text/html" };
    }
};

class MeasuredProcessor : public velmora::WebProcessor
{
public:
    MeasuredProcessor() : WebProcessor (&server, "bypass: {name: bypass, type: toggle}\n", loader, getDefaultProperties()) {}

    WindowSize getDefaultWindowSize() const override   { return { 480, 320 }; }
    float getTextScaleFactor() const override          { return 1.0f; }

private:
    PageServer server;   // only its address is used before it is built
    static inline velmora::ParameterLoader loader;
};

/** A host window with an editor in it. */
struct EditorWindow : public juce::Component
{
    explicit EditorWindow (juce::AudioProcessorEditor* editorToShow) : editor (editorToShow)
    {
        addAndMakeVisible (*editor);
        setBounds (editor->getBounds().withPosition (80, 80));
        addToDesktop (0);
        setVisible (true);
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

double millisecondsBetween (Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli> (end - start).count();
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMilliseconds = pageTimeoutMilliseconds)
{
    const auto end = Clock::now() + std::chrono::milliseconds (timeoutMilliseconds);

    while (! condition())
    {
        if (Clock::now() >= end)
            return false;

        // Small steps, so that waiting adds little to what is measured.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    return true;
}

/** Reads single pixels of the screen as the X server shows them. */
class Screen
{
public:
    Screen() : display (XOpenDisplay (nullptr)) {}
    ~Screen()       { if (display != nullptr) XCloseDisplay (display); }

    juce::Colour getPixel (juce::Point<int> position) const
    {
        if (display == nullptr)
            return {};

        auto* image = XGetImage (display, DefaultRootWindow (display), position.x, position.y, 1, 1, AllPlanes, ZPixmap);

        if (image == nullptr)
            return {};

        // 24-bit TrueColor, as Xvfb and desktops have it.
        const auto pixel = XGetPixel (image, 0, 0);
        XDestroyImage (image);
        return juce::Colour (static_cast<juce::uint32> (0xff000000u | (pixel & 0xffffffu)));
    }

private:
    Display* display;
};

/** A processor whose pages report to it, with the times the reports arrived. */
class Session
{
public:
    Session()
    {
        // JUCE leaves X errors to the host, and a bare X server makes JUCE cause some.
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        auto& connection = processor.getWebConnection();
        connection.bindRaw ("report", [this] (const Value& args)
        {
            const auto tag = velmora::getArgument (args, 0, "");
            const auto value = velmora::getArgument<double> (args, 1, 0.0);
            reports.push_back ({ tag, value, Clock::now() });
            return Value();
        });
        connection.bind ("echo", [] (const Value& args) { return args; });
    }

    struct Report
    {
        std::string tag;
        double value;
        Clock::time_point arrived;
    };

    std::optional<Report> find (const std::string& tag) const
    {
        for (const auto& report : reports)
            if (report.tag == tag)
                return report;

        return std::nullopt;
    }

    size_t count (const std::string& tag) const
    {
        return static_cast<size_t> (std::count_if (reports.begin(), reports.end(), [&] (const Report& r) { return r.tag == tag; }));
    }

    /** Opens an editor and waits until its page is shown. */
    std::unique_ptr<EditorWindow> openEditor()
    {
        auto window = std::make_unique<EditorWindow> (processor.createEditor());
        auto& browser = dynamic_cast<velmora::WebUIPluginEditor&> (*window->editor).getBrowser();
        pumpUntil ([&] { return browser.isShown() && browser.getNativeWindow() != nullptr; });
        return window;
    }

    bool hasLiveEngine (const EditorWindow& window) const
    {
        const auto* view = dynamic_cast<velmora::WebUIPluginEditor&> (*window.editor).getBrowser().getWebView();
        return view != nullptr && view->hasLiveEngine();
    }

    MeasuredProcessor processor;
    std::vector<Report> reports;
};

void reportMilliseconds (benchmark::State& state, std::vector<double> samples, const char* unitName = "ms")
{
    if (samples.empty())
        return;

    std::sort (samples.begin(), samples.end());
    state.counters[std::string ("median_") + unitName] = samples[samples.size() / 2];
    state.counters[std::string ("worst_") + unitName] = samples.back();
}

//==============================================================================
/** Opening an editor when the spare's page has loaded: from the editor's creation until the
    screen shows the page in it. */
void BM_editorOpensWithReadySpare (benchmark::State& state)
{
    Session session;
    const Screen screen;

    // The first editor's page starts while it is open; from then on a loaded spare waits.
    auto first = session.openEditor();

    if (! session.hasLiveEngine (*first))
    {
        state.SkipWithError ("no web engine (no X display?)");
        return;
    }

    first.reset();
    std::vector<double> samples;

    for (auto _ : state)
    {
        // Every editor so far started one spare; they all have loaded before the next opening.
        const auto editorsOpened = samples.size() + 1;
        pumpUntil ([&] { return session.count ("loaded") >= editorsOpened + 1; });

        const auto start = Clock::now();
        auto window = std::make_unique<EditorWindow> (session.processor.createEditor());
        const auto centre = window->getScreenBounds().getCentre();

        pumpUntil ([&] { return screen.getPixel (centre) == juce::Colour (pageColour); });

        const auto shown = millisecondsBetween (start, Clock::now());
        state.SetIterationTime (shown / 1000.0);
        samples.push_back (shown);
        window.reset();
    }

    reportMilliseconds (state, samples);
}

/** An event sent from another thread until the page's handler has run (its report back, a page
    call of about a millisecond, included), in milliseconds and in ticks of the 60 Hz timer. */
void BM_eventReachesPage (benchmark::State& state)
{
    Session session;
    auto window = session.openEditor();

    if (! session.hasLiveEngine (*window))
    {
        state.SkipWithError ("no web engine (no X display?)");
        return;
    }

    juce::Random random (1234);
    std::vector<double> samples, ticks;
    int id = 0;

    for (auto _ : state)
    {
        // Sent at a random point of the timer's period.
        const auto wait = Clock::now() + std::chrono::microseconds (random.nextInt (17000));
        pumpUntil ([&] { return Clock::now() >= wait; });

        session.reports.clear();
        const auto sent = ++id;
        std::atomic<Clock::rep> sentAt { 0 };

        std::thread ([&]
        {
            sentAt = Clock::now().time_since_epoch().count();
            session.processor.getConnection().eventCallback ("window.ui.ping", { Value (sent) });
        }).join();

        pumpUntil ([&] { return session.find ("ping").has_value(); });

        const auto arrived = session.find ("ping").value_or (Session::Report { "", 0.0, Clock::now() }).arrived;
        const auto elapsed = millisecondsBetween (Clock::time_point (Clock::duration (sentAt.load())), arrived);
        state.SetIterationTime (elapsed / 1000.0);
        samples.push_back (elapsed);
        ticks.push_back (elapsed / timerTickMilliseconds);
    }

    reportMilliseconds (state, samples);
    reportMilliseconds (state, ticks, "ticks");
}

/** A page function call and its answer (with the Response wrapper), timed by the page. The page's
    clock counts whole milliseconds, so each iteration is the mean of ten calls in a row. */
void BM_pageCallRoundTrip (benchmark::State& state)
{
    constexpr int callsPerIteration = 10;

    Session session;
    auto window = session.openEditor();

    if (! session.hasLiveEngine (*window))
    {
        state.SkipWithError ("no web engine (no X display?)");
        return;
    }

    auto& view = *dynamic_cast<velmora::WebUIPluginEditor&> (*window->editor).getBrowser().getWebView();
    std::vector<double> samples;

    for (auto _ : state)
    {
        session.reports.clear();
        view.evaluateJavascript ("window.ui.measureCalls (" + std::to_string (callsPerIteration) + ");");
        pumpUntil ([&] { return session.find ("calls").has_value(); });

        const auto perCall = session.find ("calls").value_or (Session::Report { "", 0.0, Clock::now() }).value;
        state.SetIterationTime (perCall / 1000.0);
        samples.push_back (perCall);
    }

    reportMilliseconds (state, samples);
}
} // namespace

BENCHMARK (BM_editorOpensWithReadySpare)->UseManualTime()->Iterations (10)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_eventReachesPage)->UseManualTime()->Iterations (60)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_pageCallRoundTrip)->UseManualTime()->Iterations (50)->Unit (benchmark::kMillisecond);
