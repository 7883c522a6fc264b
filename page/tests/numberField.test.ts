import { describe, expect, it } from "vitest";
import { typedNumber } from "../src/lib/numberField";

describe ("a typed number", () =>
{
    // [field text, the number it sets (null: nothing changes)]
    it.each ([
        [ "",      null ],
        [ "   ",   null ],
        [ "abc",   null ],
        [ "0",     0 ],
        [ " 12.5", 12.5 ],
        [ "-3",    -3 ],
    ]) ("%j sets %s", (text, expected) =>
    {
        expect (typedNumber (text)).toBe (expected);
    });
});
