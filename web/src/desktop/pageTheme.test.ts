import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("solid-js", async (original) => ({ ...(await original<object>()) }));

// A system preference that a test can change while the page runs.
function systemPrefers(light: boolean) {
  const listeners = new Set<(event: { matches: boolean }) => void>();
  const query = {
    matches: light,
    addEventListener: (_: string, listener: (event: { matches: boolean }) => void) => listeners.add(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return (nowLight: boolean) => {
    query.matches = nowLight;
    for (const listener of listeners) listener({ matches: nowLight });
  };
}

async function freshTheme() {
  vi.resetModules();
  return import("./pageTheme");
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("theme", () => {
  it("a stored choice wins over the system and ignores its changes", async () => {
    const change = systemPrefers(false);
    localStorage.setItem("movanith-theme", "light");
    const theme = await freshTheme();
    theme.applyStoredTheme();
    expect([theme.theme(), document.documentElement.dataset.theme]).toEqual(["light", "light"]);
    change(false);
    expect(theme.theme()).toBe("light");
  });

  it.each([[null], ["blue"], [""]])("with %j stored the system decides", async (stored) => {
    const change = systemPrefers(true);
    if (stored !== null) localStorage.setItem("movanith-theme", stored);
    const theme = await freshTheme();
    theme.applyStoredTheme();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    expect(theme.theme()).toBe("light");
    change(false);
    expect(theme.theme()).toBe(stored === null ? "dark" : "light");
  });

  it("toggling writes the attribute and the storage", async () => {
    systemPrefers(false);
    const theme = await freshTheme();
    theme.applyStoredTheme();
    theme.toggleTheme();
    expect([theme.theme(), document.documentElement.dataset.theme, localStorage.getItem("movanith-theme")]).toEqual(["light", "light", "light"]);
    theme.toggleTheme();
    expect(theme.theme()).toBe("dark");
  });

  it("a storage that throws counts as nothing stored", async () => {
    systemPrefers(true);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    const theme = await freshTheme();
    expect(() => theme.applyStoredTheme()).not.toThrow();
    expect(theme.theme()).toBe("light");
    theme.toggleTheme();
    expect(theme.theme()).toBe("dark");
  });
});
