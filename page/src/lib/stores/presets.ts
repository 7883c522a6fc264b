import { get, writable } from "svelte/store";
import { presets as native, util, reportFailure, type PresetCategories, type PresetUI } from "../native";

export const presetCategories = writable<PresetCategories> ({});
export const activePreset = writable<PresetUI | null> (null);
export const defaultPresetPath = writable<string> ("");

export async function loadPresetList (reload = false)
{
    presetCategories.set ((await native.available (reload)) ?? {});
}

export async function loadActivePreset ()
{
    activePreset.set (await native.active());
}

export async function loadDefaultPreset ()
{
    defaultPresetPath.set ((await native.getDefault()) ?? "");
}

export function presetChanged ()
{
    loadActivePreset().catch (reportFailure);
}

export function reloadPresets ()
{
    loadPresetList().catch (reportFailure);
    loadDefaultPreset().catch (reportFailure);
}

/** Every preset of the library in category order. */
export function flatten (categories: PresetCategories): PresetUI[]
{
    return Object.values (categories).flat();
}

export async function loadPreset (preset: PresetUI)
{
    if (preset.path === undefined)
        return;

    await native.load (preset.path);
    await loadActivePreset();
}

export async function stepPreset (forward: boolean)
{
    await (forward ? native.next() : native.previous());
    await loadActivePreset();
}

export async function toggleFavorite (preset: PresetUI)
{
    if (preset.path === undefined)
        return;

    await native.setFavorite (preset.path, ! preset.favorite);
    await loadPresetList();
}

export async function deletePreset (preset: PresetUI)
{
    if (preset.path === undefined)
        return;

    await native.remove (preset.path);
    await loadPresetList();
}

export async function makeDefault (preset: PresetUI | null)
{
    if (preset?.path === undefined)
        await native.clearDefault();
    else
        await native.setDefault (preset.path);

    await loadDefaultPreset();
}

/** Saves the current sound: through the product's own save when the instrument has it (so the
    piano, curve and tuning go with it), else as a plain preset. */
export async function savePreset (name: string, description: string, category: string)
{
    if (native.hasProductSave())
        await native.saveProduct (name, description, category, false);
    else
        await native.create (name, description, category);

    await loadPresetList();
    await loadActivePreset();
}

/** The current sound as a share code: compressed JSON, put on the clipboard too. */
export async function copyShareCode (): Promise<string>
{
    const preset = await native.currentAsPreset();
    const code = (await util.compress (JSON.stringify (preset))) ?? "";
    await util.copyToClipboard (code);
    return code;
}

/** Loads a share code; an empty text takes the clipboard's. Rejects when it is not a preset. */
export async function pasteShareCode (text: string)
{
    const code = text.trim() !== "" ? text.trim() : ((await util.clipboardText()) ?? "").trim();

    if (code === "")
        throw new Error ("there is no share code to paste");

    const json = await util.decompress (code);
    let state: unknown;

    try
    {
        state = JSON.parse (json ?? "");
    }
    catch
    {
        throw new Error ("the share code does not hold a preset");
    }

    await native.loadFromState (state);
    await loadActivePreset();
}

export function categoryNames (): string[]
{
    return Object.keys (get (presetCategories));
}
