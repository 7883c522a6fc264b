#pragma once

#include <juce_core/juce_core.h>

namespace velmora::test
{
/** Makes the web views created while it lives start another helper program (a fake, or one
    that cannot run) instead of the built one. Message thread only. */
class ScopedHelperProgram
{
public:
    explicit ScopedHelperProgram (const juce::File& program);
    ~ScopedHelperProgram();

private:
    juce::File previous;

    JUCE_DECLARE_NON_COPYABLE (ScopedHelperProgram)
};

} // namespace velmora::test
