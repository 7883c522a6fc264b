import { writable } from "svelte/store";

export type View = "play" | "presets" | "pianos" | "downloads" | "mapping" | "settings";

export const currentView = writable<View> ("play");

export interface Notice { id: number; text: string; error: boolean }

export const notices = writable<Notice[]> ([]);
let lastNotice = 0;

/** A short message at the bottom of the window that goes away by itself. */
export function notify (text: string, error = false)
{
    const id = ++lastNotice;
    notices.update (list => [ ...list.slice (-2), { id, text, error } ]);
    setTimeout (() => notices.update (list => list.filter (n => n.id !== id)), error ? 6000 : 3000);
}

/** Runs an action from a control, turning its failure into a notice. */
export async function attempt (action: () => Promise<unknown>, failureText?: string): Promise<boolean>
{
    try
    {
        await action();
        return true;
    }
    catch (error)
    {
        const reason = error instanceof Error ? error.message : String (error);
        notify (failureText !== undefined ? failureText + ": " + reason : reason, true);
        return false;
    }
}
