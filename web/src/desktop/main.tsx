import { render } from "solid-js/web";

import "../shared";
import "./desktop.css";
import { startAnalytics } from "./analytics";

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");

const stopAnalytics = startAnalytics();
window.addEventListener("pagehide", stopAnalytics, { once: true });

render(() => <main aria-label="Movanith" />, root);
