import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installKeyForwarding } from "../src/lib/keys";
import { setNativeHost } from "../src/lib/native";

function keyEvent (type: string, key: string): Event
{
    return Object.assign (new Event (type), { key, repeat: false });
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
});
