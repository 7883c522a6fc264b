#include "webui/WebUIPluginEditor.h"

#include "framework/Resources.h"

#include <cmath>

namespace velmora
{
namespace
{
// Far beyond any screen; keeps a page's size request inside what an int and a window can hold.
constexpr double largestWindowSide = 16384.0;

int toPixels (double pageSize, float scale)
{
    return static_cast<int> (juce::jlimit (0.0, largestWindowSide, pageSize * static_cast<double> (scale)));
}

// Rounded up, so that setting it again truncates back to the same pixels for every size a page
// can set (a size the user dragged to grows by less than one page unit at most).
int toPageSize (int pixels, float scale)
{
    return static_cast<int> (std::ceil (static_cast<double> (pixels) / static_cast<double> (scale) - 1.0e-6));
}
} // namespace

WebUIPluginEditor::WebUIPluginEditor (WebProcessor& processorToUse, WebUIConnection& connectionToUse)
    : juce::AudioProcessorEditor (processorToUse),
      webProcessor (processorToUse),
      connection (connectionToUse),
      browser (*this, connectionToUse),
      resources (Resources::getInstance())
{
    setOpaque (true);
    addAndMakeVisible (browser);
    connection.addListener (this);
}

WebUIPluginEditor::~WebUIPluginEditor()
{
    connection.removeListener (this);
    resources.reset();
    fileChooser.reset();
}

//==============================================================================
void WebUIPluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));

    if (browser.getFailure().isNotEmpty())
    {
        g.setColour (juce::Colour (0xff3b3631));
        g.setFont (15.0f);
        g.drawFittedText ("The interface cannot be shown: " + browser.getFailure(), getLocalBounds().reduced (24),
                          juce::Justification::centred, 6);
    }
}

void WebUIPluginEditor::resized()
{
    browser.setBounds (getLocalBounds());

    if (resources == nullptr)
        return;

    auto& config = resources->getConfigFile();
    config.setValue ("defaultWidth", getWidth());
    config.setValue ("defaultHeight", getHeight());
    config.saveIfNeeded();
}

//==============================================================================
float WebUIPluginEditor::getTextScale() const
{
    const auto scale = webProcessor.getTextScaleFactor();
    return scale > 0.0f ? scale : 1.0f;
}

WebUIConnection::Bindings WebUIPluginEditor::getWindowFunctions()
{
    return {
        { "juce_getWindowSize", [this] (const Value&)
          {
              const auto scale = getTextScale();
              return Value { { "width", toPageSize (getWidth(), scale) }, { "height", toPageSize (getHeight(), scale) } };
          } },

        { "juce_setWindowSize", [this] (const Value& args)
          {
              // Both are required; a value of another kind counts as the framework's default size.
              const auto width = getArgument<double> (args, 0, 500.0);
              const auto height = getArgument<double> (args, 1, 400.0);
              const auto scale = getTextScale();

              // Within the limits dragging keeps to: a size beyond them would be stored and
              // shrunk again at the next opening.
              setBoundsConstrained (getBounds().withSize (toPixels (width, scale), toPixels (height, scale)));
              return Value();
          } },
    };
}

void WebUIPluginEditor::fileOpenerRequested (const juce::String& patterns)
{
    fileChooser = std::make_unique<juce::FileChooser> ("please choose a file", juce::File(), patterns, true, false, nullptr);

    const auto chooserFlags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                       | juce::FileBrowserComponent::canSelectMultipleItems;

    fileChooser->launchAsync (chooserFlags, [this] (const juce::FileChooser& chooser)
    {
        const auto results = chooser.getResults();

        if (results.isEmpty())
            return;

        auto paths = Value::array();

        for (const auto& file : results)
            paths.push_back (file.getFullPathName().toStdString());

        connection.eventCallback ("window.ui.juceFileOpened", { std::move (paths) });
    });
}

} // namespace velmora
