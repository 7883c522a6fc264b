import "./styles.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { installEventHandlers, type UIObject } from "./lib/events";
import { installKeyForwarding } from "./lib/keys";
import { util, reportFailure } from "./lib/native";
import { nextFrame } from "./lib/schedule";
import { loadEverything } from "./lib/startup";

const page = window as unknown as { ui?: UIObject };
const ui: UIObject = page.ui ?? (page.ui = { evaluate: () => {} });
let shown = false;

// A page made ready ahead of its editor is told when an editor takes it, and shows at once.
installEventHandlers (ui, () =>
{
    if (shown)
        util.setUILoaded (false).catch (reportFailure);
});

installKeyForwarding (document);

const firstScreen = loadEverything();
const longestWaitMs = 350;

Promise.race ([ firstScreen, new Promise (resolve => setTimeout (resolve, longestWaitMs)) ]).then (() =>
{
    const target = document.getElementById ("app")!;
    target.replaceChildren();
    mount (App, { target });

    // Faded in once the first frame with the interface is drawn.
    nextFrame (() => nextFrame (() =>
    {
        shown = true;
        util.setUILoaded (true).catch (reportFailure);
    }));
});
