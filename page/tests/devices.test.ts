import { describe, expect, it } from "vitest";
import { get } from "svelte/store";
import { deviceState, isOutputOpen, loadDevices, needsOutputNotice } from "../src/lib/stores/settings";
import { installFakeHost } from "./fakeHost";

/** The device functions as the standalone program or a plug-in answers them. */
const host = (types: string[] | string, type: string, outputDeviceName: string, sampleRates: number[]) => installFakeHost ({
    juce_getAudioDeviceTypes: () => types,
    juce_getAudioDeviceType: () => type,
    juce_getAudioDeviceSetup: () => ({ outputDeviceName, inputDeviceName: "", bufferSize: 512, sampleRate: 48000 }),
    juce_getAvailableOutputDevices: () => [ "default", "hw:0" ],
    juce_getAvailableSampleRates: () => sampleRates,
    juce_getAvailableBufferSizes: () => sampleRates.length > 0 ? [ 256, 512 ] : [],
    juce_getAvailableMidiInputDevices: () => [],
});

describe ("the audio output", () =>
{
    it.each ([
        [ "the standalone with a device open",          [ "ALSA" ],                  "ALSA", "default", [ 48000 ], true,  false ],
        [ "the standalone with no device open",         [ "ALSA" ],                  "",     "",        [],        false, true ],
        [ "the standalone with a setup it could not open", [ "ALSA" ],               "",     "hw:3",    [],        false, true ],
        [ "the standalone with an input but no output", [ "ALSA" ],                  "ALSA", "",        [ 48000 ], false, true ],
        [ "a plug-in, whose host owns the output",      "no standalone instance",    "",     "",        [],        false, false ],
    ]) ("%s", async (_what, types, type, output, rates, open, notice) =>
    {
        host (types, type, output, rates);
        await loadDevices();
        const view = get (deviceState);

        if (view.standalone)
            expect (isOutputOpen (view)).toBe (open);

        expect (needsOutputNotice (view)).toBe (notice);
    });
});
