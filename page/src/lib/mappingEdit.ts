import type { Mapping } from "./native";

/** A sound point by its place in the mapping. */
export interface PointRef { layer: number; group: number; point: number }

export function countPoints (mapping: Mapping | null): number
{
    let count = 0;

    for (const layer of mapping?.layers ?? [])
        for (const group of layer.noteGroups ?? [])
            count += group.soundPoints?.length ?? 0;

    return count;
}

/** A copy of the mapping with one point moved; everything else is left as the engine sent it. */
export function movePoint (mapping: Mapping, ref: PointRef, note: number, velocity: number): Mapping
{
    const copy = structuredClone (mapping) as Mapping;
    const point = copy.layers[ref.layer]?.noteGroups[ref.group]?.soundPoints[ref.point];

    if (point === undefined)
        throw new Error ("that sound is no longer in the mapping");

    point.pointMidiNote = Math.min (127, Math.max (0, Math.round (note)));
    point.pointVelocity = Math.min (1, Math.max (0, Math.round (velocity * 1000) / 1000));
    return copy;
}
