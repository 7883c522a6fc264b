import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";
import { installEventHandlers, type UIObject } from "../src/lib/events";
import { parameterList, resetParameters, loadParameters } from "../src/lib/stores/parameters";
import { keyboard } from "../src/lib/stores/keyboard";
import { installFakeHost, param } from "./fakeHost";

// The native side evaluates "window.ui.evaluate (<quoted call>);": the same here.
function deliver (ui: UIObject, eventName: string, ...args: unknown[])
{
    ui.evaluate ("window.ui." + eventName + "(" + args.map (a => JSON.stringify (a)).join (",") + ");");
}

describe ("events", () =>
{
    let ui: UIObject;

    beforeEach (() =>
    {
        vi.useFakeTimers();
        ui = { evaluate: () => {} };
        (globalThis as any).window = { ui };
        installEventHandlers (ui, () => {});
        resetParameters();
    });

    afterEach (() =>
    {
        vi.useRealTimers();
        delete (globalThis as any).window;
    });

    it ("keeps parameter changes that come before the list and applies them when it arrives", async () =>
    {
        installFakeHost ({
            juce_getPluginParameters: () => [ param ("tone", 0.5), param ("outputGain", 0.8) ],
            juce_getDisplayValue: () => ({ value: "x", suffix: "" }),
        });

        deliver (ui, "updateParameterState", "tone", 0.25);
        deliver (ui, "onParameterConfigChanged", param ("outputGain", 0.1, { locked: true }));
        expect (get (parameterList)).toEqual ([]);

        await loadParameters();
        const list = get (parameterList);
        expect (list.find (p => p.uid === "tone")?.value01).toBe (0.25);
        expect (list.find (p => p.uid === "outputGain")).toMatchObject ({ value01: 0.1, locked: true });

        // Later changes apply at once.
        deliver (ui, "updateParameterState", "outputGain", 0.6);
        expect (get (parameterList).find (p => p.uid === "outputGain")?.value01).toBe (0.6);
    });

    it ("turns key events into the keyboard picture, the full picture replacing the keys", () =>
    {
        const state = (pressedState: number, velocity: number) => ({ pressedState, initialVelocity: velocity, preSamplerVelocity: velocity, velocity });

        deliver (ui, "noteOn", 60, state (2, 0.5));
        deliver (ui, "noteOn", 127, state (2, 1));
        deliver (ui, "noteOn", 300, state (2, 1));        // not a key: ignored
        expect (Array.from (get (keyboard).pressed.slice (59, 62))).toEqual ([ 0, 2, 0 ]);
        expect (get (keyboard).pressed[127]).toBe (2);

        deliver (ui, "notesChanged", [ { note: 64, state: state (1, 0.7) } ]);
        const picture = get (keyboard);
        expect (picture.pressed[60]).toBe (0);
        expect (picture.pressed[64]).toBe (1);
        expect (picture.velocity[64]).toBeCloseTo (0.7);

        deliver (ui, "noteOff", 64, state (1, 0.7));
        expect (get (keyboard).pressed[64]).toBe (0);
    });

    it ("goes on with later scripts after one that fails", () =>
    {
        const warn = vi.spyOn (console, "warn").mockImplementation (() => {});
        ui.evaluate ("window.ui.noSuchEvent(1);");
        ui.evaluate ("this is not a script");
        deliver (ui, "notesChanged", "not an array");
        deliver (ui, "noteOn", 61, { pressedState: 2, initialVelocity: 1, preSamplerVelocity: 1, velocity: 1 });

        expect (get (keyboard).pressed[61]).toBe (2);
        expect (warn).toHaveBeenCalled();
        warn.mockRestore();
    });

    it ("takes every event the instrument sends without complaint", () =>
    {
        const warn = vi.spyOn (console, "warn").mockImplementation (() => {});
        const names = [ "processorValueUpdated", "configValueUpdated", "onSignal", "modMatrixUpdated", "onRecentVoiceUpdated",
                        "onMonolithConversionProgress", "juceFileOpened", "onMappingPathUpdated", "availableMappingsUpdated" ];

        for (const name of names)
        {
            expect (typeof ui[name]).toBe ("function");
            deliver (ui, name, [], null);
        }

        expect (warn).not.toHaveBeenCalled();
        warn.mockRestore();
    });
});
