#pragma once

#include "webui/UIConnection.h"

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test
{
//==============================================================================
/** A page connection without a page: keeps what is bound so a test can call it as the page
    would, and records every event (from any thread) with the thread that sent it. */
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

    /** Calls a bound function with these arguments, as the page would. Throws what it throws. */
    Value call (const std::string& name, const Value& args = Value::array())
    {
        const auto fn = functions.find (name);

        if (fn == functions.end())
            throw std::logic_error ("nothing bound as " + name);

        return fn->second (args);
    }

    /** As the page calls: the braced values are the argument array, also for a single value. */
    Value call (const std::string& name, std::initializer_list<Value> args)
    {
        return call (name, Value (std::vector<Value> (args)));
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

    /** The events of this name sent so far; the record is then emptied of them. */
    std::vector<Event> takeEvents (const std::string& name)
    {
        const std::lock_guard<std::mutex> lock (eventLock);
        std::vector<Event> taken, kept;

        for (auto& event : events)
            (event.name == name ? taken : kept).push_back (std::move (event));

        events = std::move (kept);
        return taken;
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

    /** The names bound, in order, and the functions by name. */
    std::vector<std::string> names;
    std::map<std::string, NativeFunction> functions;

private:
    mutable std::mutex eventLock;
    std::vector<Event> events;
};

} // namespace velmora::test
