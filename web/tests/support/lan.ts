// The real LAN server for browser tests: movanith-lan-harness over a library folder of clips
// that ffmpeg makes, and a loopback TCP proxy in front of it that keeps the page's origin fixed
// while the test stalls, refuses or switches to a restarted server.
import { spawn, execFile, type ChildProcess } from "node:child_process";
import { access, link, mkdir } from "node:fs/promises";
import { createServer, type AddressInfo, type Server, type Socket, connect } from "node:net";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

import { fetchWithin, within } from "./deadline";

const run = promisify(execFile);

export const webRoot = resolve(import.meta.dirname, "../..");

/** The harness that `make test-web` names, else the one of the default build folder. */
export const harnessPath =
  process.env.MOVANITH_LAN_HARNESS ?? resolve(webRoot, "../build/tests/harness/movanith-lan-harness");

export interface HarnessInfo {
  port: number;
  control: string;
  media: string;
  desktop: string;
}

export interface Harness {
  info: HarnessInfo;
  /** How the server ended on its own ("exit 1", "signal SIGSEGV" and its error output), else null. */
  ended(): string | null;
  /** The last of its error output, for a failure's report. */
  log(): string;
  /** Ends the server as the program does on exit, and waits for it. */
  stop(): Promise<void>;
}

export interface HarnessOptions {
  /** A network namespace to serve in (`ip netns exec`), as the casting tests need. */
  netns?: string;
  /** How long a stream start waits for ffmpeg's first segment (ms); unset: the program's wait. */
  playlistWaitMs?: number;
}

export async function startHarness(
  dataDir: string,
  places: string[],
  refresh = true,
  options: HarnessOptions = {},
): Promise<Harness> {
  await access(harnessPath).catch(() => {
    throw new Error(`no LAN harness at ${harnessPath}: build it first (make build)`);
  });
  const args = ["--data-dir", dataDir, ...places.flatMap((place) => ["--place", place])];
  if (refresh) args.push("--refresh");
  if (options.playlistWaitMs !== undefined) args.push("--playlist-wait-ms", String(options.playlistWaitMs));
  // On the machine's own network the program's ten ports are shared with every program and
  // harness that tests run side by side: each harness takes one of 400 ranges of 20 ports in
  // 12000–19999, apart from those of the C++ tests.
  if (!options.netns) args.push("--ports", String(12000 + Math.floor(Math.random() * 400) * 20), "20");
  // `ip netns exec` runs the harness in place of itself, so its standard input still ends it.
  const child: ChildProcess = options.netns
    ? spawn("ip", ["netns", "exec", options.netns, harnessPath, ...args], { stdio: ["pipe", "pipe", "pipe"] })
    : spawn(harnessPath, args, { stdio: ["pipe", "pipe", "pipe"] });
  let errors = "";
  child.stderr!.on("data", (chunk) => (errors += String(chunk)));
  let ending: string | null = null;
  let stopping = false;
  const exited = new Promise<void>((done) =>
    child.once("exit", (code, signal) => {
      if (!stopping) ending = `${signal ? `signal ${signal}` : `exit ${code}`}: ${errors.slice(-2000)}`;
      done();
    }),
  );
  const first = new Promise<HarnessInfo>((done, fail) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once("line", (line) => done(JSON.parse(line) as HarnessInfo));
    child.once("exit", (code) => fail(new Error(`harness ended (${code}) before serving: ${errors}`)));
  });
  // The first scan of the places comes before the line: a loaded machine takes a while.
  const info = await within(first, 90_000, "the LAN harness to say it serves", () => {
    child.kill("SIGKILL");
    return `its error output: ${errors.slice(-2000) || "(none)"}`;
  });
  return {
    info,
    ended: () => ending,
    log: () => errors.slice(-4000),
    async stop() {
      stopping = true;
      child.stdin!.end();
      await within(exited, 30_000, "the LAN harness to end once its input closed", () => {
        child.kill("SIGKILL");
        return `its error output: ${errors.slice(-2000) || "(none)"}`;
      });
    },
  };
}

/** A one-second H.264/AAC MP4 made by ffmpeg; further names are hard links of it. */
export async function makeClips(paths: string[]): Promise<void> {
  const [first, ...rest] = paths;
  if (!first) return;
  await mkdir(dirname(first), { recursive: true });
  await run("ffmpeg", [
    "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
    "-f", "mp4", first,
  ]);
  for (const path of rest) {
    await mkdir(dirname(path), { recursive: true });
    await link(first, path);
  }
}

/** What the proxy does with the page's API requests; page files always pass. */
export type ProxyMode = "forward" | "stall" | "refuse";

export interface Proxy {
  origin: string;
  /** Forward to this port from now on; open connections are cut. */
  forwardTo(port: number): void;
  /** "stall" holds each API request unanswered, "refuse" resets its connection. */
  setMode(mode: ProxyMode): void;
  close(): Promise<void>;
}

// Browsers send one request at a time on a connection, so a chunk that opens a request begins
// with its request line.
const apiRequest = /^(GET|POST) \/api\//;

export async function startProxy(targetPort: number): Promise<Proxy> {
  let target = targetPort;
  let mode: ProxyMode = "forward";
  const open = new Set<Socket>();
  const cutAll = () => {
    for (const socket of open) socket.destroy();
    open.clear();
  };
  const server: Server = createServer((client) => {
    open.add(client);
    const upstream = connect(target, "127.0.0.1");
    open.add(upstream);
    let held = false;
    client.on("data", (chunk: Buffer) => {
      if (held) return;
      if (mode !== "forward" && apiRequest.test(chunk.toString("latin1", 0, 16))) {
        if (mode === "refuse") {
          client.resetAndDestroy();
          upstream.destroy();
          return;
        }
        held = true;
        return;
      }
      upstream.write(chunk);
    });
    upstream.on("data", (chunk: Buffer) => {
      if (!held) client.write(chunk);
    });
    const end = () => {
      open.delete(client);
      open.delete(upstream);
      client.destroy();
      upstream.destroy();
    };
    client.on("close", end);
    upstream.on("close", () => {
      if (!held) end();
    });
    client.on("error", end);
    upstream.on("error", () => {
      if (!held) end();
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    forwardTo(port) {
      target = port;
      cutAll();
    },
    setMode(next) {
      mode = next;
      cutAll();
    },
    close: () =>
      new Promise<void>((done) => {
        cutAll();
        server.close(() => done());
      }),
  };
}

/** A JSON request straight to the harness with the control capability, as a paired phone. */
export async function harnessJson(info: HarnessInfo, path: string): Promise<unknown> {
  const reply = await fetchWithin(`http://127.0.0.1:${info.port}${path}`, {
    headers: { authorization: `Bearer ${info.control}` },
  });
  if (!reply.ok) throw new Error(`${path} → ${reply.status}`);
  return reply.json();
}

/**
 * The server's films once it knows the length of each. The first probe runs in the background
 * after the scan, under ffprobe's 15 s limit, which its start alone can use up on a loaded
 * machine; a film it could not probe stays without a length until a playability request probes
 * it again. `get` is a GET of the API as a paired phone.
 */
export async function filmsWithLength(
  get: (path: string) => Promise<unknown>,
  limitMs = 150_000,
): Promise<Array<{ id: number; duration: number | null }>> {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const films = (await get("/api/movies")) as Array<{ id: number; duration: number | null }>;
    const unknown = films.filter((film) => !film.duration);
    if (films.length > 0 && unknown.length === 0) return films;
    if (Date.now() > deadline) {
      throw new Error(`waited ${limitMs / 1000} s for the server to know each film's length; it lists ${JSON.stringify(films)}`);
    }
    // Each answers once its probe ended, either way.
    await Promise.all(unknown.map((film) => get(`/api/playability/${film.id}`).catch(() => undefined)));
  }
}

/** Builds the pages into a folder of their own, as the program's build embeds them. */
export async function buildPages(outDir: string): Promise<void> {
  await run(
    process.execPath,
    [join(webRoot, "node_modules/vite/bin/vite.js"), "build", "--outDir", outDir, "--emptyOutDir", "--logLevel", "error", "--bypass-lock"],
    // The test runner's own mode would make a different build than the program's. Test files build
    // at once into folders of their own, which Vite's lock on the project would otherwise refuse.
    { cwd: webRoot, env: { ...process.env, NODE_ENV: "production" } },
  );
}
