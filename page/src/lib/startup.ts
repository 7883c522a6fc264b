import { reportFailure } from "./native";
import { loadParameters } from "./stores/parameters";
import { loadActivePreset, loadDefaultPreset, loadPresetList } from "./stores/presets";
import { loadLibrary, loadRecent, refreshActiveMapping } from "./stores/library";
import { loadDownloads } from "./stores/downloads";
import { loadDevices, loadProgramInfo, loadSamplerSettings, loadTuning, loadVelocityCurve } from "./stores/settings";

/** Reads everything the interface shows, in the order the instrument expects its start-up
    calls. Resolves when the first screen has its data; a part that fails stays empty. */
export async function loadEverything (): Promise<void>
{
    const firstScreen = [
        loadParameters(),
        loadProgramInfo(),
        loadPresetList (false).then (loadActivePreset),
        loadDefaultPreset(),
        loadDevices(),
        loadLibrary(),
    ];

    const rest = [
        refreshActiveMapping(),
        loadVelocityCurve(),
        loadSamplerSettings(),
        loadTuning(),
        loadRecent(),
        loadDownloads(),
    ];

    for (const task of [ ...firstScreen, ...rest ])
        task.catch (reportFailure);

    await Promise.allSettled (firstScreen);
}
