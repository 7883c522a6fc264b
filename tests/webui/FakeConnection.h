#pragma once

#include "webui/UIConnection.h"

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test
{
//==============================================================================
/** A connection without a page: keeps what is bound so a test can call it, and records every
    event with the thread that sent it. */
class FakeConnection : public UIConnection
{
public:
    struct Event
    {
        std::string name;
        std::vector<Value> args;
        juce::Thread::ThreadID thread = nullptr;
    };

    void bind (const std::string& name, NativeFunction fn) override
    {
        names.push_back (name);
        functions[name] = std::move (fn);
    }

    void eventCallback (const std::string& eventName, const std::vector<Value>& args) override
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        events.push_back ({ eventName, args, juce::Thread::getCurrentThreadId() });
    }

    /** Calls a bound function with these arguments, as the page would. */
    Value call (const std::string& name, const Value& args = Value::array())
    {
        return functions.at (name) (args);
    }

    /** The text of the standard exception the call throws; empty when it throws none. */
    std::string errorOf (const std::string& name, const Value& args)
    {
        try
        {
            call (name, args);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }

        return {};
    }

    /** The events of this name sent so far; the record is then emptied. */
    std::vector<Event> takeEvents (const std::string& name)
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        std::vector<Event> taken, kept;

        for (auto& event : events)
            (event.name == name ? taken : kept).push_back (std::move (event));

        events = std::move (kept);
        return taken;
    }

    std::vector<std::string> names;
    std::map<std::string, NativeFunction> functions;

private:
    std::mutex eventLock;
    std::vector<Event> events;
};

} // namespace velmora::test
