import { vitePreprocess } from "@sveltejs/vite-plugin-svelte";

export default {
    preprocess: vitePreprocess(),
    compilerOptions: {
        // class: and @const stay supported; their successors are not worth a rewrite yet.
        warningFilter: (warning) => warning.code !== "class_directive_deprecated" && warning.code !== "const_tag_deprecated"
    }
};
