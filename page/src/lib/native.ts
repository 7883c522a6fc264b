// The page side of the calling protocol: every native function the page uses, typed.
// The native side installs each bound function as a global that returns a promise of a
// Response ({status: "ok", data} or {status: "error", error}); a few raw ones answer null.

export interface Response<T = unknown>
{
    status: "ok" | "error";
    data?: T;
    error?: string;
}

/** A call that the native side answered with an error, or a function it does not have. */
export class NativeError extends Error
{
    constructor (message: string, readonly functionName: string, readonly missing = false)
    {
        super (message);
        this.name = "NativeError";
    }
}

type NativeFunction = (...args: unknown[]) => Promise<unknown>;

let host: Record<string, unknown> = globalThis as unknown as Record<string, unknown>;

/** Where the native functions are looked up; the tests put a fake there. */
export function setNativeHost (target: object)
{
    host = target as Record<string, unknown>;
}

export function hasNativeFunction (name: string): boolean
{
    return typeof host[name] === "function";
}

/** Calls a native function: null for a falsy answer, the data of an "ok" answer, a rejection
    carrying the error text of an "error" answer or "function NAME not found". */
export async function call<T = unknown> (name: string, ...args: unknown[]): Promise<T | null>
{
    const fn = host[name];

    if (typeof fn !== "function")
        throw new NativeError ("function " + name + " not found", name, true);

    const answer = await (fn as NativeFunction) (...args);

    if (! answer)
        return null;

    if (typeof answer === "object")
    {
        const response = answer as Response<T>;

        if (response.status === "error")
            throw new NativeError (typeof response.error === "string" ? response.error : "", name);

        if (response.status === "ok")
            return response.data ?? null;
    }

    return answer as T;
}

/** Like call, but a function the native side lacks (a part that is not built in) answers the
    fallback instead of failing. Errors the function itself reports still reject. */
export async function callIfPresent<T> (fallback: T, name: string, ...args: unknown[]): Promise<T>
{
    try
    {
        return (await call<T> (name, ...args)) ?? fallback;
    }
    catch (error)
    {
        if (error instanceof NativeError && error.missing)
            return fallback;

        throw error;
    }
}

/** Fire and forget: failures are logged, never thrown into an event handler. */
export function send (name: string, ...args: unknown[]): void
{
    call (name, ...args).catch (reportFailure);
}

export function reportFailure (error: unknown)
{
    if (error instanceof NativeError && error.missing)
        return;

    console.warn (error);
}

//==============================================================================
// The objects the native side sends.

export interface ParamConfig { name: string; choices: string[] }

export interface Param
{
    uid: string;
    name: string;
    value01: number;
    defaultVal01: number;
    locked: boolean;
    configIndex: number;
    modTargetID: string;
    jitter: number;
    configs: ParamConfig[];
}

export interface DisplayValue { value: string; suffix: string }

export interface ParamStateUI { uid: string; value: number; config: string; jitter: number; locked?: boolean }

export interface PresetUI
{
    name: string;
    description: string;
    data: Record<string, unknown> | null;
    paramStates: ParamStateUI[];
    modMatrix: unknown[];
    available: boolean;
    errorString: string;
    dawState: boolean;
    path?: string;
    favorite?: boolean;
}

export type PresetCategories = Record<string, PresetUI[]>;

export interface MappingDef { path: string; name: string; available?: boolean }

export interface NoteState
{
    pressedState: 0 | 1 | 2;
    initialVelocity: number;
    preSamplerVelocity: number;
    velocity: number;
}

export interface KeyEntry { note: number; state: NoteState }

export interface CurvePoint { x: number; y: number }
export interface CurveSegment { start: CurvePoint; end: CurvePoint; control: CurvePoint }
export interface SegmentCurve { segments: CurveSegment[] }

export interface SoundInfo
{
    sourceStartSample: number;
    sourceEndSample: number;
    playbackStartSample: number;
    playbackEndSample: number;
    loopStartSample: number;
    loopEndSample: number;
    sourceFileAbsolute?: string;
    sourceFileRelative?: string;
    [key: string]: unknown;
}

export interface SoundPoint
{
    playbackLevelDb: number;
    pointVelocity: number;
    pointMidiNote: number;
    soundID: number;
    soundInfo: SoundInfo;
    loaded?: boolean;
    /** Its data's last load failed: the file is missing or unreadable. */
    loadFailed?: boolean;
    sourceSampleRate?: number;
    sourceChannels?: number;
    [key: string]: unknown;
}

export interface NoteGroup { soundPoints: SoundPoint[]; visible: boolean }

export interface Layer
{
    name: string;
    type: number;
    color: string;
    visible: boolean;
    layerGainDB: number;
    noteGroups: NoteGroup[];
    [key: string]: unknown;
}

export interface Mapping
{
    layers: Layer[];
    name: string;
    nextSoundID: number;
    gainDB: number;
    velocityCurve?: SegmentCurve;
    mappingPath?: string;
    [key: string]: unknown;
}

export interface VisualizerData
{
    min: number[][];
    max: number[][];
    mag: number;
    micro: boolean;
    bufferSize: number;
}

export interface TuningReport
{
    scale: { name: string; description: string };
    mapping: { name: string };
}

export interface DownloadProgress
{
    id: number;
    name: string;
    url: string;
    targetFile: string;
    status: number;
    bytesDownloaded: number;
    totalBytes: number;
    progress: number;
}

export interface AudioDeviceSetup
{
    outputDeviceName: string;
    inputDeviceName: string;
    bufferSize: number;
    sampleRate: number;
}

export interface MidiInput { name: string; id: string; enabled: boolean }

export interface WindowSize { width: number; height: number }

//==============================================================================
// Every native function, by the part of the instrument that offers it.

export const parameters = {
    list:           () => call<Param[]> ("juce_getPluginParameters"),
    update:         (uid: string, value01: number) => call<number> ("juce_updatePluginParameter", uid, value01),
    increment:      (uid: string, step: number, wrap = false) => call<number> ("juce_incrementPluginParameter", uid, step, wrap),
    setLocked:      (uid: string, locked: boolean) => call ("juce_setPluginParameterLocked", uid, locked),
    startGesture:   (uid: string) => call ("juce_startPluginParameterGesture", uid),
    endGesture:     (uid: string) => call ("juce_endPluginParameterGesture", uid),
    userValue:      (uid: string) => call<number> ("juce_getUserValue", uid),
    displayValue:   (uid: string, value01?: number) =>
                        value01 === undefined ? call<DisplayValue> ("juce_getDisplayValue", uid)
                                              : call<DisplayValue> ("juce_getDisplayValue", uid, value01),
    textToValue01:  (uid: string, text: string) => call<number> ("juce_textToValue01", uid, text),
    setDisplayValue: (uid: string, text: string) => call ("juce_setDisplayValue", uid, text),
    setConfig:      (uid: string, index: number) => call ("juce_setConfig", uid, index),
};

export const presets = {
    active:         () => call<PresetUI> ("juce_getActivePreset"),
    available:      (reload: boolean) => call<PresetCategories> ("juce_getAvailablePresets", reload),
    create:         (name: string, description: string, category: string) => call ("juce_createPreset", name, description, category),
    currentAsPreset: () => call<PresetUI> ("juce_getCurrentSettingsAsPreset"),
    loadFromState:  (state: unknown) => call ("juce_loadPresetFromString", state),
    remove:         (path: string) => call ("juce_deletePreset", path),
    setFavorite:    (path: string, favorite: boolean) => call ("juce_favoritePreset", path, favorite),
    load:           (path: string) => call ("juce_loadPreset", path),
    next:           () => call ("juce_nextPreset"),
    previous:       () => call ("juce_prevPreset"),
    revealFolder:   () => call ("juce_revealPresetsFolder"),
    setDefault:     (path: string) => call ("juce_setDefaultPreset", path),
    clearDefault:   () => call ("juce_clearDefaultPreset"),
    getDefault:     () => call<string> ("juce_getDefaultPreset"),
    reveal:         (path: string) => call ("juce_revealPreset", path),
    // The product's own presets carry the piano, curve and tuning; older builds lack these.
    hasProductSave: () => hasNativeFunction ("sampler_savePreset"),
    saveProduct:    (name: string, description: string, category: string, keepMaxVoices: boolean) =>
                        call ("sampler_savePreset", name, description, category, keepMaxVoices),
    velocityCurveLocked: () => callIfPresent<boolean> (false, "sampler_getVelocityCurveLocked"),
    setVelocityCurveLocked: (locked: boolean) => callIfPresent<null> (null, "sampler_setVelocityCurveLocked", locked),
};

export const info = {
    version:        () => call<string> ("juce_getCurrentVersion"),
    wrapperType:    () => call<string> ("juce_getWrapperType"),
    pluginName:     () => call<string> ("juce_getPluginName"),
    platform:       () => call<string> ("juce_getPlatform"),
    cpuLoad:        () => call<number> ("juce_getCpuLoad"),
};

export const util = {
    compress:       (text: string) => call<string> ("juce_compressString", text),
    decompress:     (code: string) => call<string> ("juce_decompressString", code),
    copyToClipboard: (text: string) => call ("juce_copyToClipboard", text),
    clipboardText:  () => call<string> ("juce_getTextFromClipboard"),
    saveInConfig:   (key: string, value: unknown) => call ("juce_saveInConfig", key, value),
    loadFromConfig: (key: string) => call<string> ("juce_loadFromConfig", key),
    revealPath:     (path: string) => call ("juce_revealPath", path),
    fileExists:     (path: string) => call<boolean> ("juce_doesFileExist", path),
    requestFileChooser: (patterns: string) => call ("juce_requestFileChooser", patterns),
    getWindowSize:  () => call<WindowSize> ("juce_getWindowSize"),
    setWindowSize:  (width: number, height: number) => call ("juce_setWindowSize", width, height),
    defaultWindowSize: () => call<WindowSize> ("juce_getDefaultWindowSize"),
    setUILoaded:    (loaded: boolean) => call ("juce_setUILoaded", loaded),
    enableKeyEvents: (enabled: boolean) => call ("juce_enableKeyEvents", enabled),
    keyDown:        (key: string) => call ("juce_onKeyDown", key),
    keyUp:          (key: string) => call ("juce_onKeyUp", key),
};

export const devices = {
    showSettings:   () => call ("juce_showStandaloneAudioSettings"),
    setType:        (name: string) => call ("juce_setAudioDeviceType", name),
    type:           () => call<string> ("juce_getAudioDeviceType"),
    types:          () => call<string[] | string> ("juce_getAudioDeviceTypes"),
    setup:          () => call<AudioDeviceSetup> ("juce_getAudioDeviceSetup"),
    setSetup:       (setup: AudioDeviceSetup) => call ("juce_setAudioDeviceSetup", setup),
    sampleRates:    () => call<number[]> ("juce_getAvailableSampleRates"),
    bufferSizes:    () => call<number[]> ("juce_getAvailableBufferSizes"),
    outputs:        () => call<string[]> ("juce_getAvailableOutputDevices"),
    midiInputs:     () => call<MidiInput[]> ("juce_getAvailableMidiInputDevices"),
    setMidiInputs:  (inputs: { id: string; enabled: boolean }[]) => call ("juce_setMidiInputDevicesEnabled", inputs),
};

export const mappings = {
    available:      (force = false) => call<MappingDef[]> ("sampler_getAvailableMappings", force),
    path:           () => call<string> ("sampler_getMappingsPath"),
    pathExists:     () => callIfPresent<boolean> (true, "sampler_getMappingsPathExists"),
    setPath:        (path: string) => call ("sampler_setMappingsPath", path),
    choosePath:     () => call ("sampler_chooseMappingsPath"),
    load:           (name: string, path: string) => call ("sampler_loadMapping", name, path),
    active:         () => call<string> ("sampler_getActiveMapping"),
    removeFile:     (path: string) => call ("sampler_deleteMappingFile", path),
};

// The sampler's own functions; each degrades to a harmless answer where the engine lacks it.
export const sampler = {
    outputEnvelope: () => callIfPresent<number[]> ([ 0, 0 ], "sampler_getOutputEnvelope"),
    noteOn:         (note: number, velocity: number) => callIfPresent<null> (null, "sampler_noteOn", note, velocity),
    noteOff:        (note: number) => callIfPresent<null> (null, "sampler_noteOff", note),
    activeState:    () => callIfPresent<Mapping | null> (null, "sampler_getActiveMappingState"),
    validateAndSet: (name: string, mapping: Mapping) => call<Mapping> ("validateAndSetMapping", name, mapping),
    undo:           () => callIfPresent<boolean> (false, "sampler_Undo"),
    redo:           () => callIfPresent<boolean> (false, "sampler_Redo"),
    canUndo:        () => callIfPresent<boolean> (false, "sampler_CanUndo"),
    canRedo:        () => callIfPresent<boolean> (false, "sampler_CanRedo"),
    recent:         () => callIfPresent<MappingDef[]> ([], "sampler_getRecentMappings"),
    clearRecent:    () => callIfPresent<null> (null, "sampler_clearRecentMappings"),
    loadFromPath:   (path: string) => call ("loadMappingFromPath", path),
    chooseFile:     () => call ("loadMapping"),
    velocityCurve:  () => callIfPresent<SegmentCurve | null> (null, "sampler_getVelocityCurve"),
    setVelocityCurve: (curve: SegmentCurve) => call ("sampler_setVelocityCurve", curve),
    portamentoMode: () => callIfPresent<number | null> (null, "sampler_getPortamentoMode"),
    setPortamentoMode: (mode: number) => call ("sampler_setPortamentoMode", mode),
    pitchBendRange: () => callIfPresent<number | null> (null, "sampler_getPitchBendRange"),
    setPitchBendRange: (semitones: number) => call ("sampler_setPitchBendRange", semitones),
    perNotePitchBendRange: () => callIfPresent<number | null> (null, "sampler_getPerNotePitchBendRange"),
    setPerNotePitchBendRange: (semitones: number) => call ("sampler_setPerNotePitchBendRange", semitones),
    mpe:            () => callIfPresent<boolean | null> (null, "sampler_getMPEMode"),
    setMPE:         (enabled: boolean) => call ("sampler_setMPEMode", enabled),
    mtsConnected:   () => callIfPresent<boolean> (false, "sampler_getMTSConnected"),
    tuningMode:     () => callIfPresent<number | null> (null, "sampler_getTuningMode"),
    setTuningMode:  (mode: number) => call ("sampler_setTuningMode", mode),
    tuning:         () => callIfPresent<TuningReport | null> (null, "sampler_getTuning"),
    loadTuning:     (path: string) => call ("sampler_loadTuning", path),
    resetTuning:    () => call ("sampler_resetTuning"),
    preloadSize:    () => callIfPresent<number | null> (null, "sampler_getPreloadSize"),
    setPreloadSize: (samples: number) => call ("sampler_setPreloadSize", samples),
    streamJobSize:  () => callIfPresent<number | null> (null, "sampler_getStreamJobSize"),
    setStreamJobSize: (samples: number) => call ("sampler_setStreamJobSize", samples),
    forceSync:      () => callIfPresent<boolean | null> (null, "sampler_getForceSync"),
    setForceSync:   (on: boolean) => call ("sampler_setForceSync", on),
    interpolation:  () => callIfPresent<number | null> (null, "sampler_getInterpolationQuality"),
    setInterpolation: (quality: number) => call ("sampler_setInterpolationQuality", quality),
    ambienceHoldTime: () => callIfPresent<number | null> (null, "sampler_getAmbienceHoldTime"),
    setAmbienceHoldTime: (seconds: number) => call ("sampler_setAmbienceHoldTime", seconds),
    pointWaveform:  (soundID: number, start: number, end: number, points: number) =>
                        callIfPresent<VisualizerData | null> (null, "getVisualizerData", soundID, start, end, points),
    fileWaveform:   (path: string, start: number, end: number, points: number) =>
                        callIfPresent<VisualizerData | null> (null, "getFileVisualizerData", path, start, end, points),
};

export const downloads = {
    list:           () => callIfPresent<DownloadProgress[]> ([], "sampler_getDownloads"),
    queue:          (name: string, url: string, targetPath: string) => call ("sampler_queueDownload", name, url, targetPath),
    pause:          (id: number) => call ("sampler_pauseDownload", id),
    resume:         (id: number) => call ("sampler_resumeDownload", id),
    cancel:         (id: number) => call ("sampler_cancelDownload", id),
    retry:          (id: number, newFolder?: string) =>
                        newFolder === undefined ? call ("sampler_retryDownload", id) : call ("sampler_retryDownload", id, newFolder),
    clear:          () => call ("sampler_clearDownloads"),
};
