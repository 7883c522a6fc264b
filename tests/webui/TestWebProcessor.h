#pragma once

#include "framework/ParameterLoader.h"
#include "webui/FakeView.h"
#include "webui/OnePage.h"
#include "webui/WebProcessor.h"

#include <memory>
#include <vector>

namespace velmora::test
{
//==============================================================================
/** A web processor with two parameters whose window sizes, resize mode and text scale factor
    a test chooses. Its views come from the factory it is given. */
class TestWebProcessor : public WebProcessor
{
public:
    static constexpr const char* parameterText = R"(
bypass: {name: bypass, type: toggle}
gain: {name: gain, range: {min: 0, max: 1}, default: 0.5}
)";

    struct Window
    {
        WindowSize defaultSize { 400, 300 };
        WindowSize minimumSize { 200, 200 };
        WindowSize maximumSize { 1500, 1500 };
        int resizeMode = 2;
        float textScale = 1.0f;
    };

    explicit TestWebProcessor (WebUIConnection::ViewFactory factory, AssetServer* assets = nullptr)
        : WebProcessor (assets, parameterText, loader, getDefaultProperties(), std::move (factory))
    {
    }

    WindowSize getDefaultWindowSize() const override   { return window.defaultSize; }
    WindowSize getMinWindowSize() const override       { return window.minimumSize; }
    WindowSize getMaxWindowSize() const override       { return window.maximumSize; }
    int getResizeMode() const override                 { return window.resizeMode; }
    float getTextScaleFactor() const override          { return window.textScale; }

    Window window;

private:
    static inline ParameterLoader loader;
};

//==============================================================================
/** Makes fake views and keeps them, so a test can play the page's side. */
struct FakeViews
{
    std::vector<std::shared_ptr<FakeView>> made;

    WebUIConnection::ViewFactory makeFactory()
    {
        return [this] (WebView::Options) -> std::shared_ptr<ScriptTarget>
        {
            made.push_back (std::make_shared<FakeView>());
            return made.back();
        };
    }
};

/** The event calls among a view's scripts, unwrapped from "window.ui.evaluate(...)", in order. */
inline std::vector<std::string> getEventCalls (const FakeView& view)
{
    constexpr std::string_view prefix ("window.ui.evaluate(");
    std::vector<std::string> calls;

    for (const auto& script : view.scripts)
        if (script.rfind (prefix, 0) == 0 && script.size() > prefix.size() + 2)
            calls.push_back (parseJSON (std::string_view (script).substr (prefix.size(), script.size() - prefix.size() - 2))
                                 .get<std::string>());

    return calls;
}

} // namespace velmora::test
