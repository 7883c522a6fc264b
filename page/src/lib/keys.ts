// Key presses in the page would never reach the host's window (its shortcuts, the space bar):
// the page passes each one on unless it handled it itself, a text field has the focus, or it is
// the Space or Enter that a focused control acts on.

import { hasNativeFunction, util, reportFailure } from "./native";

function isTextField (target: EventTarget | null): boolean
{
    const element = target as HTMLElement | null;

    if (element === null || typeof element.tagName !== "string")
        return false;

    const tag = element.tagName.toLowerCase();
    return tag === "textarea" || tag === "select" || element.isContentEditable
        || (tag === "input" && ! [ "checkbox", "radio", "range", "button" ].includes ((element as HTMLInputElement).type));
}

/** Space and Enter on a focused button, checkbox, radio, select or summary are the control's
    own: the browser activates it, and passing them on too would also act in the host (in a DAW,
    space starts playback). */
function isControlKey (event: KeyboardEvent): boolean
{
    if (event.key !== " " && event.key !== "Enter")
        return false;

    const element = event.target as HTMLElement | null;

    if (element === null || typeof element.tagName !== "string")
        return false;

    const tag = element.tagName.toLowerCase();
    return tag === "button" || tag === "select" || tag === "summary"
        || (tag === "input" && [ "checkbox", "radio", "button" ].includes ((element as HTMLInputElement).type));
}

function isForwarded (event: KeyboardEvent): boolean
{
    return ! event.defaultPrevented && ! isTextField (event.target) && ! isControlKey (event);
}

export function installKeyForwarding (target: Document)
{
    if (! hasNativeFunction ("juce_onKeyDown"))
        return;

    // The press reaches the host 10 ms after a release sent first; a key let go within those
    // 10 ms must not have it arrive after its release, which would leave the key down there.
    const pendingDowns = new Map<string, ReturnType<typeof setTimeout>> ();

    target.addEventListener ("keydown", (event: KeyboardEvent) =>
    {
        if (event.repeat || ! isForwarded (event))
            return;

        const key = event.key;
        util.keyUp (key).catch (reportFailure);
        clearTimeout (pendingDowns.get (key));
        pendingDowns.set (key, setTimeout (() =>
        {
            pendingDowns.delete (key);
            util.keyDown (key).catch (reportFailure);
        }, 10));
    });

    target.addEventListener ("keyup", (event: KeyboardEvent) =>
    {
        if (! isForwarded (event))
            return;

        clearTimeout (pendingDowns.get (event.key));
        pendingDowns.delete (event.key);
        util.keyUp (event.key).catch (reportFailure);
    });
}

/** Attached to text fields: the native side is told while one has the focus. (Their keys are
    never passed on: the forwarding above skips text fields. They are not stopped here either,
    since the page's own handlers listen further up.) */
export function textField (node: HTMLElement)
{
    const focus = () => util.enableKeyEvents (true).catch (reportFailure);
    const blur = () => util.enableKeyEvents (false).catch (reportFailure);

    node.addEventListener ("focus", focus);
    node.addEventListener ("blur", blur);

    return () =>
    {
        node.removeEventListener ("focus", focus);
        node.removeEventListener ("blur", blur);
    };
}
