#pragma once

#include "webui/UIConnection.h"

#include <juce_core/juce_core.h>

namespace velmora
{
//==============================================================================
/**
    A group of native functions that a processor offers its page. The processor registers it
    once, during its construction: init() runs first, then addBindings(); after that the
    processor calls processCallback() after every audio block until it is destroyed.
    The attachment must outlive neither the processor nor its connection.
*/
class UIAttachment
{
public:
    /** The connection is not owned; it outlives the attachment. */
    explicit UIAttachment (UIConnection* connection);
    virtual ~UIAttachment();

    /** Binds the attachment's native functions through the connection. Called once, after init(). */
    virtual void addBindings() = 0;

    /** Called once, just before addBindings(): listeners are registered here. */
    virtual void init();

    /** Called after every audio block, on the audio thread. RT. */
    virtual void processCallback();

protected:
    UIConnection* connection;

private:
    JUCE_DECLARE_NON_COPYABLE (UIAttachment)
};

} // namespace velmora
