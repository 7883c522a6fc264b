// The events the native side sends: scripts calling window.ui.NAME (...), evaluated through
// window.ui.evaluate. Each handler hands its arguments to a store, so nothing depends on the
// interface being on screen yet.

import * as parameters from "./stores/parameters";
import * as keyboard from "./stores/keyboard";
import * as presets from "./stores/presets";
import * as library from "./stores/library";
import * as downloads from "./stores/downloads";
import * as settings from "./stores/settings";

type Handler = (...args: never[]) => void;

export const eventHandlers: Record<string, Handler> = {
    updateParameterState:           parameters.parameterValueChanged,
    onParameterConfigChanged:       parameters.parameterConfigChanged,
    noteOn:                         keyboard.noteOn,
    noteOff:                        keyboard.noteOff,
    notesChanged:                   keyboard.notesChanged,
    presetChanged:                  presets.presetChanged,
    reloadPresets:                  presets.reloadPresets,
    availableMappingsUpdated:       library.availableMappingsUpdated,
    onMappingPathUpdated:           library.mappingPathUpdated,
    mappingUpdated:                 library.mappingUpdated,
    dataLoaded:                     library.dataLoaded,
    downloadProgressUpdated:        downloads.downloadProgressUpdated,
    velocityCurveUpdated:           settings.velocityCurveUpdated,
    onTuningLoaded:                 settings.tuningLoaded,
    onDevicesChanged:               settings.devicesChanged,
    juceFileOpened:                 settings.filesOpened,
    // Sent by parts the page shows nothing of; taken so that they are not reported as errors.
    processorValueUpdated:          () => {},
    configValueUpdated:             () => {},
    onSignal:                       () => {},
    modMatrixUpdated:               () => {},
    onRecentVoiceUpdated:           () => {},
    onMonolithConversionProgress:   () => {},
};

export interface UIObject
{
    evaluate: (script: string) => void;
    onUIOpened?: () => void;
    [name: string]: unknown;
}

/** Installs every handler on the page's ui object and an evaluate that runs the scripts. A
    failing script is reported and never stops the ones after it. */
export function installEventHandlers (ui: UIObject, onOpened: () => void)
{
    for (const [ name, handler ] of Object.entries (eventHandlers))
    {
        ui[name] = (...args: never[]) =>
        {
            try
            {
                handler (...args);
            }
            catch (error)
            {
                console.warn ("event " + name + " failed", error);
            }
        };
    }

    ui.onUIOpened = onOpened;

    ui.evaluate = (script: string) =>
    {
        try
        {
            // Indirect, so the script sees only globals.
            (0, eval) (script);
        }
        catch (error)
        {
            console.warn ("event script failed", error);
        }
    };
}
