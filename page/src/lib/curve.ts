// Editing a velocity curve: a chain of quadratic Bezier segments whose ends meet.

import type { CurvePoint, CurveSegment, SegmentCurve } from "./native";

export const defaultCurve = (): SegmentCurve => ({
    segments: [ { start: { x: 0, y: 0 }, end: { x: 1, y: 1 }, control: { x: 0.5, y: 0.5 } } ]
});

const clamp01 = (v: number) => Math.min (1, Math.max (0, v));

function copy (curve: SegmentCurve): CurveSegment[]
{
    return curve.segments.map (s => ({ start: { ...s.start }, end: { ...s.end }, control: { ...s.control } }));
}

/** The segments sorted by their start, each starting where the one before ends. */
export function normalise (curve: SegmentCurve | null): SegmentCurve
{
    if (curve === null || ! Array.isArray (curve.segments) || curve.segments.length === 0)
        return defaultCurve();

    const segments = copy (curve).sort ((a, b) => a.start.x - b.start.x);

    for (let i = 1; i < segments.length; ++i)
        segments[i].start = { ...segments[i - 1].end };

    return { segments };
}

/** The joints: the first segment's start, then every segment's end. */
export function joints (curve: SegmentCurve): CurvePoint[]
{
    return [ curve.segments[0].start, ...curve.segments.map (s => s.end) ];
}

/** Moves joint i; the first and the last keep their x, the others stay between their
    neighbours, and each control point stays inside its segment. */
export function moveJoint (curve: SegmentCurve, index: number, to: CurvePoint): SegmentCurve
{
    const segments = copy (curve);
    const count = segments.length;
    const all = joints ({ segments });
    const minGap = 0.01;
    let x = clamp01 (to.x);

    if (index === 0)
        x = 0;
    else if (index === count)
        x = 1;
    else
        x = Math.min (all[index + 1].x - minGap, Math.max (all[index - 1].x + minGap, x));

    const point = { x, y: clamp01 (to.y) };

    if (index > 0)
        segments[index - 1].end = { ...point };

    if (index < count)
        segments[index].start = { ...point };

    for (const s of segments)
        s.control = { x: Math.min (s.end.x, Math.max (s.start.x, s.control.x)), y: s.control.y };

    return { segments };
}

export function moveControl (curve: SegmentCurve, index: number, to: CurvePoint): SegmentCurve
{
    const segments = copy (curve);
    const s = segments[index];
    s.control = { x: Math.min (s.end.x, Math.max (s.start.x, clamp01 (to.x))), y: clamp01 (to.y) };
    return { segments };
}

function bezier (s: CurveSegment, t: number): CurvePoint
{
    const u = 1 - t;
    return {
        x: u * u * s.start.x + 2 * u * t * s.control.x + t * t * s.end.x,
        y: u * u * s.start.y + 2 * u * t * s.control.y + t * t * s.end.y
    };
}

/** The curve's value at x, found along the segment that covers it. */
export function valueAt (curve: SegmentCurve, x: number): number
{
    const s = curve.segments.find (seg => x <= seg.end.x) ?? curve.segments[curve.segments.length - 1];
    let lo = 0, hi = 1;

    for (let i = 0; i < 30; ++i)
    {
        const mid = (lo + hi) / 2;

        if (bezier (s, mid).x < x)
            lo = mid;
        else
            hi = mid;
    }

    return bezier (s, (lo + hi) / 2).y;
}

/** Splits the segment under x at x, on the curve; the new controls lie halfway. */
export function addJoint (curve: SegmentCurve, x: number): SegmentCurve
{
    const segments = copy (curve);
    const index = segments.findIndex (s => x > s.start.x + 0.02 && x < s.end.x - 0.02);

    if (index < 0)
        return { segments };

    const s = segments[index];
    const point = { x, y: valueAt ({ segments }, x) };
    const first = { start: s.start, end: point, control: { x: (s.start.x + x) / 2, y: (s.start.y + point.y) / 2 } };
    const second = { start: { ...point }, end: s.end, control: { x: (x + s.end.x) / 2, y: (point.y + s.end.y) / 2 } };
    segments.splice (index, 1, first, second);
    return { segments };
}

/** Removes an inner joint, joining its two segments. */
export function removeJoint (curve: SegmentCurve, index: number): SegmentCurve
{
    const segments = copy (curve);

    if (index <= 0 || index >= segments.length)
        return { segments };

    const a = segments[index - 1];
    const b = segments[index];
    const joined = { start: a.start, end: b.end, control: { x: (a.start.x + b.end.x) / 2, y: (a.start.y + b.end.y) / 2 } };
    segments.splice (index - 1, 2, joined);
    return { segments };
}
