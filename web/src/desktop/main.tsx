import { render } from "solid-js/web";

import { defineIcons } from "../kit";
import { iconSlots } from "../shared";
import "./desktop.css";
import { startAnalytics } from "./analytics";

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");

// The kit draws its own glyphs from the page's icon set, registered before anything renders.
defineIcons(iconSlots);

const stopAnalytics = startAnalytics();
window.addEventListener("pagehide", stopAnalytics, { once: true });

render(() => <main aria-label="Movanith" />, root);
