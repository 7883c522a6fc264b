import { derived, get, writable } from "svelte/store";
import { mappings as native, sampler, reportFailure, type Mapping, type MappingDef } from "../native";
import { summarizeLoad } from "../loadStatus";

/** The mappings folder's pianos; null until the library's first scan has ended. */
export const availableMappings = writable<MappingDef[] | null> (null);
export const mappingsPath = writable<string> ("");
/** False when the engine's last look found no mappings folder (its drive is not connected). */
export const mappingsFolderFound = writable (true);
export const activeMappingPath = writable<string> ("");
export const recentMappings = writable<MappingDef[]> ([]);

/** The loaded mapping as the engine holds it, with each point's load state. */
export const activeMapping = writable<Mapping | null> (null);
export const loadedSounds = writable<Set<number>> (new Set());
/** Sounds whose load failed (file missing or unreadable): they stay unloaded. */
export const failedSounds = writable<Set<number>> (new Set());
export const canUndo = writable (false);
export const canRedo = writable (false);

export const activeMappingName = derived ([ availableMappings, activeMappingPath, activeMapping ],
    ([ list, path, mapping ]) =>
    {
        const entry = list?.find (m => m.path === path);

        if (entry !== undefined)
            return entry.name;

        if (path !== "")
            return fileName (path);

        return mapping?.name ?? "";
    });

/** Sound points of the mapping, how many of them have their data loaded and how many cannot. */
export const loadingProgress = derived ([ activeMapping, loadedSounds, failedSounds ],
    ([ mapping, loaded, failed ]) => summarizeLoad (mapping, loaded, failed));

export function fileName (path: string): string
{
    const last = path.split (/[\\/]/).pop() ?? path;
    return last.replace (/\.[^.]*$/, "");
}

export function soundIDs (mapping: Mapping | null): number[]
{
    const ids: number[] = [];

    for (const layer of mapping?.layers ?? [])
        for (const group of layer.noteGroups ?? [])
            for (const point of group.soundPoints ?? [])
                ids.push (point.soundID);

    return ids;
}

export function availableMappingsUpdated (list: MappingDef[], folderFound?: boolean)
{
    availableMappings.set (Array.isArray (list) ? list : []);

    if (typeof folderFound === "boolean")
        mappingsFolderFound.set (folderFound);
}

export function mappingPathUpdated (path: string)
{
    mappingsPath.set (path);
}

/** What the pianos page says of the folder instead of, or above, its pianos; null for nothing. */
export function libraryNotice (list: MappingDef[] | null, folderFound: boolean, path: string): string | null
{
    if (list === null)
        return "Looking through the folder…";

    if (! folderFound)
        return `The folder ${path || "for pianos"} is not there: is its drive connected?`;

    if (list.length === 0)
        return "No piano in this folder yet. Download one, or choose the folder that holds yours.";

    return null;
}

export async function loadLibrary ()
{
    const [ list, path, active, found ] = await Promise.all ([ native.available (false), native.path(), native.active(), native.pathExists() ]);

    if (list !== null)
        availableMappings.set (list);

    mappingsPath.set (path ?? "");
    activeMappingPath.set (active ?? "");
    mappingsFolderFound.set (found !== false);
}

export async function loadRecent ()
{
    recentMappings.set (await sampler.recent());
}

export async function refreshActiveMapping ()
{
    const [ state, active, undo, redo ] = await Promise.all ([
        sampler.activeState(), native.active(), sampler.canUndo(), sampler.canRedo() ]);

    activeMappingPath.set (active ?? "");
    activeMapping.set (state);
    canUndo.set (undo);
    canRedo.set (redo);

    const loaded = new Set<number> ();
    const failed = new Set<number> ();

    for (const layer of state?.layers ?? [])
        for (const group of layer.noteGroups ?? [])
            for (const point of group.soundPoints ?? [])
                if (point.loaded === true)
                    loaded.add (point.soundID);
                else if (point.loadFailed === true)
                    failed.add (point.soundID);

    // Sounds reported loaded or failed while the state was on its way keep what was reported.
    const ids = new Set (soundIDs (state));
    const keep = (previous: Set<number>, into: Set<number>, other: Set<number>) =>
    {
        for (const id of previous)
            if (ids.has (id) && ! other.has (id))
                into.add (id);

        return into;
    };

    const previousLoaded = get (loadedSounds);
    failedSounds.update (previous => keep (previous, failed, loaded));
    loadedSounds.set (keep (previousLoaded, loaded, failed));
}

export function mappingUpdated (_name: string, path?: string)
{
    if (typeof path === "string")
        activeMappingPath.set (path);
    else
        activeMappingPath.set ("");

    loadedSounds.set (new Set());
    failedSounds.set (new Set());
    refreshActiveMapping().catch (reportFailure);
    loadRecent().catch (reportFailure);
}

/** ids: sounds whose load finished; failed: those of them that could not load. */
export function dataLoaded (ids: number[], failed?: number[])
{
    if (! Array.isArray (ids) || ids.length === 0)
        return;

    const broken = new Set (Array.isArray (failed) ? failed : []);

    loadedSounds.update (previous =>
    {
        const next = new Set (previous);

        for (const id of ids)
            if (broken.has (id))
                next.delete (id);
            else
                next.add (id);

        return next;
    });

    failedSounds.update (previous =>
    {
        const next = new Set (previous);

        for (const id of ids)
            if (broken.has (id))
                next.add (id);
            else
                next.delete (id);

        return next;
    });
}

export async function choosePiano (entry: MappingDef)
{
    await native.load (entry.name, entry.path);
    activeMappingPath.set (entry.path);
}

export async function loadPianoFile (path: string)
{
    await sampler.loadFromPath (path);
}

export async function rescan ()
{
    const list = await native.available (true);

    if (list !== null)
        availableMappings.set (list);
}

let lastMappingEdit: Promise<unknown> = Promise.resolve();

/** Applies a change to the loaded mapping; the engine answers the checked state. change gets the
    mapping as the previous edit left it and returns the edited copy (it must not change its
    argument, the store's own value). Edits run one after another: one made before the engine
    answered the last would otherwise start from the older state and drop the last one's change. */
export function applyMappingEdit (change: (current: Mapping) => Mapping): Promise<void>
{
    const run = lastMappingEdit.then (async () =>
    {
        const current = get (activeMapping);

        if (current === null)
            return;

        const checked = await sampler.validateAndSet ("", change (current));

        if (checked !== null)
            activeMapping.set (checked);

        canUndo.set (await sampler.canUndo());
        canRedo.set (await sampler.canRedo());
    });

    // A refused edit fails its own caller only; the next one starts from the state as it is.
    lastMappingEdit = run.catch (() => {});
    return run;
}

export async function undoMappingEdit ()
{
    await sampler.undo();
    await refreshActiveMapping();
}

export async function redoMappingEdit ()
{
    await sampler.redo();
    await refreshActiveMapping();
}

export function currentMapping (): Mapping | null
{
    return get (activeMapping);
}
