import { describe, expect, it } from "vitest";
import { isLoading, loadLabel, missingFilesText, summarizeLoad, type LoadProgress } from "../src/lib/loadStatus";
import type { Mapping } from "../src/lib/native";

const progress = (total: number, loaded: number, failed: number): LoadProgress =>
    ({ total, loaded, failed, fraction: total === 0 ? 1 : (loaded + failed) / total, missingFiles: [] });

describe ("a piano's load state", () =>
{
    it.each ([
        [ "sounds still coming",            progress (90, 60, 0),  true,  "loading",  "loading 60 / 90" ],
        [ "some missing, more coming",      progress (90, 40, 20), true,  "loading",  "loading 40 / 90 · 20 missing" ],
        [ "the rest cannot load",           progress (90, 60, 30), false, "missing",  "30 samples missing" ],
        [ "one cannot load",                progress (3, 2, 1),    false, "missing",  "1 sample missing" ],
        [ "everything loaded",              progress (90, 90, 0),  false, "playing",  "playing" ],
        [ "no piano",                       progress (0, 0, 0),    false, "playing",  "playing" ],
    ]) ("%s", (_what, p, loading, state, text) =>
    {
        expect (isLoading (p)).toBe (loading);
        expect (loadLabel (p)).toEqual ({ state, text });
    });

    it ("names each missing file once, in the mapping's order, the first few in a line", () =>
    {
        const point = (soundID: number, file: string) => ({ soundID, pointMidiNote: 60, pointVelocity: 0.5, playbackLevelDb: 0,
            soundInfo: { sourceStartSample: 0, sourceEndSample: 1, playbackStartSample: 0, playbackEndSample: 1, loopStartSample: 0, loopEndSample: 1,
                         sourceFileRelative: file } });
        const mapping: Mapping = { name: "piano", nextSoundID: 5, gainDB: 0, layers: [ { name: "keys", type: 0, color: "", visible: true, layerGainDB: 0,
            noteGroups: [ { visible: true, soundPoints: [ point (0, "a/b.wav"), point (1, "mono.wav"), point (2, "mono.wav"), point (3, "c\\d.wav"), point (4, "e.wav") ] } ] } ] };

        const summary = summarizeLoad (mapping, new Set ([ 0 ]), new Set ([ 1, 2, 3, 4 ]));
        expect (summary).toMatchObject ({ total: 5, loaded: 1, failed: 4, fraction: 1, missingFiles: [ "mono.wav", "d.wav", "e.wav" ] });
        expect (missingFilesText (summary.missingFiles)).toBe ("mono.wav, d.wav, e.wav");
        expect (missingFilesText (summary.missingFiles, 2)).toBe ("mono.wav, d.wav and 1 more");
    });
});
