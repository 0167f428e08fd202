import { render } from "solid-js/web";

import { defineIcons } from "../kit/icons";
import "../kit/styles";
import { iconSlots } from "../shared";
import { PhoneApp } from "./app";
import rootStyles from "./app.module.css";
import { startRouting, takeLinkCapability } from "./core";
import "./mobile.css";

// The capability leaves the address (and the history) before anything is drawn.
takeLinkCapability();
startRouting();

// The kit draws its own glyphs from the page's icon set, registered before anything renders.
defineIcons(iconSlots);

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");
root.classList.add(rootStyles.root ?? "");

render(() => <PhoneApp />, root);
