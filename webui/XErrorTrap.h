#pragma once

namespace velmora
{
//==============================================================================
/**
    While any instance exists, X errors on this plug-in's own connection to the X server (the one
    JUCE opened) are written to the error log and go no further.

    Xlib has one error handler per process, and a host's handler may end the host on any error
    (GDK's does). Closing an editor can leave JUCE asking about a window that the host has already
    destroyed, which is harmless to us but fatal through such a handler. Errors on every other
    connection, the host's own included, still go to the handler that was there before.

    Editors hold one each. Message thread only (UI).
*/
class ScopedXErrorTrap
{
public:
    /** Installs the trap when this is the first instance. UI. */
    ScopedXErrorTrap();

    /** With the last instance, collects the errors of requests already made, then hands the
        process's errors back to the handler that was there before. UI. */
    ~ScopedXErrorTrap();

    /** How many errors the trap has kept from the host so far. Any thread. */
    static int getTrappedErrorCount() noexcept;

    ScopedXErrorTrap (const ScopedXErrorTrap&) = delete;
    ScopedXErrorTrap& operator= (const ScopedXErrorTrap&) = delete;
};

} // namespace velmora
