// JUCE gives its X declarations only when asked before any JUCE header is read, so this file
// stands alone.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "webui/XServer.h"

namespace velmora::test
{
void* getJuceDisplay()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

} // namespace velmora::test
