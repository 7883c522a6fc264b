import { writable } from "svelte/store";
import { devices, info, presets, sampler, util, reportFailure,
         type AudioDeviceSetup, type MidiInput, type SegmentCurve, type TuningReport } from "../native";

/** The sampler's settings; null where the engine does not offer one. */
export interface SamplerSettings
{
    pitchBendRange: number | null;
    perNotePitchBendRange: number | null;
    mpe: boolean | null;
    portamentoMode: number | null;
    preloadSize: number | null;
    streamJobSize: number | null;
    forceSync: boolean | null;
    interpolation: number | null;
    ambienceHoldTime: number | null;
}

export const samplerSettings = writable<SamplerSettings> ({
    pitchBendRange: null, perNotePitchBendRange: null, mpe: null, portamentoMode: null, preloadSize: null,
    streamJobSize: null, forceSync: null, interpolation: null, ambienceHoldTime: null
});

type Getter<K extends keyof SamplerSettings> = () => Promise<SamplerSettings[K]>;

const getters: { [K in keyof SamplerSettings]: Getter<K> } = {
    pitchBendRange:        () => sampler.pitchBendRange(),
    perNotePitchBendRange: () => sampler.perNotePitchBendRange(),
    mpe:                   () => sampler.mpe(),
    portamentoMode:        () => sampler.portamentoMode(),
    preloadSize:           () => sampler.preloadSize(),
    streamJobSize:         () => sampler.streamJobSize(),
    forceSync:             () => sampler.forceSync(),
    interpolation:         () => sampler.interpolation(),
    ambienceHoldTime:      () => sampler.ambienceHoldTime(),
};

export async function loadSamplerSettings ()
{
    const keys = Object.keys (getters) as (keyof SamplerSettings)[];
    const values = await Promise.all (keys.map (key => getters[key]()));
    samplerSettings.set (Object.fromEntries (keys.map ((key, i) => [ key, values[i] ])) as unknown as SamplerSettings);
}

type Setter<K extends keyof SamplerSettings> = (value: NonNullable<SamplerSettings[K]>) => Promise<unknown>;

const setters: { [K in keyof SamplerSettings]: Setter<K> } = {
    pitchBendRange:        v => sampler.setPitchBendRange (v),
    perNotePitchBendRange: v => sampler.setPerNotePitchBendRange (v),
    mpe:                   v => sampler.setMPE (v),
    portamentoMode:        v => sampler.setPortamentoMode (v),
    preloadSize:           v => sampler.setPreloadSize (v),
    streamJobSize:         v => sampler.setStreamJobSize (v),
    forceSync:             v => sampler.setForceSync (v),
    interpolation:         v => sampler.setInterpolation (v),
    ambienceHoldTime:      v => sampler.setAmbienceHoldTime (v),
};

/** Shows the value at once, then what the engine made of it (limited, rounded, or refused). */
export async function changeSetting<K extends keyof SamplerSettings> (key: K, value: NonNullable<SamplerSettings[K]>)
{
    samplerSettings.update (s => ({ ...s, [key]: value }));

    try
    {
        await setters[key] (value);
    }
    finally
    {
        const taken = await getters[key]();
        samplerSettings.update (s => ({ ...s, [key]: taken }));
    }
}

//==============================================================================
export const velocityCurve = writable<SegmentCurve | null> (null);
export const velocityCurveLocked = writable (false);

export async function loadVelocityCurve ()
{
    const [ curve, locked ] = await Promise.all ([ sampler.velocityCurve(), presets.velocityCurveLocked() ]);
    velocityCurve.set (curve);
    velocityCurveLocked.set (locked);
}

export function velocityCurveUpdated (curve: SegmentCurve)
{
    velocityCurve.set (curve);
}

export async function changeVelocityCurve (curve: SegmentCurve)
{
    velocityCurve.set (curve);
    await sampler.setVelocityCurve (curve);
}

export async function lockVelocityCurve (locked: boolean)
{
    velocityCurveLocked.set (locked);
    await presets.setVelocityCurveLocked (locked);
}

//==============================================================================
export interface TuningView
{
    mode: number | null;
    mtsConnected: boolean;
    report: TuningReport | null;
}

export const tuning = writable<TuningView> ({ mode: null, mtsConnected: false, report: null });

export async function loadTuning ()
{
    const [ mode, mtsConnected, report ] = await Promise.all ([ sampler.tuningMode(), sampler.mtsConnected(), sampler.tuning() ]);
    tuning.set ({ mode, mtsConnected, report });
}

export function tuningLoaded ()
{
    loadTuning().catch (reportFailure);
}

//==============================================================================
export interface DeviceView
{
    standalone: boolean;
    type: string;
    types: string[];
    setup: AudioDeviceSetup | null;
    outputs: string[];
    sampleRates: number[];
    bufferSizes: number[];
    midiInputs: MidiInput[];
}

export const deviceState = writable<DeviceView> ({
    standalone: false, type: "", types: [], setup: null, outputs: [], sampleRates: [], bufferSizes: [], midiInputs: []
});

/** An audio output is open: the device answers a type only while it is open, and an open
    device may still have no output. */
export function isOutputOpen (view: DeviceView): boolean
{
    return view.type !== "" && (view.setup?.outputDeviceName ?? "") !== "";
}

/** The standalone program plays nothing without an output, and must say so; a plug-in's host
    owns the output. */
export const needsOutputNotice = (view: DeviceView) => view.standalone && ! isOutputOpen (view);

export async function loadDevices ()
{
    const types = await devices.types();

    // A plug-in has no device of its own: the host owns it.
    if (! Array.isArray (types))
    {
        deviceState.update (d => ({ ...d, standalone: false }));
        return;
    }

    const [ type, setup, outputs, sampleRates, bufferSizes, midiInputs ] = await Promise.all ([
        devices.type(), devices.setup(), devices.outputs(), devices.sampleRates(), devices.bufferSizes(), devices.midiInputs() ]);

    deviceState.set ({ standalone: true, type: type ?? "", types, setup, outputs: outputs ?? [],
                       sampleRates: sampleRates ?? [], bufferSizes: bufferSizes ?? [], midiInputs: midiInputs ?? [] });
}

export function devicesChanged ()
{
    loadDevices().catch (reportFailure);
}

//==============================================================================
export interface ProgramInfo { version: string; wrapperType: string; name: string }

export const programInfo = writable<ProgramInfo> ({ version: "", wrapperType: "", name: "" });

export async function loadProgramInfo ()
{
    const [ version, wrapperType, name ] = await Promise.all ([ info.version(), info.wrapperType(), info.pluginName() ]);
    programInfo.set ({ version: version ?? "", wrapperType: wrapperType ?? "", name: name ?? "" });
}

//==============================================================================
// Files chosen in the native chooser arrive later as an event; a new request replaces the
// one waiting, and a cancelled chooser sends nothing.

let waitingForFiles: ((paths: string[]) => void) | null = null;

export function chooseFiles (patterns: string): Promise<string[]>
{
    return new Promise ((resolve, reject) =>
    {
        waitingForFiles = resolve;
        util.requestFileChooser (patterns).catch (error => { waitingForFiles = null; reject (error); });
    });
}

export function filesOpened (paths: string[])
{
    const resolve = waitingForFiles;
    waitingForFiles = null;

    if (resolve !== null && Array.isArray (paths))
        resolve (paths);
}
