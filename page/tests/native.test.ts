import { afterEach, describe, expect, it } from "vitest";
import { call, callIfPresent, NativeError, setNativeHost } from "../src/lib/native";

function hostAnswering (answer: unknown)
{
    const calls: unknown[][] = [];
    return { calls, host: { fn: (...args: unknown[]) => { calls.push (args); return Promise.resolve (answer); } } };
}

afterEach (() => setNativeHost (globalThis));

describe ("call", () =>
{
    it.each ([
        [ "data of an ok answer",        { status: "ok", data: { width: 800 } },   { width: 800 } ],
        [ "null data",                   { status: "ok", data: null },             null ],
        [ "no data member",              { status: "ok" },                         null ],
        [ "a falsy answer: null",        null,                                     null ],
        [ "a falsy answer: undefined",   undefined,                                null ],
        [ "a falsy answer: false",       false,                                    null ],
        [ "a falsy answer: 0",           0,                                        null ],
        [ "data that is itself falsy",   { status: "ok", data: 0 },                0 ],
    ]) ("resolves with %s", async (_what, answer, expected) =>
    {
        const { host } = hostAnswering (answer);
        setNativeHost (host);
        await expect (call ("fn")).resolves.toEqual (expected);
    });

    it ("passes the arguments in order", async () =>
    {
        const { host, calls } = hostAnswering ({ status: "ok", data: 1 });
        setNativeHost (host);
        await call ("fn", "tone", 0.5, [ 1, 2 ]);
        expect (calls).toEqual ([ [ "tone", 0.5, [ 1, 2 ] ] ]);
    });

    it ("rejects with the error text of an error answer", async () =>
    {
        setNativeHost (hostAnswering ({ status: "error", error: "Index out of range" }).host);
        const failure = call ("fn").catch (e => e);
        await expect (failure).resolves.toBeInstanceOf (NativeError);
        await expect (failure).resolves.toMatchObject ({ message: "Index out of range", missing: false });
    });

    it ("rejects naming a function the native side does not have", async () =>
    {
        setNativeHost ({ notAFunction: 3 });

        for (const name of [ "sampler_savePreset", "notAFunction" ])
            await expect (call (name)).rejects.toMatchObject ({ message: "function " + name + " not found", missing: true });
    });

    it ("rejects when the native side rejects (a raw binding that failed)", async () =>
    {
        setNativeHost ({ fn: () => Promise.reject (undefined) });
        await expect (call ("fn")).rejects.toBeUndefined();
    });
});

describe ("callIfPresent", () =>
{
    it ("answers the fallback for a missing function or a null answer", async () =>
    {
        setNativeHost ({ empty: () => Promise.resolve ({ status: "ok", data: null }) });
        await expect (callIfPresent ([ 0, 0 ], "sampler_getOutputEnvelope")).resolves.toEqual ([ 0, 0 ]);
        await expect (callIfPresent (false, "empty")).resolves.toBe (false);
    });

    it ("still rejects with errors the function reports", async () =>
    {
        setNativeHost ({ fn: () => Promise.resolve ({ status: "error", error: "bad curve" }) });
        await expect (callIfPresent (null, "fn")).rejects.toMatchObject ({ message: "bad curve" });
    });
});
