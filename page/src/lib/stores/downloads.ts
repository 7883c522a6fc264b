import { writable } from "svelte/store";
import { downloads as native, type DownloadProgress } from "../native";

export const DownloadStatus = {
    Queued: 0, Downloading: 1, Extracting: 2, Complete: 3, Cancelled: 4,
    Error: 5, Retrying: 6, NoFreeSpace: 7, Paused: 8, Verifying: 9
} as const;

const statusNames = [ "queued", "downloading", "unpacking", "complete", "cancelled",
                      "failed", "retrying", "no free space", "paused", "verifying" ];

export function statusText (status: number): string
{
    return statusNames[status] ?? "unknown";
}

export function isFinished (status: number): boolean
{
    return status === DownloadStatus.Complete || status === DownloadStatus.Cancelled
        || status === DownloadStatus.Error || status === DownloadStatus.NoFreeSpace;
}

export interface DownloadView extends DownloadProgress
{
    /** Bytes per second over the last few reports; 0 when not transferring. */
    speed: number;
}

export const downloadList = writable<DownloadView[]> ([]);

// Recent (time, bytes) pairs per job, for the speed.
const history = new Map<number, { time: number; bytes: number }[]> ();
const speedWindowMs = 3000;

let clock: () => number = () => Date.now();

/** For the tests: a clock they move themselves. */
export function setDownloadClock (fn: () => number)
{
    clock = fn;
}

function withSpeed (progress: DownloadProgress): DownloadView
{
    if (progress.status !== DownloadStatus.Downloading)
    {
        history.delete (progress.id);
        return { ...progress, speed: 0 };
    }

    const now = clock();
    const samples = (history.get (progress.id) ?? []).filter (s => now - s.time <= speedWindowMs && s.bytes <= progress.bytesDownloaded);
    samples.push ({ time: now, bytes: progress.bytesDownloaded });
    history.set (progress.id, samples);

    const first = samples[0];
    const seconds = (now - first.time) / 1000;
    const speed = seconds > 0 ? (progress.bytesDownloaded - first.bytes) / seconds : 0;
    return { ...progress, speed };
}

export function setDownloads (list: DownloadProgress[])
{
    history.clear();
    downloadList.set ((list ?? []).map (withSpeed));
}

export function downloadProgressUpdated (progress: DownloadProgress)
{
    const view = withSpeed (progress);

    downloadList.update (list =>
    {
        const index = list.findIndex (d => d.id === view.id);

        if (index < 0)
            return [ ...list, view ].sort ((a, b) => a.id - b.id);

        const next = list.slice();
        next[index] = view;
        return next;
    });
}

export async function loadDownloads ()
{
    setDownloads (await native.list());
}

/** Only https addresses are queued; the file lands in the mappings folder under the
    address's own file name. */
export function makeTarget (url: string, mappingsFolder: string): string
{
    let parsed: URL;

    try
    {
        parsed = new URL (url);
    }
    catch
    {
        throw new Error ("that is not a web address");
    }

    if (parsed.protocol !== "https:")
        throw new Error ("only https addresses can be downloaded");

    const last = decodeURIComponent (parsed.pathname.split ("/").pop() ?? "");
    const name = last.replace (/[\\/:*?"<>|\u0000-\u001f]/g, "").replace (/^\.+/, "");

    if (name === "")
        throw new Error ("the address names no file");

    if (mappingsFolder === "")
        throw new Error ("the mappings folder is not known yet");

    const separator = mappingsFolder.includes ("\\") && ! mappingsFolder.includes ("/") ? "\\" : "/";
    return mappingsFolder.replace (/[\\/]+$/, "") + separator + name;
}

export async function queueDownload (name: string, url: string, mappingsFolder: string)
{
    const target = makeTarget (url.trim(), mappingsFolder);
    await native.queue (name.trim() !== "" ? name.trim() : target.split (/[\\/]/).pop()!, url.trim(), target);
}

export async function clearDownloads ()
{
    await native.clear();
    history.clear();
    downloadList.set ([]);
}

export function formatBytes (bytes: number): string
{
    if (! Number.isFinite (bytes) || bytes <= 0)
        return "0 B";

    const units = [ "B", "KB", "MB", "GB" ];
    let value = bytes;
    let unit = 0;

    while (value >= 1000 && unit < units.length - 1)
    {
        value /= 1000;
        ++unit;
    }

    return (unit === 0 ? value.toFixed (0) : value.toFixed (value < 10 ? 1 : 0)) + " " + units[unit];
}
