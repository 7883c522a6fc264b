// The output meter's state: two levels and their peak marks, apart from the drawing.

export const meterFloorDb = -60;
export const meterTopDb = 6;

/** How long a peak mark stays before it falls to the level. */
export const peakHoldMs = 1500;

/** How often a meter at rest asks for the levels: a silent meter that asked every frame kept the
    page drawing and the bridge busy for ever, for a picture that does not change. */
export const restingPollMs = 100;

export const toDb = (level: number) => (level > 0 ? 20 * Math.log10 (level) : -Infinity);

/** Where a level in dB falls along the bar, 0 to 1. */
export const meterPosition = (db: number) => Math.min (1, Math.max (0, (db - meterFloorDb) / (meterTopDb - meterFloorDb)));

export class MeterModel
{
    levels = [ 0, 0 ];
    peaks = [ -Infinity, -Infinity ];
    private peakTimes = [ 0, 0 ];

    setLevels (left: number, right: number)
    {
        this.levels = [ left, right ];
    }

    /** Moves each peak mark up to its level, or down to it once held long enough. */
    advance (now: number)
    {
        for (let channel = 0; channel < 2; ++channel)
        {
            const db = toDb (this.levels[channel]);

            if (db > this.peaks[channel] || now - this.peakTimes[channel] > peakHoldMs)
            {
                this.peaks[channel] = db;
                this.peakTimes[channel] = now;
            }
        }
    }

    /** True when the bars show nothing: both levels at or below the floor and no peak mark. */
    isResting (): boolean
    {
        return [ 0, 1 ].every (channel => meterPosition (toDb (this.levels[channel])) <= 0
                                          && ! (Number.isFinite (this.peaks[channel]) && this.peaks[channel] > meterFloorDb));
    }
}
