// The light or dark choice: stored in local storage, else the system's preference.
import { createSignal } from "solid-js";

export type ThemeName = "light" | "dark";

export const themeStorageKey = "movanith-theme";

// A storage that throws (disabled, sandboxed) counts as nothing stored.
function stored(): ThemeName | null {
  try {
    const value = localStorage.getItem(themeStorageKey);
    return value === "light" || value === "dark" ? value : null;
  } catch {
    return null;
  }
}

function storedRaw(): string | null {
  try {
    return localStorage.getItem(themeStorageKey);
  } catch {
    return null;
  }
}

const lightQuery = () =>
  typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: light)") : null;

const [theme, setTheme] = createSignal<ThemeName>(lightQuery()?.matches ? "light" : "dark");

export { theme };

let following = false;

/** Applies the stored choice and follows the system while nothing is stored. */
export function applyStoredTheme(): void {
  const choice = stored();
  if (choice) {
    document.documentElement.setAttribute("data-theme", choice);
    setTheme(choice);
  }
  if (following) return;
  following = true;
  lightQuery()?.addEventListener("change", (event) => {
    if (storedRaw() === null) setTheme(event.matches ? "light" : "dark");
  });
}

export function toggleTheme(): void {
  const next: ThemeName = theme() === "light" ? "dark" : "light";
  document.documentElement.setAttribute("data-theme", next);
  try {
    localStorage.setItem(themeStorageKey, next);
  } catch {
    // The choice then lasts for this page only.
  }
  setTheme(next);
}
