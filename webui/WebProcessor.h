#pragma once

#include "webui/AssetServer.h"
#include "webui/ConnectedProcessor.h"
#include "webui/WebUIConnection.h"
#include "webui/attachments/DevicesAttachment.h"

namespace velmora
{
class FramedWindowPlacement;
class WebUIAttachment;
class WebUIPluginEditor;

//==============================================================================
/**
    A connected processor whose page is shown in a web view: it makes the page connection, opens
    the editor window with its size and resize rules, and carries the page's data in presets and
    host states as "uiData".
*/
class WebProcessor : public ConnectedProcessor
{
public:
    /** A window size in pixels. */
    struct WindowSize
    {
        int width = 0;
        int height = 0;
    };

    //==============================================================================
    /** The asset server (not owned; it must outlive the processor's editors) serves the page.
        The view factory makes the web views; velmora::WebView when not set (tests pass fakes). */
    WebProcessor (AssetServer* assetServer, juce::String parameterYaml, ParameterLoader& loader,
                  BusesProperties buses, WebUIConnection::ViewFactory viewFactory = {});

    ~WebProcessor() override;

    //==============================================================================
    /** A new editor, sized by setupEditorSize. It never throws: without a web view it shows
        what failed. UI. */
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    /** The framework's preset with "uiData" in its data: every entry for a host state, only
        those marked for presets otherwise. */
    Preset createPreset (juce::String name, bool isDAWSaveState) override;

    /** Applies the preset and replaces the page data with its "uiData" (or the older
        "webviewData"); without either the data is kept. Throws before anything is applied when
        that member is neither an object nor an empty array. */
    void loadPreset (Preset preset) override;
    using Processor::loadPreset;

    /** Refuses a preset whose page data is malformed. */
    std::optional<std::string> validatePreset (const Preset& preset) override;

    //==============================================================================
    /** The editor's size before the text scale factor: 400 by 300 here. */
    virtual WindowSize getDefaultWindowSize() const;

    /** The size limits of a resizable editor, not scaled: 200 by 200 and 1500 by 1500 here. */
    virtual WindowSize getMinWindowSize() const;
    virtual WindowSize getMaxWindowSize() const;

    /** 0: resizable within the limits; 1: also keeping the default size's aspect ratio;
        2: not resizable (here). */
    virtual int getResizeMode() const;

    /** The desktop's text scale factor, read at every call (see readTextScaleFactor). UI. */
    virtual float getTextScaleFactor() const;

    /** Sizes an editor: the stored size from the settings file, else the default size times
        the text scale factor; then the resize mode and limits. The standalone window gets the
        native title bar and goes back where it was closed once it is framed. UI. */
    void setupEditorSize (WebUIPluginEditor* editor);

    WebUIConnection& getWebConnection() const noexcept;

    //==============================================================================
    /** The page data a preset carries, or nothing when it carries none. Throws
        std::invalid_argument for a member that is neither an object nor an empty array. */
    static std::optional<UIDataMap> readUIData (const Preset& preset);

private:
    // Destroyed in reverse: the devices attachment first, then the window attachment.
    std::unique_ptr<WebUIAttachment> windowAttachment;
    DevicesAttachment devicesAttachment;
    std::unique_ptr<FramedWindowPlacement> windowPlacement;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebProcessor)
};

} // namespace velmora
