import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installKeyForwarding } from "../src/lib/keys";
import { setNativeHost } from "../src/lib/native";

function keyEvent (type: string, key: string, target?: object): Event
{
    const event = Object.assign (new Event (type), { key, repeat: false });

    if (target !== undefined)
        Object.defineProperty (event, "target", { value: { isContentEditable: false, ...target } });

    return event;
}

describe ("key forwarding", () =>
{
    let calls: string[];
    let page: EventTarget;

    beforeEach (() =>
    {
        vi.useFakeTimers();
        calls = [];
        const record = (name: string) => (key: string) => { calls.push (`${name} ${key}`); return Promise.resolve (null); };
        setNativeHost ({ juce_onKeyDown: record ("down"), juce_onKeyUp: record ("up") });
        page = new EventTarget();
        installKeyForwarding (page as unknown as Document);
    });

    afterEach (() =>
    {
        vi.useRealTimers();
        setNativeHost (globalThis);
    });

    // [what, ms between press and release, the calls the host gets]
    it.each ([
        [ "a held key",              50, [ "up  ", "down  ", "up  " ] ],
        [ "a tap faster than 10 ms",  5, [ "up  ", "up  " ] ],
    ]) ("never leaves %s down in the host", async (_what, heldMs, expected) =>
    {
        page.dispatchEvent (keyEvent ("keydown", " "));
        await vi.advanceTimersByTimeAsync (heldMs);
        page.dispatchEvent (keyEvent ("keyup", " "));
        await vi.advanceTimersByTimeAsync (50);
        expect (calls).toEqual (expected);
    });

    // [what has the focus, key, passed on, the focused element]: the browser activates a focused
    // control on Space and Enter, so the host must not act on them too; other keys still reach it.
    it.each ([
        [ "a button",    " ",     false, { tagName: "BUTTON", type: "submit" } ],
        [ "a button",    "Enter", false, { tagName: "BUTTON", type: "button" } ],
        [ "a checkbox",  " ",     false, { tagName: "INPUT", type: "checkbox" } ],
        [ "a radio",     "Enter", false, { tagName: "INPUT", type: "radio" } ],
        [ "a summary",   " ",     false, { tagName: "SUMMARY" } ],
        [ "a button",    "a",     true,  { tagName: "BUTTON", type: "button" } ],
        [ "a slider",    " ",     true,  { tagName: "INPUT", type: "range" } ],
        [ "the page",    " ",     true,  { tagName: "DIV" } ],
    ]) ("with %s focused, %j is passed on: %s", async (_what, key, forwarded, target) =>
    {
        page.dispatchEvent (keyEvent ("keydown", key, target));
        await vi.advanceTimersByTimeAsync (50);
        page.dispatchEvent (keyEvent ("keyup", key, target));
        await vi.advanceTimersByTimeAsync (50);
        expect (calls).toEqual (forwarded ? [ `up ${key}`, `down ${key}`, `up ${key}` ] : []);
    });
});
