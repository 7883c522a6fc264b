import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";
import legacy from "@vitejs/plugin-legacy";

// The bundle is embedded in the program and served from its resource table, where only a file's
// name (not its folder) finds it: every emitted name must stay unique.
export default defineConfig ({
    base: "/",
    plugins: [
        svelte(),
        legacy ({ targets: [ "defaults", "safari >= 11" ], renderModernChunks: true })
    ],
    build: {
        outDir: process.env.CORVANTIDE_PAGE_OUT ?? "dist",
        emptyOutDir: true,
        assetsInlineLimit: 0,
        reportCompressedSize: false,
        modulePreload: { polyfill: false }
    },
    test: {
        include: [ "tests/**/*.test.ts" ],
        environment: "node"
    }
});
