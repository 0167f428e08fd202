// First of all: the pairing check starts before the views are set up and drawn.
import { earlyPairing } from "./early";

import { render } from "solid-js/web";

import { defineIcons } from "../kit/icons";
// The kit's rules for the controls the phone has, ahead of the page's own; the desktop's other
// controls (menus, dialogs, selects, switches) bring theirs with the desktop page.
import "../kit/kit.css";
import "../kit/tooltip.css";
import "../kit/button.css";
import "../kit/field.css";
import "../kit/segmented.css";
import { iconSlots } from "../shared";
import { PhoneApp } from "./app";
import rootStyles from "./app.module.css";
import { adoptEarlyPairing, startRouting } from "./core";
import "./mobile.css";

// The capability left the address (and the history) before anything is drawn.
adoptEarlyPairing(earlyPairing);
startRouting();

// The kit draws its own glyphs from the page's icon set, registered before anything renders.
defineIcons(iconSlots);

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
root.classList.add(rootStyles.root ?? "");

render(() => <PhoneApp />, root);
