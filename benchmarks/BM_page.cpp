#include "instrument/CorvantideProcessor.h"
#include "webui/WebUIPluginEditor.h"

#include "CorvantideResources.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

// Last: its macros (None, Bool...) would break the headers above.
#include <X11/Xlib.h>


/*  The product's own page, as embedded: how soon an editor shows it when the connection has a
    ready spare page, and how much of it a first load has to read (the modern entry bundle and
    the style sheet, compressed as a server would send them). Run under xvfb-run when there is
    no display. Wall-clock times.
*/
namespace
{
using Clock = std::chrono::steady_clock;

bool pumpUntil (const std::function<bool()>& condition, int timeoutMilliseconds = 30000)
{
    const auto end = Clock::now() + std::chrono::milliseconds (timeoutMilliseconds);

    while (! condition())
    {
        if (Clock::now() >= end)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    return true;
}

struct EditorWindow : public juce::Component
{
    explicit EditorWindow (juce::AudioProcessorEditor* editorToShow)
        : editor (dynamic_cast<velmora::WebUIPluginEditor*> (editorToShow))
    {
        addAndMakeVisible (*editor);
        setBounds (editor->getBounds().withPosition (60, 60));
        addToDesktop (0);
        setVisible (true);
    }

    bool isShown() { return editor->getBrowser().isShown() && editor->getBrowser().getNativeWindow() != nullptr; }

    std::unique_ptr<velmora::WebUIPluginEditor> editor;
};

/** From asking for an editor until its page is on screen at full opacity, with the spare page
    made when the editor before it opened. */
void BM_pageShownWithReadySpare (benchmark::State& state)
{
    // JUCE makes X errors of its own on a server without a window manager; a plug-in host (as
    // this benchmark is) tolerates them.
    XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    ::setenv ("CORVANTIDE_WEBVIEW_HELPER", CORVANTIDE_WEBVIEW_HELPER, 1);
    std::unique_ptr<CorvantideProcessor> processor (dynamic_cast<CorvantideProcessor*> (createPluginFilter()));

    // The first editor makes the spare that the first measured one takes.
    {
        EditorWindow first (processor->createEditor());

        if (! pumpUntil ([&] { return first.isShown(); }))
        {
            state.SkipWithError ("the page never showed (no X display?)");
            return;
        }
    }

    std::vector<double> samples;

    for (auto _ : state)
    {
        pumpUntil ([] { return false; }, 2500);   // the spare page loads meanwhile

        const auto start = Clock::now();
        EditorWindow window (processor->createEditor());
        const auto shown = pumpUntil ([&] { return window.isShown(); });
        const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();

        state.SetIterationTime (elapsed);
        samples.push_back (shown ? elapsed * 1000.0 : 1.0e9);
    }

    std::sort (samples.begin(), samples.end());
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["worst_ms"] = samples.back();
    ::unsetenv ("CORVANTIDE_WEBVIEW_HELPER");
}

/** Gzip sizes of the modern entry bundle and the style sheet that the index document loads. */
void BM_pageBundleSize (benchmark::State& state)
{
    using namespace velmora::resources;
    double entryBytes = 0, styleBytes = 0, compressedBytes = 0;

    for (auto _ : state)
    {
        entryBytes = styleBytes = compressedBytes = 0;

        for (int i = 0; i < namedResourceListSize; ++i)
        {
            const juce::String file (originalFilenames[i]);
            const auto isEntry = file.startsWith ("index-") && file.endsWith (".js") && ! file.contains ("legacy");
            const auto isStyle = file.endsWith (".css");

            if (! isEntry && ! isStyle)
                continue;

            int size = 0;
            const auto* data = getNamedResource (namedResourceList[i], size);
            juce::MemoryOutputStream compressed;
            {
                juce::GZIPCompressorOutputStream gzip (compressed, 9);
                gzip.write (data, static_cast<size_t> (size));
            }

            (isEntry ? entryBytes : styleBytes) += size;
            compressedBytes += static_cast<double> (compressed.getDataSize());
        }
    }

    state.counters["entry_kB"] = entryBytes / 1024.0;
    state.counters["style_kB"] = styleBytes / 1024.0;
    state.counters["gzip_kB"] = compressedBytes / 1024.0;
}
} // namespace

BENCHMARK (BM_pageShownWithReadySpare)->UseManualTime()->Iterations (8)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_pageBundleSize)->Iterations (1)->Unit (benchmark::kMillisecond);
