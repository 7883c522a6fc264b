import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { get } from "svelte/store";
import { loadParameters, beginEdit, editValue, endEdit, resetParameters, parameterList, setFromText, setValue, commitTypedText, displayText } from "../src/lib/stores/parameters";
import { downloadList, downloadProgressUpdated, makeTarget, setDownloadClock, setDownloads, DownloadStatus } from "../src/lib/stores/downloads";
import { pasteShareCode, copyShareCode } from "../src/lib/stores/presets";
import { activeMapping, applyMappingEdit, dataLoaded, loadingProgress, mappingUpdated, refreshActiveMapping } from "../src/lib/stores/library";
import { isLoading, loadLabel } from "../src/lib/loadStatus";
import { changeSetting, chooseFiles, filesOpened, loadSamplerSettings, samplerSettings } from "../src/lib/stores/settings";
import type { Mapping } from "../src/lib/native";
import { installFakeHost, param } from "./fakeHost";

beforeEach (() => vi.useFakeTimers());
afterEach (() => vi.useRealTimers());

describe ("parameter edits", () =>
{
    beforeEach (() => resetParameters());

    /** One parameter, "tone", whose edits are gestures. */
    const gestureHost = () => installFakeHost ({
        juce_getPluginParameters: () => [ param ("tone", 0.5) ],
        juce_getDisplayValue: () => ({ value: "0", suffix: "" }),
        juce_startPluginParameterGesture: () => null,
        juce_updatePluginParameter: (_uid: string, v: number) => v,
        juce_endPluginParameterGesture: () => null,
    });

    it ("send the newest value once per frame inside the gesture, the last one before it ends", async () =>
    {
        const calls = gestureHost();

        await loadParameters();
        beginEdit ("tone");

        for (let i = 1; i <= 20; ++i)
            editValue ("tone", 0.5 + i * 0.01);

        expect (get (parameterList)[0].value01).toBeCloseTo (0.7);   // the dial follows at once
        await vi.advanceTimersByTimeAsync (20);
        editValue ("tone", 1.5);                                      // beyond the range
        endEdit ("tone");
        await vi.advanceTimersByTimeAsync (20);

        const sent = calls.filter (c => c.name !== "juce_getDisplayValue" && c.name !== "juce_getPluginParameters");
        const updates = sent.filter (c => c.name === "juce_updatePluginParameter").map (c => c.args[1] as number);
        expect (sent[0].name).toBe ("juce_startPluginParameterGesture");
        expect (updates.length).toBeLessThanOrEqual (3);
        expect (updates[0]).toBeCloseTo (0.7);
        expect (updates).toContain (1);
        expect (sent.findIndex (c => c.name === "juce_endPluginParameterGesture")).toBeGreaterThan (sent.findIndex (c => c.args[1] === 1));
    });

    // The value still waiting for its frame when the gesture ends must not follow the end.
    it.each ([
        [ "a drag",             () => { beginEdit ("tone"); editValue ("tone", 0.6); endEdit ("tone"); } ],
        [ "a one-off setValue", () => setValue ("tone", 0.25) ],
    ]) ("send nothing after %s has ended", async (_what, act) =>
    {
        const calls = gestureHost();

        await loadParameters();
        calls.length = 0;
        act();
        await vi.advanceTimersByTimeAsync (50);

        const sent = calls.map (c => c.name).filter (name => name !== "juce_getDisplayValue");
        expect (sent).toEqual ([ "juce_startPluginParameterGesture", "juce_updatePluginParameter", "juce_endPluginParameterGesture" ]);
    });

    it ("take typed text through the native parser and show the parsed value", async () =>
    {
        const calls = installFakeHost ({
            juce_getPluginParameters: () => [ param ("outputGain", 0.8) ],
            juce_getDisplayValue: () => ({ value: "-6.00", suffix: "db" }),
            juce_setDisplayValue: () => null,
            juce_textToValue01: () => 0.75,
        });

        await loadParameters();
        await setFromText ("outputGain", "-6");
        expect (calls.find (c => c.name === "juce_setDisplayValue")?.args).toEqual ([ "outputGain", "-6" ]);
        expect (get (parameterList)[0].value01).toBe (0.75);
    });

    // A knob's field opens with the value as shown, "180ms"; a bare "180" would read as seconds.
    it.each ([
        [ "left as it was",       (shown: string) => shown,       null ],
        [ "left with blanks",     (shown: string) => ` ${shown} `, null ],
        [ "emptied",              () => "",                       null ],
        [ "typed over",           () => "250 ms",                 "250 ms" ],
        [ "typed without a unit", () => " 2",                     "2" ],
    ]) ("send typed text only when it changed: %s", async (_what, type, sent) =>
    {
        const calls = installFakeHost ({
            juce_getPluginParameters: () => [ param ("release", 0.3) ],
            juce_getDisplayValue: () => ({ value: "180", suffix: "ms" }),
            juce_setDisplayValue: () => null,
            juce_textToValue01: () => 0.4,
        });

        await loadParameters();
        await vi.advanceTimersByTimeAsync (20);
        const shown = displayText (get (parameterList)[0].display);
        expect (shown).toBe ("180ms");

        await commitTypedText ("release", shown, type (shown));
        await vi.advanceTimersByTimeAsync (20);       // the display refresh a sent text asks for
        const set = calls.filter (c => c.name === "juce_setDisplayValue").map (c => c.args);
        expect (set).toEqual (sent === null ? [] : [ [ "release", sent ] ]);
    });
});

describe ("downloads", () =>
{
    it.each ([
        [ "https://example.org/packs/Grand%20Piano.zip", "/home/u/samples", "/home/u/samples/Grand Piano.zip" ],
        [ "https://example.org/a.zip?token=1",           "/home/u/samples/", "/home/u/samples/a.zip" ],
        [ "https://example.org/x/..%2F..%2Fevil.zip",    "/s",              "/s/evil.zip" ],   // no climbing out
        [ "https://example.org/b.zip",                   "C:\\Samples",     "C:\\Samples\\b.zip" ],
    ]) ("put %s into the mappings folder", (url, folder, target) =>
    {
        expect (makeTarget (url, folder)).toBe (target);
    });

    it.each ([
        [ "http://example.org/a.zip",  "only https" ],
        [ "ftp://example.org/a.zip",   "only https" ],
        [ "not an address",            "not a web address" ],
        [ "https://example.org/",      "names no file" ],
    ]) ("refuse %s", (url, reason) =>
    {
        expect (() => makeTarget (url, "/s")).toThrow (reason);
    });

    it ("show the speed of the last seconds while downloading, and none otherwise", () =>
    {
        let now = 0;
        setDownloadClock (() => now);
        const report = (bytes: number, status: number = DownloadStatus.Downloading) =>
            downloadProgressUpdated ({ id: 0, name: "grand", url: "", targetFile: "", status, bytesDownloaded: bytes, totalBytes: 1e6, progress: bytes / 1e6 });

        setDownloads ([]);
        report (0);
        now = 1000; report (100000);
        now = 2000; report (300000);
        expect (get (downloadList)[0].speed).toBe (150000);

        now = 6000; report (400000);                 // older reports have left the window
        now = 7000; report (500000);
        expect (get (downloadList)[0].speed).toBe (100000);

        report (500000, DownloadStatus.Paused);
        expect (get (downloadList)[0].speed).toBe (0);
        expect (get (downloadList)).toHaveLength (1);
    });
});

describe ("share codes", () =>
{
    const codec = {
        juce_compressString: (text: string) => btoa (text),
        juce_decompressString: (code: string) => atob (code),
        juce_getActivePreset: () => null,
    };

    it ("carry the current settings from copy to paste", async () =>
    {
        const preset = { name: "5-Mar-2025", paramStates: [ { uid: "tone", value: 0.7 } ], dawState: true };
        let clipboard = "";
        const calls = installFakeHost ({
            ...codec,
            juce_getCurrentSettingsAsPreset: () => preset,
            juce_copyToClipboard: (text: string) => { clipboard = text; },
            juce_getTextFromClipboard: () => clipboard,
            juce_loadPresetFromString: () => null,
        });

        const code = await copyShareCode();
        expect (clipboard).toBe (code);
        await pasteShareCode ("");
        expect (calls.find (c => c.name === "juce_loadPresetFromString")?.args[0]).toEqual (preset);
    });

    it ("refuse what holds no preset, and an empty clipboard", async () =>
    {
        installFakeHost ({ ...codec, juce_getTextFromClipboard: () => "  ", juce_loadPresetFromString: () => null });
        await expect (pasteShareCode (btoa ("{not json"))).rejects.toThrow ("does not hold a preset");
        await expect (pasteShareCode ("")).rejects.toThrow ("no share code");
    });
});

/** A one-layer piano whose sounds are loaded as given; failed ones could not load. */
const mapping = (loaded: boolean[], failed: number[] = []) => ({
    name: "piano", nextSoundID: loaded.length, gainDB: 0,
    layers: [ { name: "keys", type: 0, color: "#83af80", visible: true, layerGainDB: 0,
                noteGroups: [ { visible: true, soundPoints: loaded.map ((l, i) => ({ soundID: i, loaded: l, loadFailed: failed.includes (i),
                    pointMidiNote: 60 + i, pointVelocity: 0.5, playbackLevelDb: 0, soundInfo: { sourceFileAbsolute: `/s/piano/${60 + i}.wav` } })) } ] } ]
});

describe ("loading a piano", () =>
{
    it ("counts the sounds loaded so far, from the state and from the events after it", async () =>
    {
        let state = mapping ([ false, false, false, false ]);
        installFakeHost ({
            sampler_getActiveMappingState: () => state,
            sampler_getActiveMapping: () => "/s/piano.sm2",
            sampler_CanUndo: () => false,
            sampler_CanRedo: () => false,
            sampler_getRecentMappings: () => [],
        });

        mappingUpdated ("", "/s/piano.sm2");
        await vi.advanceTimersByTimeAsync (0);
        expect (get (loadingProgress)).toMatchObject ({ total: 4, loaded: 0 });

        dataLoaded ([ 0, 2 ]);
        dataLoaded ([ 2, 9 ]);                        // a repeat and an id of another mapping
        expect (get (loadingProgress)).toMatchObject ({ total: 4, loaded: 2 });

        // A state read later keeps what the events said.
        state = mapping ([ false, true, false, false ]);
        await refreshActiveMapping();
        expect (get (loadingProgress)).toMatchObject ({ total: 4, loaded: 3 });
        expect (get (activeMapping)?.name).toBe ("piano");
    });

    it ("stops loading once the sounds left cannot load, and names their files", async () =>
    {
        // Sound 3 failed before the state was read, sound 1 after it.
        const state = mapping ([ true, false, false, false ], [ 3 ]);
        installFakeHost ({
            sampler_getActiveMappingState: () => state,
            sampler_getActiveMapping: () => "/s/piano.sm2",
            sampler_CanUndo: () => false,
            sampler_CanRedo: () => false,
            sampler_getRecentMappings: () => [],
        });

        mappingUpdated ("", "/s/piano.sm2");
        await vi.advanceTimersByTimeAsync (0);
        expect (get (loadingProgress)).toMatchObject ({ total: 4, loaded: 1, failed: 1 });
        expect (loadLabel (get (loadingProgress)).text).toBe ("loading 1 / 4 · 1 missing");

        dataLoaded ([ 1, 2 ], [ 1 ]);
        const progress = get (loadingProgress);
        expect (progress).toMatchObject ({ loaded: 2, failed: 2, missingFiles: [ "61.wav", "63.wav" ] });
        expect (isLoading (progress)).toBe (false);
        expect (loadLabel (progress)).toEqual ({ state: "missing", text: "2 samples missing" });

        // An edit tries the sound again: its file is back.
        dataLoaded ([ 1 ], []);
        expect (loadLabel (get (loadingProgress))).toEqual ({ state: "missing", text: "1 sample missing" });
    });
});

describe ("editing a piano", () =>
{
    /** An engine that takes a while to check each state and refuses a level of -99 dB. */
    function engine ()
    {
        const engine = { state: mapping ([ true ]) as Mapping };
        installFakeHost ({
            validateAndSetMapping: async (_name: string, edited: Mapping) =>
            {
                await new Promise (resolve => setTimeout (resolve, 30));

                if (level (edited) === -99)
                    throw new Error ("refused");

                engine.state = structuredClone (edited);
                return engine.state;
            },
            sampler_CanUndo: () => true,
            sampler_CanRedo: () => false,
        });
        activeMapping.set (structuredClone (engine.state));
        return engine;
    }

    /** What the mapping page does with a change: edits a copy of the state it is given. */
    const edit = (change: (m: Mapping) => void) => applyMappingEdit (current =>
    {
        const copy = structuredClone (current);
        change (copy);
        return copy;
    });

    const level = (m: Mapping | null) => m?.layers[0].noteGroups[0].soundPoints[0].playbackLevelDb;
    const setLevel = (db: number) => (m: Mapping) => { m.layers[0].noteGroups[0].soundPoints[0].playbackLevelDb = db; };
    const hideLayer = (m: Mapping) => { m.layers[0].visible = false; };

    // A level typed, then the layer's box clicked before the engine answered the level.
    it ("keep both of two edits made within one answer of the engine", async () =>
    {
        const host = engine();
        const edits = Promise.all ([ edit (setLevel (-6)), edit (hideLayer) ]);
        await vi.advanceTimersByTimeAsync (100);
        await edits;

        for (const m of [ host.state, get (activeMapping) ])
        {
            expect (level (m)).toBe (-6);
            expect (m?.layers[0].visible).toBe (false);
        }
    });

    it ("go on with the next edit after one is refused", async () =>
    {
        const host = engine();
        const refused = edit (setLevel (-99));
        const next = edit (hideLayer);
        refused.catch (() => {});
        await vi.advanceTimersByTimeAsync (100);

        await expect (refused).rejects.toThrow ("refused");
        await next;
        expect (level (host.state)).toBe (0);
        expect (host.state.layers[0].visible).toBe (false);
    });
});

describe ("file choosers", () =>
{
    it ("answer the waiting request with the chosen files; a cancelled one stays waiting", async () =>
    {
        installFakeHost ({ juce_requestFileChooser: () => null });
        const first = chooseFiles ("*.scl");
        let firstDone = false;
        first.then (() => { firstDone = true; });

        const second = chooseFiles ("*.scl");        // the first chooser was cancelled: no event came
        filesOpened ([ "/tunings/a.scl" ]);
        await expect (second).resolves.toEqual ([ "/tunings/a.scl" ]);
        await vi.advanceTimersByTimeAsync (0);
        expect (firstDone).toBe (false);
    });
});

describe ("settings", () =>
{
    // An engine that keeps the preload size between 512 and 1 << 20, in whole samples, and can refuse.
    function engine (refuse = false)
    {
        let preload = 20000;
        installFakeHost ({
            sampler_getPreloadSize: () => preload,
            sampler_setPreloadSize: (n: number) =>
            {
                if (refuse)
                    throw new Error ("not now");

                preload = Math.min (1 << 20, Math.max (512, Math.round (n)));
            },
        });
    }

    it.each ([
        { sent: 4096,      shown: 4096 },
        { sent: 100,       shown: 512 },
        { sent: 1e9,       shown: 1 << 20 },
        { sent: 1000.6,    shown: 1001 },
    ]) ("show what the engine took after a change: $sent → $shown", async ({ sent, shown }) =>
    {
        engine();
        await loadSamplerSettings();
        await changeSetting ("preloadSize", sent);
        expect (get (samplerSettings).preloadSize).toBe (shown);
    });

    it ("show the engine's value again when it refuses a change", async () =>
    {
        engine (true);
        await loadSamplerSettings();
        await expect (changeSetting ("preloadSize", 4096)).rejects.toThrow();
        expect (get (samplerSettings).preloadSize).toBe (20000);
    });
});
