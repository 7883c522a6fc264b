#pragma once

#include "webui/UIConnection.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test
{
/** A page connection without a page: keeps the bound functions so a test can call them as the
    page would, and records the events sent (from any thread). */
class FakeConnection : public UIConnection
{
public:
    struct Event
    {
        std::string name;
        std::vector<Value> args;
    };

    void bind (const std::string& name, NativeFunction fn) override
    {
        functions[name] = std::move (fn);
        boundNames.push_back (name);
    }

    void eventCallback (const std::string& eventName, const std::vector<Value>& args) override
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        events.push_back ({ eventName, args });
    }

    /** Calls a bound function with these arguments, as the page would. Throws what it throws. */
    Value call (const std::string& name, Value args = Value::array())
    {
        const auto fn = functions.find (name);

        if (fn == functions.end())
            throw std::logic_error ("nothing bound as " + name);

        return fn->second (args);
    }

    bool isBound (const std::string& name) const        { return functions.count (name) > 0; }

    /** The events sent so far with this name, oldest first. */
    std::vector<Event> getEvents (const std::string& name) const
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        std::vector<Event> found;

        for (const auto& event : events)
            if (event.name == name)
                found.push_back (event);

        return found;
    }

    std::vector<Event> getAllEvents() const
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        return events;
    }

    void clearEvents()
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        events.clear();
    }

    std::vector<std::string> boundNames;

private:
    std::map<std::string, NativeFunction> functions;
    mutable std::mutex eventLock;
    std::vector<Event> events;
};

} // namespace velmora::test
