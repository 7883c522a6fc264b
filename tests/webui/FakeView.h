#pragma once

#include "webui/ScriptTarget.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test
{
//==============================================================================
// Records what the connection asks of a view, and plays the page's side of a call the way the
// real view does: no answer for an unknown name or an id of 0 or none, the resolve script for an
// answer and the reject script for a standard exception.
class FakeView : public ScriptTarget
{
public:
    explicit FakeView (bool isLive = true) : live (isLive) {}

    bool hasLiveEngine() const noexcept override   { return live; }

    bool bind (const std::string& name, NativeFunction fn) override
    {
        if (! live)
            return false;

        bindings[name] = std::move (fn);
        return true;
    }

    bool unbind (const std::string& name) override
    {
        bindings.erase (name);
        return live;
    }

    bool evaluateJavascript (const std::string& script, ScriptCompletion) override
    {
        if (! live)
            return false;

        scripts.push_back (script);
        return true;
    }

    bool navigate (const std::string& url) override    { navigations.push_back (url); return live; }
    bool setHTML (const std::string& html) override    { pages.push_back (html); return live; }

    /** Posts a call message; returns the answer script, if any. */
    std::optional<std::string> post (const Value& message)
    {
        const auto found = bindings.find (getMember (message, "fn", ""));
        const auto id = getMember<std::int64_t> (message, "id", 0);

        if (found == bindings.end() || id == 0)
            return std::nullopt;

        const auto slot = "window._fnBindings[" + std::to_string (id) + "]";
        std::string answer;

        try
        {
            answer = slot + ".resolve(" + toJSON (found->second (message["params"])) + "); delete " + slot + ";";
        }
        catch (const std::exception&)
        {
            answer = slot + ".reject(); delete " + slot + ";";
        }

        scripts.push_back (answer);
        return answer;
    }

    /** Calls a bound function as the page would, and gives its answer. */
    Value call (const std::string& name, Value params = Value::array())
    {
        return bindings.at (name) (params);
    }

    bool live;
    std::map<std::string, NativeFunction> bindings;
    std::vector<std::string> scripts, navigations, pages;
};

} // namespace velmora::test
