import { describe, expect, it } from "vitest";
import { addJoint, defaultCurve, joints, moveControl, moveJoint, normalise, removeJoint, valueAt } from "../src/lib/curve";

describe ("velocity curve editing", () =>
{
    it ("keeps the ends at x 0 and 1 and inner joints between their neighbours", () =>
    {
        let curve = addJoint (addJoint (defaultCurve(), 0.3), 0.6);
        expect (joints (curve).map (p => p.x)).toEqual ([ 0, 0.3, 0.6, 1 ]);

        curve = moveJoint (curve, 0, { x: 0.4, y: 0.2 });
        expect (joints (curve)[0]).toEqual ({ x: 0, y: 0.2 });

        curve = moveJoint (curve, 1, { x: 0.9, y: 1.4 });
        expect (joints (curve)[1].x).toBeCloseTo (0.59);
        expect (joints (curve)[1].y).toBe (1);

        // Segments still meet, and every control point lies inside its segment.
        for (let i = 1; i < curve.segments.length; ++i)
            expect (curve.segments[i].start).toEqual (curve.segments[i - 1].end);

        for (const s of curve.segments)
            expect (s.control.x).toBeGreaterThanOrEqual (s.start.x);

        curve = moveControl (curve, 2, { x: -1, y: 0.5 });
        expect (curve.segments[2].control.x).toBe (curve.segments[2].start.x);
    });

    it ("adds a joint on the curve and removes it again", () =>
    {
        const bent = moveControl (defaultCurve(), 0, { x: 0.8, y: 0.2 });
        const split = addJoint (bent, 0.5);
        expect (split.segments).toHaveLength (2);
        expect (joints (split)[1].y).toBeCloseTo (valueAt (bent, 0.5), 5);

        expect (removeJoint (split, 1).segments).toHaveLength (1);
        expect (removeJoint (split, 0).segments).toHaveLength (2);    // an end stays
    });

    it ("reads an engine curve in any segment order, and nothing as the linear curve", () =>
    {
        const shuffled = { segments: [ { start: { x: 0.5, y: 0.6 }, end: { x: 1, y: 1 }, control: { x: 0.7, y: 0.8 } },
                                       { start: { x: 0, y: 0 }, end: { x: 0.5, y: 0.5 }, control: { x: 0.2, y: 0.3 } } ] };
        expect (joints (normalise (shuffled)).map (p => p.x)).toEqual ([ 0, 0.5, 1 ]);
        expect (normalise (shuffled).segments[1].start).toEqual ({ x: 0.5, y: 0.5 });
        expect (normalise (null)).toEqual (defaultCurve());
        expect (valueAt (defaultCurve(), 0.3)).toBeCloseTo (0.3, 4);
    });
});
