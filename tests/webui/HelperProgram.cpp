#include "webui/HelperProgram.h"

#include <utility>

namespace
{
juce::File& getChosenProgram()
{
    static juce::File program;
    return program;
}
} // namespace

// The test programs' definition of the web view's hook: the built helper unless a test chose
// another program.
namespace velmora::webview
{
juce::File getHelperForTests()
{
    const auto& chosen = getChosenProgram();
    return chosen != juce::File() ? chosen : juce::File (CORVANTIDE_WEBVIEW_HELPER);
}
} // namespace velmora::webview

namespace velmora::test
{
ScopedHelperProgram::ScopedHelperProgram (const juce::File& program)
    : previous (std::exchange (getChosenProgram(), program))
{
}

ScopedHelperProgram::~ScopedHelperProgram()
{
    getChosenProgram() = previous;
}

} // namespace velmora::test
