import { writable } from "svelte/store";
import { sampler, reportFailure, type KeyEntry, type NoteState } from "../native";

/** Per key: 0 free, 1 held by the sustain pedal, 2 pressed; and the velocity it sounds with. */
export interface KeyboardPicture
{
    pressed: Uint8Array;
    velocity: Float32Array;
}

function emptyPicture (): KeyboardPicture
{
    return { pressed: new Uint8Array (128), velocity: new Float32Array (128) };
}

export const keyboard = writable<KeyboardPicture> (emptyPicture());

function validNote (note: number)
{
    return Number.isInteger (note) && note >= 0 && note < 128;
}

function setKey (note: number, state: NoteState | null)
{
    if (! validNote (note))
        return;

    keyboard.update (picture =>
    {
        const next = { pressed: picture.pressed.slice(), velocity: picture.velocity.slice() };
        next.pressed[note] = state?.pressedState ?? 0;
        next.velocity[note] = state?.velocity ?? 0;
        return next;
    });
}

export function noteOn (note: number, state: NoteState)
{
    setKey (note, state);
}

export function noteOff (note: number, state: NoteState)
{
    setKey (note, { ...state, pressedState: 0 });
}

/** The whole picture: every key not listed is free. */
export function notesChanged (keys: KeyEntry[])
{
    const next = emptyPicture();

    for (const key of keys ?? [])
    {
        if (! validNote (key.note))
            continue;

        next.pressed[key.note] = key.state?.pressedState ?? 0;
        next.velocity[key.note] = key.state?.velocity ?? 0;
    }

    keyboard.set (next);
}

// Notes played with the mouse: at most one sounding per pointer, each ended exactly once.
const playedByPointer = new Map<number, number> ();

export function playNote (pointer: number, note: number, velocity: number)
{
    const previous = playedByPointer.get (pointer);

    if (previous === note)
        return;

    if (previous !== undefined)
        sampler.noteOff (previous).catch (reportFailure);

    playedByPointer.set (pointer, note);
    sampler.noteOn (note, Math.min (1, Math.max (0.01, velocity))).catch (reportFailure);
}

export function releaseNote (pointer: number)
{
    const previous = playedByPointer.get (pointer);

    if (previous === undefined)
        return;

    playedByPointer.delete (pointer);
    sampler.noteOff (previous).catch (reportFailure);
}
