import { render } from "solid-js/web";

import { defineIcons } from "../kit";
import { iconSlots } from "../shared";
import "./desktop.css";
import { startAnalytics } from "./analytics";
import { AppRoot } from "./appRoot";
import { applyStoredTheme } from "./pageTheme";

// The stored theme first, so that nothing is ever drawn in the other one.
applyStoredTheme();

// The kit draws its own glyphs from the page's icon set, registered before anything renders.
defineIcons(iconSlots);

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");

const stopAnalytics = startAnalytics();
window.addEventListener("pagehide", stopAnalytics, { once: true });

render(() => <AppRoot />, root);
