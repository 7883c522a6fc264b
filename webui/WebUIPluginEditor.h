#pragma once

#include "webui/ChocBrowserComponent.h"
#include "webui/WebProcessor.h"
#include "webui/WebUIConnection.h"
#include "webui/XErrorTrap.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class Resources;

namespace velmora
{
//==============================================================================
/**
    The editor window of a web processor: the page in a browser component over a background of
    the loading screen's colour. It remembers its size in the settings file, offers the page
    "juce_getWindowSize" and "juce_setWindowSize", and opens the file chooser the page asks for.

    The page's window sizes are in the units of the processor's default size: pixels divided by
    the text scale factor, so a size the page read and sets again keeps the window as it is.
    Everything here runs on the message thread.
*/
class WebUIPluginEditor : public juce::AudioProcessorEditor,
                          public WebUIConnection::Listener
{
public:
    /** The colour of the page's loading screen, #EAE5DB. */
    static constexpr juce::uint32 backgroundColour = 0xffeae5db;

    /** Takes a view from the connection; without one the editor shows what failed. Size it
        with WebProcessor::setupEditorSize. UI. */
    WebUIPluginEditor (WebProcessor& processor, WebUIConnection& connection);
    ~WebUIPluginEditor() override;

    //==============================================================================
    void paint (juce::Graphics& g) override;

    /** Gives the page the whole editor and stores the size as "defaultWidth" and
        "defaultHeight" in the settings file at once. UI. */
    void resized() override;

    /** Opens the native file chooser; the chosen files reach the page as one array of full
        paths in "window.ui.juceFileOpened". A cancelled chooser sends nothing. UI. */
    void fileOpenerRequested (const juce::String& patterns) override;

    //==============================================================================
    /** "juce_getWindowSize" and "juce_setWindowSize" for this editor's view. */
    WebUIConnection::Bindings getWindowFunctions();

    ChocBrowserComponent& getBrowser() noexcept         { return browser; }

private:
    //==============================================================================
    float getTextScale() const;

    // First, so that it is the last to go: tearing down the page's window can cause X errors.
    ScopedXErrorTrap xErrorTrap;
    WebProcessor& webProcessor;
    WebUIConnection& connection;
    ChocBrowserComponent browser;
    std::unique_ptr<juce::FileChooser> fileChooser;
    std::shared_ptr<Resources> resources;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebUIPluginEditor)
};

} // namespace velmora
