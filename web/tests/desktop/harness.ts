// Shared pieces of the desktop page's browser tests: the built page served on loopback with the
// window's content-security policy, Debian's chromium, and a stand-in for the desktop layer's
// injected bridge whose commands answer from a table on the test's side.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { promisify } from "node:util";

import { type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";

import { testMovie } from "../../src/shared/testMovie";
import { launchChromium } from "../support/phone";
import type { Movie } from "../../src/shared/types";

const web = resolve(import.meta.dirname, "../..");
export const artifacts = resolve(web, "../test-artifacts/desktop-page");
const run = promisify(execFile);

const mimeTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
};

const windowDriver = resolve(web, "../build/tests/harness/movanith-window-driver");

/**
 * The window's policy for index.html: the text the window driver prints, once the driver is built;
 * until then the configuration's directives with the script hashes of the built files.
 */
async function windowPolicy(site: string): Promise<string> {
  try {
    const { stdout } = await run(windowDriver, ["--print-policy"]);
    if (stdout.trim() !== "") return stdout.trim();
  } catch {
    // No driver in this build yet.
  }
  const files = await readdir(join(site, "assets"));
  const hashes: string[] = [];
  for (const file of files.filter((name) => name.endsWith(".js"))) {
    const digest = createHash("sha256").update(await readFile(join(site, "assets", file))).digest("base64");
    hashes.push(`'sha256-${digest}'`);
  }
  hashes.sort();
  return [
    "default-src 'self' movanith-app: asset:",
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*",
    "img-src 'self' asset: http://asset.localhost data: http://127.0.0.1:* http://localhost:*",
    "media-src 'self' http://127.0.0.1:* http://localhost:*",
    ["script-src 'self'", ...hashes].join(" "),
    "style-src 'self' 'unsafe-inline'",
  ].join("; ") + ";";
}

export interface Site {
  origin: string;
  /** Sends one event-stream message to every open stream. */
  pushEvent(data: unknown): void;
  streams(): number;
  close(): Promise<void>;
}

export async function buildAndServe(): Promise<Site> {
  const scratch = await mkdtemp(join(tmpdir(), "movanith-desktop-page-"));
  const site = join(scratch, "site");
  await run(
    process.execPath,
    [join(web, "node_modules/vite/bin/vite.js"), "build", "--outDir", site, "--emptyOutDir", "--logLevel", "error", "--bypass-lock"],
    // The test runner's own mode would make a different build than the program's.
    { cwd: web, env: { ...process.env, NODE_ENV: "production" } },
  );
  const policy = await windowPolicy(site);
  const streams = new Set<ServerResponse>();
  const server: Server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://localhost");
    if (url.pathname === "/api/sse") {
      if (url.searchParams.get("desktop") !== "cap") {
        response.writeHead(401, { "content-type": "text/plain" }).end("unauthorized");
        return;
      }
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-store" });
      response.write(": open\n\n");
      streams.add(response);
      request.on("close", () => streams.delete(response));
      return;
    }
    const path = decodeURIComponent(url.pathname);
    const file = normalize(join(site, path === "/" ? "index.html" : path));
    if (!file.startsWith(site + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      const headers: Record<string, string> = {
        "content-type": mimeTypes[extname(file)] ?? "application/octet-stream",
      };
      if (extname(file) === ".html") headers["content-security-policy"] = policy;
      response.writeHead(200, headers).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    pushEvent: (data) => {
      for (const stream of streams) stream.write(`data: ${JSON.stringify(data)}\n\n`);
    },
    streams: () => streams.size,
    close: async () => {
      for (const stream of streams) stream.destroy();
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
      await rm(scratch, { recursive: true, force: true });
    },
  };
}


/** A rejection sent back to the page unchanged. */
export class Reject {
  constructor(readonly value: unknown) {}
}

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

// The injected object. Once the desktop layer's own user script is in the tree, the tests load it
// over a stand-in "movanith" message handler, so the page meets the very script of the window;
// until then this copy of its contract stands in: each call posts one JSON text and reads
// {"ok", "value" | "error"} back, and events arrive as {"event", "payload", "ids"}.
const layerBridgeScript = resolve(web, "../src/platform/desktop/bridge.js");

const handlerScript = `(() => {
  window.webkit = { messageHandlers: { movanith: { postMessage: (text) => window.__movanithHandler(text) } } };
})();`;

const standInScript = `(() => {
  if (window.top !== window) return;
  const post = (message) =>
    window.__movanithHandler(JSON.stringify(message)).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const handlers = new Map();
  Object.defineProperty(window, "__movanithDeliver", {
    value: (text) => {
      const message = JSON.parse(text);
      for (const id of message.ids) {
        const entry = handlers.get(id);
        if (entry && entry.event === message.event) entry.handler({ event: message.event, payload: message.payload });
      }
    },
  });
  const bridge = {
    invoke: (cmd, args) => post({ cmd, args: args ?? {} }),
    listen: async (event, handler) => {
      const id = await post({ cmd: "plugin:event|listen", args: { event } });
      handlers.set(id, { event, handler });
      return () => {
        handlers.delete(id);
        post({ cmd: "plugin:event|unlisten", args: { event, id } }).catch(() => {});
      };
    },
    emit: (event, payload) => post({ cmd: "plugin:event|emit", args: { event, payload } }),
    emitTo: (target, event, payload) =>
      post({ cmd: "plugin:event|emit_to", args: { target, event, payload } }),
    assetUrl: (path) =>
      "asset://localhost" + path.split("/").map((segment) => encodeURIComponent(segment)).join("/"),
  };
  Object.defineProperty(window, "movanithBridge", { value: Object.freeze(bridge) });
})();`;

async function bridgeScripts(): Promise<string[]> {
  try {
    return [handlerScript, await readFile(layerBridgeScript, "utf8")];
  } catch {
    return [standInScript];
  }
}

// Policy violations and page errors, collected from the first script on.
const watchScript = `(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) =>
    window.__violations.push(event.violatedDirective + " " + event.blockedURI));
})();`;

export interface Session {
  page: Page;
  context: BrowserContext;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  answers: Record<string, Answer>;
  /** Event names that currently have a registered listener, one entry per listener. */
  listening(): string[];
  /** Listens are held until released (for tests of a page that closes first). */
  holdListens: Set<string>;
  releaseListens(): void;
  emit(event: string, payload: unknown): Promise<void>;
  commands(): string[];
  problems(): Promise<string[]>;
  close(): Promise<void>;
}

export interface SessionOptions {
  answers?: Record<string, Answer>;
  /** No bridge: the page runs in sample mode. */
  sample?: boolean;
  theme?: "light" | "dark";
  /** Device pixels per CSS pixel. */
  scale?: number;
  /** Installs a clock the test moves by hand. */
  clock?: boolean;
}

export async function openSession(browser: Browser, site: Site, options: SessionOptions = {}): Promise<Session> {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    deviceScaleFactor: options.scale ?? 1,
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: site.origin });
  const page = await context.newPage();
  if (options.clock) await page.clock.install();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(`console: ${message.text()}`);
  });
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(site.origin + "/") && !url.startsWith("data:")) errors.push(`request: ${url}`);
  });
  const listeners = new Map<number, string>();
  const held: Array<() => void> = [];
  let nextId = 1;
  const session: Session = {
    page,
    context,
    calls: [],
    answers: options.answers ?? {},
    listening: () => [...listeners.values()].sort(),
    holdListens: new Set(),
    releaseListens: () => held.splice(0).forEach((release) => release()),
    emit: async (event, payload) => {
      const ids = [...listeners].filter(([, name]) => name === event).map(([id]) => id);
      await page.evaluate(
        (text) => (window as unknown as { __movanithDeliver: (text: string) => void }).__movanithDeliver(text),
        JSON.stringify({ event, payload, ids }),
      );
    },
    commands: () => session.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith("plugin:event|")),
    problems: async () => [
      ...errors,
      ...(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).map(
        (violation) => `policy: ${violation}`,
      ),
    ],
    close: () => context.close(),
  };
  await page.addInitScript(watchScript);
  if (options.theme) {
    // Only a first visit is given the theme; a choice the page stores later survives reloads.
    await page.addInitScript(
      `if (localStorage.getItem("movanith-theme") === null) localStorage.setItem("movanith-theme", ${JSON.stringify(options.theme)});`,
    );
  }
  if (!options.sample) {
    await page.exposeFunction("__movanithHandler", async (text: string) => {
      const message = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
      session.calls.push(message);
      const reply = (value: unknown) => JSON.stringify({ ok: true, value: value ?? null });
      const fail = (error: unknown) => JSON.stringify({ ok: false, error });
      if (message.cmd === "plugin:event|listen") {
        const event = String(message.args.event);
        if (session.holdListens.has(event)) await new Promise<void>((done) => held.push(done));
        const id = nextId++;
        listeners.set(id, event);
        return reply(id);
      }
      if (message.cmd === "plugin:event|unlisten") {
        listeners.delete(Number(message.args.id));
        return reply(null);
      }
      if (!(message.cmd in session.answers)) return fail(`Command ${message.cmd} not found`);
      const answer = session.answers[message.cmd];
      try {
        const value = typeof answer === "function" ? await answer(message.args) : await answer;
        return value instanceof Reject ? fail(value.value) : reply(value);
      } catch (error) {
        return fail(String(error));
      }
    });
    for (const script of await bridgeScripts()) await page.addInitScript(script);
  }
  return session;
}

/** A promise with its release, for answers that the test lets through later. */
export function gate<T = unknown>(): { promise: Promise<T>; open: (value: T) => void } {
  let open!: (value: T) => void;
  const promise = new Promise<T>((done) => (open = done));
  return { promise, open };
}

/** A library of plain titles, added in id order. */
export function library(count: number, fields: (id: number) => Partial<Movie> = () => ({})): Movie[] {
  return Array.from({ length: count }, (_, k) => testMovie(k + 1, { addedAt: k + 1, ...fields(k + 1) }));
}

/** Answers of a booted core with one folder and the given titles. */
export function standardAnswers(
  origin: string,
  movies: Movie[],
  extra: Record<string, Answer> = {},
): Record<string, Answer> {
  return {
    list_places: [{ id: 1, path: "/srv/media/Films", name: null }],
    query_movies: movies,
    query_movie: ({ id }: Record<string, unknown>) => movies.find((movie) => movie.id === id) ?? null,
    playability: "direct",
    server_url: "http://192.168.1.8:6600/#access=" + "a".repeat(43),
    server_local_url: `${origin}/#desktop=cap`,
    cast_state: null,
    refresh_library: null,
    add_place: null,
    ...extra,
  };
}

export interface Suite {
  site: Site;
  browser: Browser;
  /** The session of the running test, closed after it. */
  session: Session | undefined;
}

/** One built page and one browser for a test file; each test's session is closed after it. */
export function useDesktopSuite(): Suite {
  const suite = { session: undefined } as Suite;
  beforeAll(async () => {
    suite.site = await buildAndServe();
    suite.browser = await launchChromium();
    await mkdir(artifacts, { recursive: true });
  }, 120_000);
  afterEach(async () => {
    await suite.session?.close();
    suite.session = undefined;
  });
  afterAll(async () => {
    await suite.browser?.close();
    await suite.site?.close();
  });
  return suite;
}

/**
 * The RGBA values of a screenshot at the given points (CSS pixels of a picture taken at scale
 * "css"), read by a blank page of the same browser.
 */
export async function pixelsAt(context: BrowserContext, png: Buffer, points: number[][]): Promise<number[][]> {
  const reader = await context.newPage();
  try {
    const data = `data:image/png;base64,${png.toString("base64")}`;
    return await reader.evaluate(
      async ([source, at]) => {
        const image = new Image();
        image.src = source;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = image.naturalWidth;
        canvas.height = image.naturalHeight;
        const drawing = canvas.getContext("2d")!;
        drawing.drawImage(image, 0, 0);
        return at.map(([x, y]) => [...drawing.getImageData(Math.round(x!), Math.round(y!), 1, 1).data]);
      },
      [data, points] as const,
    );
  } finally {
    await reader.close();
  }
}
