import { describe, expect, it } from "vitest";
import { MeterModel, peakHoldMs } from "../src/lib/meter";

describe ("output meter", () =>
{
    it ("rests only when neither a level nor a peak mark shows", () =>
    {
        const cases: { left: number; right: number; resting: boolean }[] = [
            { left: 0, right: 0, resting: true },
            { left: 0.0005, right: 0, resting: true },        // below the -60 dB floor
            { left: 0, right: 0.01, resting: false },
            { left: 0.5, right: 0.5, resting: false },
            { left: Number.NaN, right: 0, resting: true }
        ];

        for (const c of cases)
        {
            const meter = new MeterModel();
            meter.setLevels (c.left, c.right);
            meter.advance (0);
            expect (meter.isResting(), JSON.stringify (c)).toBe (c.resting);
        }
    });

    it ("keeps a note's peak mark for its hold time after the sound stops, then rests", () =>
    {
        const meter = new MeterModel();
        meter.setLevels (0.3, 0.2);
        meter.advance (1000);
        meter.setLevels (0, 0);
        meter.advance (1000 + peakHoldMs / 2);
        expect (meter.isResting()).toBe (false);

        meter.advance (1000 + peakHoldMs + 1);
        expect (meter.isResting()).toBe (true);
    });
});
