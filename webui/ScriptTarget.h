#pragma once

#include "framework/DynamicValue.h"

#include <functional>
#include <string>

namespace velmora
{
//==============================================================================
/**
    What the page connection needs of a web view: binding native functions and running scripts.
    velmora::WebView implements it; tests use a fake that records what it is given.
    Everything here runs on the message thread (UI).
*/
class ScriptTarget
{
public:
    /** A native function: takes the array of the page's arguments, returns the answer. */
    using NativeFunction = std::function<Value (const Value& args)>;

    /** Gets a script's result, or an error text and a null result. */
    using ScriptCompletion = std::function<void (const std::string& error, const Value& result)>;

    virtual ~ScriptTarget() = default;

    /** True while the view can show pages, bind and evaluate; otherwise everything does nothing. UI. */
    virtual bool hasLiveEngine() const noexcept = 0;

    /** Makes a global script function of this name call fn, replacing an earlier one. UI. */
    virtual bool bind (const std::string& name, NativeFunction fn) = 0;

    /** Removes a function bound under this name. UI. */
    virtual bool unbind (const std::string& name) = 0;

    /** Runs a script in the current page. UI. */
    virtual bool evaluateJavascript (const std::string& script, ScriptCompletion onDone = {}) = 0;

    /** Opens an address. UI. */
    virtual bool navigate (const std::string& url) = 0;

    /** Shows this HTML text as the page. UI. */
    virtual bool setHTML (const std::string& html) = 0;
};

} // namespace velmora
