/*
 * Ties a processor to a page in a web view: it builds the connection and its attachments, opens
 * and sizes editors, and carries the page's data through presets and host states. Saving adds the
 * entries under "uiData" to what the base class wrote; loading parses that member, lets the base
 * class apply the preset, then hands over the parsed data. Validation runs the same parser, so
 * both agree on what is malformed. Sizing reads the settings keys that the editor itself writes
 * whenever it is resized.
 */
#include "webui/WebProcessor.h"

#include "webui/TextScaleFactor.h"
#include "webui/WebUIPluginEditor.h"
#include "webui/WindowPlacement.h"
#include "webui/attachments/WebUIAttachment.h"

#include <stdexcept>

namespace velmora
{
namespace
{
// Mode 0 has no constant: setupEditorSize treats every value other than 2 as resizable, and only 1
// also fixes the ratio.
constexpr int notResizable = 2;
constexpr int keepsAspectRatio = 1;

/** A stored editor size, or nothing when the key is missing or holds no positive number. */
std::optional<int> getStoredSize (juce::PropertiesFile& config, const char* key)
{
    if (! config.containsKey (key))
        return std::nullopt;

    // Text that does not start with a number reads as 0 and so counts as missing, as does "-5";
    // "640" gives 640.
    const auto size = config.getValue (key).getIntValue();
    return size > 0 ? std::optional<int> (size) : std::nullopt;
}

/** Where the standalone window was when it last closed, as it saved it, if it did. */
std::optional<juce::Point<int>> getSavedWindowPosition()
{
    auto* access = DeviceAccess::getStandalone();
    auto* settings = access != nullptr ? access->getWindowSettings() : nullptr;

    if (settings == nullptr || ! settings->containsKey ("windowX") || ! settings->containsKey ("windowY"))
        return std::nullopt;

    // Unlike a size, a coordinate may be zero or negative, as on a screen left of the main one, so
    // neither is range-checked.
    return juce::Point<int> (settings->getIntValue ("windowX"), settings->getIntValue ("windowY"));
}
} // namespace

//==============================================================================
WebProcessor::WebProcessor (AssetServer* assetServer, juce::String parameterYaml, ParameterLoader& loader,
                            BusesProperties buses, WebUIConnection::ViewFactory viewFactory)
    : ConnectedProcessor (std::make_unique<WebUIConnection> (assetServer, std::move (viewFactory)),
                          std::move (parameterYaml), loader, std::move (buses)),
      devicesAttachment (&getConnection(), DeviceAccess::getStandalone())
{
    windowAttachment = std::make_unique<WebUIAttachment> (&getConnection(), &getWebConnection(), this);

    addUIAttachment (&devicesAttachment);
    addUIAttachment (windowAttachment.get());
}

// Defined here because the header only forward-declares types held by unique_ptr, and deleting
// them needs their full definitions.
WebProcessor::~WebProcessor() = default;

WebUIConnection& WebProcessor::getWebConnection() const noexcept
{
    // The constructor made it.
    return static_cast<WebUIConnection&> (getConnection());
}

//==============================================================================
juce::AudioProcessorEditor* WebProcessor::createEditor()
{
    auto* editor = new WebUIPluginEditor (*this, getWebConnection());
    setupEditorSize (editor);
    return editor;
}

bool WebProcessor::hasEditor() const { return true; }

WebProcessor::WindowSize WebProcessor::getDefaultWindowSize() const   { return { 400, 300 }; }
WebProcessor::WindowSize WebProcessor::getMinWindowSize() const       { return { 200, 200 }; }
WebProcessor::WindowSize WebProcessor::getMaxWindowSize() const       { return { 1500, 1500 }; }
int WebProcessor::getResizeMode() const                               { return notResizable; }
float WebProcessor::getTextScaleFactor() const                        { return readTextScaleFactor(); }

void WebProcessor::setupEditorSize (WebUIPluginEditor* editor)
{
    jassert (editor != nullptr);

    const auto defaultSize = getDefaultWindowSize();
    const auto scale = getTextScaleFactor();
    auto& config = Resources::getInstance()->getConfigFile();

    // A stored size is in pixels already, so it is not scaled.
    const auto width = getStoredSize (config, "defaultWidth").value_or (static_cast<int> (static_cast<float> (defaultSize.width) * scale));
    const auto height = getStoredSize (config, "defaultHeight").value_or (static_cast<int> (static_cast<float> (defaultSize.height) * scale));
    // Both stored sizes must be read before this call, since it runs the editor's resized(), which
    // overwrites them. With nothing stored, 400 by 300 at a scale of 1.5 opens at 600 by 450;
    // those pixels are then stored and used unscaled next time.
    editor->setSize (width, height);

    const auto mode = getResizeMode();

    if (mode != notResizable)
    {
        const auto minimum = getMinWindowSize();
        const auto maximum = getMaxWindowSize();

        editor->setResizable (true, true);
        editor->setResizeLimits (minimum.width, minimum.height, maximum.width, maximum.height);

        // The ratio comes from the unscaled default size, 400 / 300 giving about 1.33. The height
        // check avoids a division by zero and then leaves the ratio free.
        if (mode == keepsAspectRatio && defaultSize.height > 0)
            editor->getConstrainer()->setFixedAspectRatio (static_cast<double> (static_cast<float> (defaultSize.width)
                                                                                / static_cast<float> (defaultSize.height)));
    }

    if (wrapperType == wrapperType_Standalone && juce::TopLevelWindow::getNumTopLevelWindows() == 1)
        if (auto* window = juce::TopLevelWindow::getTopLevelWindow (0))
        {
            // The window asks for its saved position before it has a frame, and a window manager puts
            // the frame there: it is placed again once framed.
            window->setUsingNativeTitleBar (true);
            windowPlacement = std::make_unique<FramedWindowPlacement> (*window, getSavedWindowPosition());
        }
}

//==============================================================================
Preset WebProcessor::createPreset (juce::String name, bool isDAWSaveState)
{
    auto preset = ConnectedProcessor::createPreset (std::move (name), isDAWSaveState);
    // Starts as an object, not a null value, so that a preset without any entries still loads:
    // readUIData refuses null but reads an empty object as "no entries", which clears the page
    // data.
    auto pageData = Value::object();

    // An entry marked inPresets goes into both kinds of preset, any other into host states alone.
    // Just the text is written, as {"value": "dark"}, without the flag.
    for (const auto& [key, entry] : getUIData())
        if (isDAWSaveState || entry.inPresets)
            pageData[key] = Value { { "value", entry.value } };

    if (! preset.data.is_object())
        preset.data = Value::object();

    preset.data["uiData"] = std::move (pageData);
    return preset;
}

std::optional<UIDataMap> WebProcessor::readUIData (const Preset& preset)
{
    if (! preset.data.is_object())
        return std::nullopt;

    std::string name = "uiData";
    auto member = preset.data.find (name);

    if (member == preset.data.end())
    {
        name = "webviewData";
        member = preset.data.find (name);
    }

    if (member == preset.data.end())
        return std::nullopt;

    // An empty array passes as an empty set of entries. The message uses name, so it reports the
    // key that was really found, the current or the older one.
    if (! member->is_object() && ! (member->is_array() && member->empty()))
        throw std::invalid_argument ("\"" + name + "\" is neither an object nor an empty array");

    UIDataMap map;

    if (member->is_array())
        return map;

    for (const auto& [key, value] : member->items())
    {
        UIDataEntry entry;

        // A bare string is taken as the text itself and stays unmarked for presets. A value of
        // neither accepted form keeps its key with an empty text.
        if (value.is_string())
        {
            entry.value = value.get<std::string>();
        }
        else if (value.is_object() && value.contains ("value"))
        {
            // The flag itself is not stored: what a user preset carries is meant for presets.
            entry.value = getMember (value, "value", "");
            entry.inPresets = ! preset.isDAWSaveState;
        }

        map[key] = std::move (entry);
    }

    return map;
}

void WebProcessor::loadPreset (Preset preset)
{
    // Read first, so a malformed member leaves everything as it was.
    auto pageData = readUIData (preset);

    // The preset is moved away here, so its page data has to be read beforehand. If this call
    // throws, the page data is not touched.
    ConnectedProcessor::loadPreset (std::move (preset));
    applyUIData (std::move (pageData));
}

std::optional<std::string> WebProcessor::validatePreset (const Preset& preset)
{
    if (auto error = ConnectedProcessor::validatePreset (preset))
        return error;

    try
    {
        // The parsed map is dropped; only whether the parser throws matters, and its message
        // becomes the answer.
        readUIData (preset);
    }
    catch (const std::exception& e)
    {
        return std::string (e.what());
    }

    return std::nullopt;
}

} // namespace velmora
