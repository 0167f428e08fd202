// The page's routes, read from the location hash.
import { createSignal } from "solid-js";

import type { Route } from "./types";

const largestId = Number.MAX_SAFE_INTEGER;

/** A detail id must be a positive whole number; anything else names no title. */
function detailId(text: string): number {
  if (!/^[0-9]+$/.test(text)) return Number.NaN;
  const id = Number(text);
  return id >= 1 && id <= largestId ? id : Number.NaN;
}

export function parseRoute(hash: string): Route {
  let rest = hash.startsWith("#") ? hash.slice(1) : hash;
  if (rest === "") rest = "/";
  if (rest.startsWith("/movie/")) return { name: "detail", id: detailId(rest.slice(7)) };
  switch (rest) {
    case "/settings":
      return { name: "settings" };
    case "/notices":
      return { name: "notices" };
    case "/onboarding":
      return { name: "onboarding" };
    default:
      return { name: "library" };
  }
}

const [route, setRoute] = createSignal<Route>(parseRoute(location.hash));
window.addEventListener("hashchange", () => setRoute(parseRoute(location.hash)));

export { route };

/** Sets the hash unless it already names the path. */
export function goTo(path: string): void {
  if (location.hash !== `#${path}`) location.hash = path;
}
