import { get, writable } from "svelte/store";
import { parameters as native, reportFailure, type DisplayValue, type Param } from "../native";
import { perFrame, type FrameRequest } from "../schedule";

export interface ParamView extends Param
{
    display: DisplayValue | null;
}

/** Every parameter in load order, host and internal ones. */
export const parameterList = writable<ParamView[]> ([]);

// Events that came before the list are applied once it arrives.
const pendingValues = new Map<string, number>();
const pendingConfigs = new Map<string, Param>();
let loaded = false;

function replace (uid: string, change: (p: ParamView) => ParamView)
{
    parameterList.update (list => list.map (p => (p.uid === uid ? change (p) : p)));
}

export function setParameters (list: Param[])
{
    loaded = true;

    const views = list.map (p =>
    {
        const config = pendingConfigs.get (p.uid);
        const base: Param = config ?? p;
        const value01 = pendingValues.get (p.uid) ?? base.value01;
        return { ...base, value01, display: null } as ParamView;
    });

    pendingValues.clear();
    pendingConfigs.clear();
    parameterList.set (views);

    for (const p of views)
        refreshDisplay (p.uid);
}

export async function loadParameters ()
{
    const list = await native.list();
    setParameters (list ?? []);
}

export function getParameter (uid: string): ParamView | undefined
{
    return get (parameterList).find (p => p.uid === uid);
}

/** A value from the host, automation or a preset. */
export function parameterValueChanged (uid: string, value01: number)
{
    if (! loaded)
    {
        pendingValues.set (uid, value01);
        return;
    }

    replace (uid, p => ({ ...p, value01 }));
    refreshDisplay (uid);
}

export function parameterConfigChanged (param: Param)
{
    if (! loaded)
    {
        pendingConfigs.set (param.uid, param);
        return;
    }

    replace (param.uid, p => ({ ...param, display: p.display }));
    refreshDisplay (param.uid);
}

const displayRequests = new Map<string, () => void> ();

/** Asks for the display text of the parameter's current value, once per frame at most. */
export function refreshDisplay (uid: string)
{
    let request = displayRequests.get (uid);

    if (request === undefined)
    {
        request = perFrame (() =>
        {
            const p = getParameter (uid);

            if (p === undefined)
                return;

            native.displayValue (uid, p.value01)
                  .then (display => { if (display !== null) replace (uid, q => ({ ...q, display })); })
                  .catch (reportFailure);
        });

        displayRequests.set (uid, request);
    }

    request();
}

//==============================================================================
// Edits from the page: the control moves at once; the native side hears the newest value once
// per frame, inside a gesture.

const sendRequests = new Map<string, FrameRequest<[ number ]>> ();

function sendValue (uid: string, value01: number)
{
    let request = sendRequests.get (uid);

    if (request === undefined)
    {
        request = perFrame ((v: number) => { native.update (uid, v).catch (reportFailure); });
        sendRequests.set (uid, request);
    }

    request (value01);
}

export function beginEdit (uid: string)
{
    native.startGesture (uid).catch (reportFailure);
}

export function editValue (uid: string, value01: number)
{
    const v = Math.min (1, Math.max (0, value01));
    replace (uid, p => ({ ...p, value01: v }));
    sendValue (uid, v);
    refreshDisplay (uid);
}

export function endEdit (uid: string)
{
    // After the last value of the drag has gone out, here and now: the one still waiting for its
    // frame would reach the engine after the gesture ended.
    sendRequests.get (uid)?.cancel();
    const p = getParameter (uid);

    if (p !== undefined)
        native.update (uid, p.value01).catch (reportFailure);

    native.endGesture (uid).catch (reportFailure);
}

/** One complete edit, as for a double click or a menu choice. */
export function setValue (uid: string, value01: number)
{
    beginEdit (uid);
    editValue (uid, value01);
    endEdit (uid);
}

export async function stepValue (uid: string, step: number)
{
    beginEdit (uid);

    try
    {
        const value01 = await native.increment (uid, step, false);

        if (value01 !== null)
            parameterValueChanged (uid, value01);
    }
    finally
    {
        native.endGesture (uid).catch (reportFailure);
    }
}

/** Sets the value from typed text through the parameter's own text parser. */
export async function setFromText (uid: string, text: string)
{
    await native.setDisplayValue (uid, text);
    const value01 = await native.textToValue01 (uid, text);

    if (value01 !== null)
        parameterValueChanged (uid, value01);
}

/** A value as hosts show it, the unit right after the number ("180ms"): the form every parameter's
    parser reads back as the same value, where a bare number would be read in its base unit. */
export function displayText (display: DisplayValue | null | undefined): string
{
    return display != null ? display.value + display.suffix : "";
}

/** Sets the value from text typed over shown, the text the field opened with. Text left as it was
    sends nothing: the shown value is rounded, so reading it back could still move the value. */
export async function commitTypedText (uid: string, shown: string, typed: string)
{
    const text = typed.trim();

    if (text !== "" && text !== shown.trim())
        await setFromText (uid, text);
}

export async function setLocked (uid: string, locked: boolean)
{
    await native.setLocked (uid, locked);
    replace (uid, p => ({ ...p, locked }));
}

export async function setConfig (uid: string, index: number)
{
    await native.setConfig (uid, index);
    replace (uid, p => ({ ...p, configIndex: index }));
    refreshDisplay (uid);
}

/** Forgets everything; for the tests. */
export function resetParameters ()
{
    loaded = false;
    pendingValues.clear();
    pendingConfigs.clear();
    parameterList.set ([]);
}
