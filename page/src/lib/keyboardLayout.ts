// Where each key of a piano keyboard lies, so the keyboard and the mapping view above it agree.

export interface KeyRect
{
    note: number;
    x: number;
    width: number;
    black: boolean;
}

const blackInOctave = [ false, true, false, true, false, false, true, false, true, false, true, false ];

export function isBlack (note: number): boolean
{
    return blackInOctave[((note % 12) + 12) % 12];
}

/** The keys from low to high (both included) across a width; white keys first, then black. */
export function layoutKeys (low: number, high: number, width: number): KeyRect[]
{
    let whiteCount = 0;

    for (let n = low; n <= high; ++n)
        if (! isBlack (n))
            ++whiteCount;

    const whiteWidth = width / Math.max (1, whiteCount);
    const blackWidth = whiteWidth * 0.62;
    const whites: KeyRect[] = [];
    const blacks: KeyRect[] = [];
    let x = 0;

    for (let n = low; n <= high; ++n)
    {
        if (isBlack (n))
        {
            blacks.push ({ note: n, x: x - blackWidth / 2, width: blackWidth, black: true });
        }
        else
        {
            whites.push ({ note: n, x, width: whiteWidth, black: false });
            x += whiteWidth;
        }
    }

    return [ ...whites, ...blacks ];
}

/** The middle of a note's key in x; notes outside the range are placed at the edges. */
export function noteCentre (keys: KeyRect[], note: number): number
{
    const key = keys.find (k => k.note === note);

    if (key !== undefined)
        return key.x + key.width / 2;

    const first = keys.reduce ((a, b) => (a.note < b.note ? a : b));
    const last = keys.reduce ((a, b) => (a.note > b.note ? a : b));
    return note < first.note ? first.x : last.x + last.width;
}

/** The note under a point: black keys lie over the white ones in their upper part. */
export function noteAt (keys: KeyRect[], x: number, y: number, height: number, blackHeight = 0.62): number | null
{
    if (y <= height * blackHeight)
        for (const key of keys)
            if (key.black && x >= key.x && x < key.x + key.width)
                return key.note;

    for (const key of keys)
        if (! key.black && x >= key.x && x < key.x + key.width)
            return key.note;

    return null;
}

export function noteName (note: number): string
{
    const names = [ "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" ];
    return names[((note % 12) + 12) % 12] + (Math.floor (note / 12) - 1);
}
