// How far a piano's sounds have loaded, and what to say about it. A sound whose file is missing
// or unreadable never loads: it counts as done, so that the page stops showing "loading".

import type { Mapping, SoundPoint } from "./native";

export interface LoadProgress
{
    total: number;
    loaded: number;
    /** Sounds whose load failed: they cannot load until the piano is loaded again. */
    failed: number;
    /** Loaded and failed together, 0 to 1. */
    fraction: number;
    /** The failed sounds' file names, each once, in the mapping's order. */
    missingFiles: string[];
}

function forEachPoint (mapping: Mapping | null, visit: (point: SoundPoint) => void)
{
    for (const layer of mapping?.layers ?? [])
        for (const group of layer.noteGroups ?? [])
            for (const point of group.soundPoints ?? [])
                visit (point);
}

function sampleFileName (point: SoundPoint): string
{
    const path = point.soundInfo?.sourceFileAbsolute ?? point.soundInfo?.sourceFileRelative ?? "";
    return path.split (/[\\/]/).pop() ?? path;
}

export function summarizeLoad (mapping: Mapping | null, loaded: Set<number>, failed: Set<number>): LoadProgress
{
    let total = 0, done = 0, broken = 0;
    const files = new Set<string> ();

    forEachPoint (mapping, point =>
    {
        ++total;

        if (failed.has (point.soundID))
        {
            ++broken;
            const name = sampleFileName (point);

            if (name !== "")
                files.add (name);
        }
        else if (loaded.has (point.soundID))
        {
            ++done;
        }
    });

    return { total, loaded: done, failed: broken, fraction: total === 0 ? 1 : (done + broken) / total, missingFiles: [ ...files ] };
}

/** True while some sound may still load. */
export const isLoading = (p: LoadProgress) => p.total > 0 && p.loaded + p.failed < p.total;

const samples = (n: number) => n === 1 ? "1 sample" : `${n} samples`;

/** The piano's state in a few words: "loading 60 / 90", "30 samples missing" or "playing". */
export function loadLabel (p: LoadProgress): { state: "loading" | "missing" | "playing"; text: string }
{
    if (isLoading (p))
        return { state: "loading", text: `loading ${p.loaded} / ${p.total}` + (p.failed > 0 ? ` · ${p.failed} missing` : "") };

    if (p.failed > 0)
        return { state: "missing", text: `${samples (p.failed)} missing` };

    return { state: "playing", text: "playing" };
}

/** The first few missing files by name, then how many more: "a.wav, b.wav and 28 more". */
export function missingFilesText (files: string[], shown = 3): string
{
    if (files.length <= shown)
        return files.join (", ");

    return `${files.slice (0, shown).join (", ")} and ${files.length - shown} more`;
}
