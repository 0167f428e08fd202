import { render } from "solid-js/web";

import "../shared";
import "./mobile.css";

const root = document.getElementById("app");
if (!root) throw new Error("Missing app root.");

render(() => <main aria-label="Movanith" />, root);
