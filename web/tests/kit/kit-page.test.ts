// @vitest-environment node
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { promisify } from "node:util";

import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

// The kit page, built into a temporary folder, served on loopback and opened in Debian's chromium.
const web = resolve(import.meta.dirname, "../..");
const artifacts = resolve(web, "../test-artifacts/kit");
const run = promisify(execFile);

const mimeTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

let scratch: string;
let server: Server;
let origin: string;
let context: BrowserContext;
let page: Page;
const pageErrors: string[] = [];

function serve(root: string): Promise<Server> {
  const http = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://localhost").pathname);
    const file = normalize(join(root, path === "/" ? "index.html" : path));
    if (!file.startsWith(root + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "content-type": mimeTypes[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done) => http.listen(0, "127.0.0.1", () => done(http)));
}

async function openKit(theme: "light" | "dark") {
  await page.goto(`${origin}/?theme=${theme}`);
  await page.getByRole("heading", { name: "Kit", level: 1 }).waitFor();
}

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "movanith-kit-"));
  const out = join(scratch, "site");
  await run(
    process.execPath,
    [join(web, "node_modules/vite/bin/vite.js"), "build", "--config", "kit-test/vite.config.ts", "--outDir", out, "--logLevel", "error", "--bypass-lock"],
    { cwd: web },
  );
  server = await serve(out);
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  context = await chromium.launchPersistentContext(join(scratch, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1200, height: 900 },
    reducedMotion: "reduce",
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") pageErrors.push(message.text());
  });
  await mkdir(artifacts, { recursive: true });
}, 120_000);

afterAll(async () => {
  await context?.close();
  await new Promise((done) => (server ? server.close(done) : done(undefined)));
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

describe("kit page in chromium", { timeout: 60_000 }, () => {
  it("draws both themes from the tokens and saves a screenshot of each", async () => {
    const colours: Record<string, string> = {};
    for (const theme of ["light", "dark"] as const) {
      await openKit(theme);
      colours[theme] = await page.evaluate(() => getComputedStyle(document.body).color);
      await page.screenshot({ path: join(artifacts, `kit-${theme}.png`), fullPage: true });
    }
    expect(colours.light).not.toBe(colours.dark);
    expect(pageErrors).toEqual([]);
  });

  it("names every control and uses the expected roles", async () => {
    await openKit("dark");
    const tree = await page.locator("body").ariaSnapshot();
    const interactive = /^\s*- (button|link|checkbox|switch|combobox|textbox|searchbox|spinbutton|radio|menuitem|slider)\b(?! ")/;
    expect(tree.split("\n").filter((line) => interactive.test(line))).toEqual([]);

    const expected: Array<[Parameters<Page["getByRole"]>[0], string]> = [
      ["button", "Rescan"],
      ["button", "Open settings"],
      ["button", "Switch to dark theme"],
      ["button", "Clear"],
      ["button", "Decrease"],
      ["button", "Increase"],
      ["button", "Show password"],
      ["button", "Clear all tags"],
      ["searchbox", "Search titles"],
      ["textbox", "Folder name"],
      ["spinbutton", "Episodes"],
      ["switch", "Launch at login"],
      ["switch", "Use the graphics card when converting"],
      ["combobox", "Show"],
      ["radiogroup", "Show"],
      ["radio", "Recently added"],
    ];
    const missing: string[] = [];
    for (const [role, name] of expected) {
      if ((await page.getByRole(role, { name, exact: true }).count()) === 0) missing.push(`${role} "${name}"`);
    }
    expect(missing).toEqual([]);
    // Spinners are polite status regions whose hidden label is what gets read.
    for (const label of ["Loading", "Sending command"]) {
      expect(await page.getByRole("status").filter({ hasText: new RegExp(`^${label}$`) }).count()).toBe(1);
    }
    expect(await page.getByRole("button", { name: "Settings page" }).getAttribute("aria-pressed")).toBe("true");

    // Helper and error texts describe their inputs; the error is an alert.
    const described = await page.getByRole("textbox", { name: "Folder name" }).getAttribute("aria-describedby");
    expect(await page.locator(`[id="${described}"]`).textContent()).toBe("Shown in the folder menu");
    const path = page.getByRole("textbox", { name: "Library path" });
    const ids = ((await path.getAttribute("aria-describedby")) ?? "").split(" ");
    expect(ids).toHaveLength(1);
    expect(await page.locator(`[id="${ids[0]}"]`).getAttribute("role")).toBe("alert");
    expect(await page.getByRole("alert").textContent()).toBe("Choose a folder first");
    expect(await path.getAttribute("required")).not.toBeNull();
  });

  it("repeats an icon button's name as its tooltip, or shows the given text", async () => {
    await openKit("dark");
    await page.getByRole("button", { name: "Switch to dark theme" }).hover();
    await expect.poll(() => page.getByRole("tooltip").textContent()).toBe("Switch to dark theme");
    await page.mouse.move(0, 0);
    await page.getByRole("button", { name: "Open settings" }).hover();
    await expect.poll(() => page.getByRole("tooltip").textContent()).toBe("Settings");
    await page.mouse.move(0, 0);
    // A keyboard focus shows the tooltip too, on the first focus of a button never hovered.
    await page.getByRole("button", { name: "Switch to dark theme" }).focus();
    for (const name of ["Search titles", "Cast to TV"]) {
      await page.keyboard.press("Tab");
      expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe(name);
      await expect.poll(() => page.getByRole("tooltip").filter({ hasText: name }).count()).toBe(1);
    }
  });

  it("runs an action once, holds it pending, then announces success", async () => {
    await openKit("dark");
    // The states last half a second or so: the page records each as it comes, since a poll from
    // here can miss one on a loaded machine. A click while the success shows is made right then.
    await page.evaluate(() => {
      interface Seen {
        states: Record<string, string[]>;
        busy: string[];
        announced: Array<{ role: string | null; text: string | null }>;
      }
      const seen: Seen = { states: {}, busy: [], announced: [] };
      (window as unknown as { seen: Seen }).seen = seen;
      new MutationObserver((changes) => {
        for (const change of changes) {
          const button = change.target as HTMLElement;
          const name = button.textContent?.trim() ?? "";
          const state = button.dataset.state ?? "";
          const states = (seen.states[name] ??= []);
          if (states.at(-1) === state) continue;
          states.push(state);
          if (name !== "Rescan") continue;
          if (state === "pending") seen.busy.push(button.getAttribute("aria-busy") ?? "");
          if (state === "success") {
            const announcement = button.nextElementSibling;
            seen.announced.push({ role: announcement?.getAttribute("role") ?? null, text: announcement?.textContent ?? null });
            button.click();
          }
        }
      }).observe(document.body, { attributes: true, attributeFilter: ["data-state"], subtree: true });
    });
    const seen = () =>
      page.evaluate(() => (window as unknown as { seen: { states: Record<string, string[]> } }).seen);

    await page.getByRole("button", { name: "Rescan" }).dblclick();
    await expect.poll(async () => (await seen()).states["Rescan"]).toEqual(["pending", "success", "idle"]);
    expect(await page.getByTestId("runs").textContent()).toBe("runs 1");
    expect(await seen()).toMatchObject({ busy: ["true"], announced: [{ role: "status", text: "Done" }] });

    await page.getByRole("button", { name: "Retry" }).click();
    await expect.poll(async () => (await seen()).states["Retry"]).toEqual(["pending", "error", "idle"]);
    expect(pageErrors).toEqual([]);
  });

  it("opens modal dialogs that Escape, Close and the backdrop close, returning focus", async () => {
    await openKit("dark");
    const opener = page.getByRole("button", { name: "Open dialog" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "Remove folder?" });
    await dialog.waitFor();
    const box = await dialog.boundingBox();
    expect(box!.width).toBeLessThanOrEqual(400);
    expect(box!.width).toBeGreaterThan(300);
    await expect.poll(() => dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await expect.poll(() => dialog.getByRole("button", { name: "Close", exact: true }).count()).toBe(1);
    await page.screenshot({ path: join(artifacts, "kit-dialog-dark.png") });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => opener.evaluate((el) => el === document.activeElement)).toBe(true);

    await opener.click();
    await dialog.getByRole("button", { name: "Close", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    // An input marked for it takes the first focus; the md size is at most 520 px wide.
    await page.getByRole("button", { name: "Rename" }).click();
    const form = page.getByRole("dialog", { name: "Rename folder" });
    await form.waitFor();
    expect((await form.boundingBox())!.width).toBeLessThanOrEqual(520);
    const name = form.getByRole("textbox", { name: "Name" });
    await expect.poll(() => name.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.mouse.click(5, 5);
    await form.waitFor({ state: "detached" });
  });

  it("offers a labelled menu with radio items, a separator and a disabled item", async () => {
    await openKit("dark");
    await page.getByRole("button", { name: "Folders" }).click();
    const menu = page.getByRole("menu", { name: "Filter by folder" });
    await menu.waitFor();
    expect(await menu.getByRole("menuitemradio").count()).toBe(3);
    expect(await menu.getByRole("separator").count()).toBe(1);
    expect(await menu.getByRole("menuitem", { name: "No folders added" }).getAttribute("aria-disabled")).toBe("true");
    await menu.getByRole("menuitemradio", { name: "Movies" }).click();
    await menu.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Movies" }).waitFor();
  });

  it("works the field buttons, the switch, the select and the segments", async () => {
    await openKit("light");
    const note = page.getByRole("textbox", { name: "Note" });
    await page.getByRole("button", { name: "Clear", exact: true }).first().click();
    expect(await note.inputValue()).toBe("");
    expect(await page.getByRole("button", { name: "Clear", exact: true }).count()).toBe(1);

    const episodes = page.getByRole("spinbutton", { name: "Episodes" });
    await page.getByRole("button", { name: "Increase" }).click();
    expect(await episodes.inputValue()).toBe("4");
    await page.getByRole("button", { name: "Decrease" }).click();
    await page.getByRole("button", { name: "Decrease" }).click();
    expect(await episodes.inputValue()).toBe("2");

    await page.getByRole("button", { name: "Show password" }).click();
    await page.getByRole("button", { name: "Hide password" }).waitFor();
    expect(await page.getByLabel("Password", { exact: true }).getAttribute("type")).toBe("text");

    await page.getByRole("button", { name: "Clear all tags" }).click();
    await expect.poll(() => page.getByText("Mystery").count()).toBe(0);

    const login = page.getByRole("switch", { name: "Launch at login" });
    expect(await login.isChecked()).toBe(false);
    await login.click({ force: true });
    await expect.poll(() => login.isChecked()).toBe(true);

    await page.getByRole("combobox", { name: "Show" }).click();
    await page.getByRole("option", { name: "Series" }).click();
    await expect.poll(() => page.getByRole("combobox", { name: "Show" }).textContent()).toContain("Series");

    await page.getByRole("radio", { name: "Series" }).check({ force: true });
    await expect.poll(() => page.getByRole("radio", { name: "Series" }).isChecked()).toBe(true);
    expect(pageErrors).toEqual([]);
  });
});
