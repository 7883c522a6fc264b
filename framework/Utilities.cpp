#include "framework/Utilities.h"

namespace
{
// Owns itself: deletes itself after its one call.
class DelayedLambdaHelper : private juce::Timer
{
public:
    DelayedLambdaHelper (std::function<void()> functionToCall, int milliseconds)
        : function (std::move (functionToCall))
    {
        startTimer (milliseconds);
    }

private:
    void timerCallback() override
    {
        // Stopped first, so a function that runs a modal loop cannot be called twice.
        stopTimer();

        if (function != nullptr)
            function();

        delete this;
    }

    std::function<void()> function;

    JUCE_DECLARE_NON_COPYABLE (DelayedLambdaHelper)
};
} // namespace

void callDelayed (std::function<void()> function, int milliseconds)
{
    new DelayedLambdaHelper (std::move (function), milliseconds);
}

juce::uint32 versionStringToInt (const juce::String& version)
{
    juce::StringArray parts;
    parts.addTokens (version, ".", {});
    parts.trim();
    parts.removeEmptyStrings();

    juce::uint32 result = 0;

    for (const auto& part : parts)
        result = result * 256u + static_cast<juce::uint32> (part.getIntValue());

    return result;
}
