#pragma once

#include "framework/DynamicValue.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora
{
//==============================================================================
/**
    A processor's line to its web page: native functions the page can call, and events the page
    receives. Attachments bind and send through it without knowing how the page is shown.
*/
class UIConnection
{
public:
    /** A native function: takes the array of the page's arguments and returns the answer (a null
        value when it answers nothing). Failures are reported by standard exceptions. */
    using NativeFunction = std::function<Value (const Value& args)>;

    virtual ~UIConnection() = default;

    /** Makes a global script function of this name, in every present and future page, call fn on
        the message thread. Called at construction time or on the message thread. */
    virtual void bind (const std::string& name, NativeFunction fn) = 0;

    /** Calls the script function eventName (the full name, e.g. "window.ui.onDevicesChanged") with
        these arguments in every page; events of one thread arrive in the order sent. Any thread. */
    virtual void eventCallback (const std::string& eventName, const std::vector<Value>& args) = 0;
};

} // namespace velmora
