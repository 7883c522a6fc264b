// Reading what was typed in a number field.

/** The number in a field's text, or null where there is none. An emptied field reads as
    Number ("") = 0, which would set 0 where the user only cleared the text. */
export function typedNumber (text: string): number | null
{
    if (text.trim() === "")
        return null;

    const value = Number (text);
    return Number.isFinite (value) ? value : null;
}
