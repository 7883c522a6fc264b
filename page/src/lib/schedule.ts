// Timing helpers over the page's globals, so components and stores never reach for window.

const raf: ((fn: () => void) => unknown) | undefined =
    typeof requestAnimationFrame === "function" ? (fn) => requestAnimationFrame (fn) : undefined;

/** Runs fn before the next frame (or soon, where there are no frames). */
export function nextFrame (fn: () => void)
{
    if (raf !== undefined)
        raf (fn);
    else
        setTimeout (fn, 16);
}

/** Runs fn once after this many milliseconds. */
export function afterDelay (fn: () => void, milliseconds: number)
{
    setTimeout (fn, milliseconds);
}

/** A request that perFrame returns; cancel() drops a run still waiting for its frame. */
export type FrameRequest<A extends unknown[]> = ((...args: A) => void) & { cancel: () => void };

/** A function that runs fn at most once per frame however often it is called, with the
    arguments of the last call. */
export function perFrame<A extends unknown[]> (fn: (...args: A) => void): FrameRequest<A>
{
    let pending: A | null = null;

    const request = (...args: A) =>
    {
        const wasPending = pending !== null;
        pending = args;

        if (! wasPending)
            nextFrame (() =>
            {
                if (pending === null)
                    return;

                const latest = pending;
                pending = null;
                fn (...latest);
            });
    };

    return Object.assign (request, { cancel: () => { pending = null; } });
}

/** The display's pixels per CSS pixel. */
export function pixelRatio (): number
{
    const ratio = (globalThis as { devicePixelRatio?: number }).devicePixelRatio;
    return typeof ratio === "number" && ratio > 0 ? ratio : 1;
}

/** Sizes a canvas's backing store to its CSS size at the display's pixel ratio and returns a
    context that draws in CSS pixels. */
export function prepareCanvas (canvas: HTMLCanvasElement): { ctx: CanvasRenderingContext2D; width: number; height: number } | null
{
    const ctx = canvas.getContext ("2d");

    if (ctx === null)
        return null;

    const ratio = pixelRatio();
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const pixelWidth = Math.max (1, Math.round (width * ratio));
    const pixelHeight = Math.max (1, Math.round (height * ratio));

    if (canvas.width !== pixelWidth || canvas.height !== pixelHeight)
    {
        canvas.width = pixelWidth;
        canvas.height = pixelHeight;
    }

    ctx.setTransform (ratio, 0, 0, ratio, 0, 0);
    return { ctx, width, height };
}

/** Keeps a pointer's events coming to an element while the button is held; a pointer the
    browser does not know (a synthetic event) simply is not captured. */
export function capturePointer (element: Element, pointerId: number)
{
    try
    {
        element.setPointerCapture (pointerId);
    }
    catch
    {
        // Nothing to capture.
    }
}
