// Real receivers for the page tests: `movanith-cast-peers` makes namespaces A (for the server and
// the browser) and B (gmediarender, the Cast v2 receiver, two AirPlay fakes, mDNS), and removes
// them when its standard input closes, so a test process that dies leaves nothing behind.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { access, chmod, writeFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { promisify } from "node:util";

import { within } from "./deadline";
import { harnessPath } from "./lan";

const run = promisify(execFile);

export const castPeersPath =
  process.env.MOVANITH_CAST_PEERS ?? resolve(harnessPath, "../../peers/movanith-cast-peers");

export interface Receiver {
  name: string;
  port: number;
}

export interface CastPeersInfo {
  host: string;
  peer: string;
  hostAddress: string;
  peerAddress: string;
  renderer: Receiver;
  chromecast: Receiver;
  airplay: Receiver;
  lockedAirplay: Receiver;
}

export interface CastPeers {
  info: CastPeersInfo;
  stop(): Promise<void>;
}

/** Namespaces need root; the tests that use them are skipped without it. */
export const canMakeNamespaces = process.getuid?.() === 0;

export async function startCastPeers(logDir: string, suffix: string): Promise<CastPeers> {
  await access(castPeersPath).catch(() => {
    throw new Error(`no movanith-cast-peers at ${castPeersPath}: build it first (make build)`);
  });
  const child: ChildProcess = spawn(castPeersPath, ["--log-dir", logDir, "--suffix", suffix], {
    stdio: ["pipe", "pipe", "pipe"],
  });
  let errors = "";
  child.stderr!.on("data", (chunk) => (errors += String(chunk)));
  const exited = new Promise<void>((done) => child.once("exit", () => done()));
  const first = new Promise<CastPeersInfo>((done, fail) => {
    createInterface({ input: child.stdout! }).once("line", (line) => done(JSON.parse(line) as CastPeersInfo));
    child.once("exit", (code) => fail(new Error(`movanith-cast-peers ended (${code}): ${errors}`)));
  });
  const info = await within(first, 60_000, "movanith-cast-peers to start its receivers", () => {
    child.kill("SIGKILL");
    return `its error output: ${errors.slice(-2000) || "(none)"}`;
  });
  return {
    info,
    async stop() {
      child.stdin!.end();
      await within(exited, 30_000, "movanith-cast-peers to end once its input closed", () => {
        child.kill("SIGKILL");
        return `its error output: ${errors.slice(-2000) || "(none)"}`;
      });
    },
  };
}

/** A chromium that runs in namespace `netns`, for playwright's `executablePath`. */
export async function chromiumIn(netns: string, dir: string): Promise<string> {
  const wrapper = join(dir, "chromium-in-netns");
  await writeFile(wrapper, `#!/bin/sh\nexec ip netns exec '${netns}' /usr/bin/chromium "$@"\n`);
  await chmod(wrapper, 0o755);
  return wrapper;
}

/** One SOAP action of the renderer's AVTransport, asked from namespace `netns` with curl. */
export async function rendererTransport(
  netns: string,
  location: string,
  action: "GetTransportInfo" | "GetPositionInfo",
): Promise<string> {
  const curl = (args: string[]) => run("ip", ["netns", "exec", netns, "curl", "-sS", "--max-time", "5", ...args]);
  const description = (await curl([location])).stdout;
  const service = description
    .split("<service>")
    .find((part) => part.includes("urn:schemas-upnp-org:service:AVTransport:1"));
  const control = service?.match(/<controlURL>([^<]+)<\/controlURL>/)?.[1];
  if (!control) throw new Error(`no AVTransport in ${location}`);
  const envelope =
    `<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ` +
    `s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>` +
    `<u:${action} xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID></u:${action}>` +
    `</s:Body></s:Envelope>`;
  const reply = await curl([
    "-H", 'content-type: text/xml; charset="utf-8"',
    "-H", `SOAPACTION: "urn:schemas-upnp-org:service:AVTransport:1#${action}"`,
    "--data-binary", envelope,
    new URL(control, location).toString(),
  ]);
  return reply.stdout;
}

/** The renderer's transport state, e.g. "PLAYING" or "PAUSED_PLAYBACK". */
export async function rendererState(netns: string, location: string): Promise<string> {
  const reply = await rendererTransport(netns, location, "GetTransportInfo");
  return reply.match(/<CurrentTransportState>([^<]*)</)?.[1] ?? "";
}

/** The renderer's position in seconds ("H:MM:SS" of GetPositionInfo's RelTime). */
export async function rendererPosition(netns: string, location: string): Promise<number> {
  const reply = await rendererTransport(netns, location, "GetPositionInfo");
  const [h = 0, m = 0, s = 0] = (reply.match(/<RelTime>([^<]*)</)?.[1] ?? "").split(":").map(Number);
  return h * 3600 + m * 60 + s;
}
