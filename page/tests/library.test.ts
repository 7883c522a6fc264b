import { describe, expect, it } from "vitest";
import { get } from "svelte/store";
import { availableMappings, availableMappingsUpdated, libraryNotice, loadLibrary, mappingsFolderFound, mappingsPath } from "../src/lib/stores/library";
import { installFakeHost } from "./fakeHost";

const piano = { path: "/drive/pianos/grand.sm2", name: "piano", available: false };

describe ("the mappings folder", () =>
{
    it.each ([
        [ "not looked through yet",           null,      true,  "Looking through the folder…" ],
        [ "on a drive that is not connected", [],        false, "The folder /drive/pianos is not there: is its drive connected?" ],
        [ "gone, with pianos it held",        [ piano ], false, "The folder /drive/pianos is not there: is its drive connected?" ],
        [ "there and empty",                  [],        true,  "No piano in this folder yet. Download one, or choose the folder that holds yours." ],
        [ "there with pianos",                [ piano ], true,  null ],
    ]) ("%s", (_what, list, found, notice) =>
    {
        expect (libraryNotice (list, found, "/drive/pianos")).toBe (notice);
    });

    it ("is not there when the engine says so, at start and in its news", async () =>
    {
        installFakeHost ({
            sampler_getAvailableMappings: () => [],
            sampler_getMappingsPath: () => "/drive/pianos",
            sampler_getActiveMapping: () => null,
            sampler_getMappingsPathExists: () => false,
        });

        await loadLibrary();
        expect (libraryNotice (get (availableMappings), get (mappingsFolderFound), get (mappingsPath))).toContain ("is not there");

        availableMappingsUpdated ([ { ...piano, available: true } ], true);
        expect (libraryNotice (get (availableMappings), get (mappingsFolderFound), get (mappingsPath))).toBeNull();
    });
});
