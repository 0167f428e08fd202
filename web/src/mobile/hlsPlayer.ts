import { createOnDemandLoader } from "../shared/onDemand";

/** The HLS player library, fetched only for a browser that cannot play HLS itself. */
export const loadHlsPlayer = createOnDemandLoader(() =>
  import("hls.js").then((module) => module.default),
);

const hlsType = "application/vnd.apple.mpegurl";

export function canPlayHlsNatively(video: HTMLVideoElement = document.createElement("video")): boolean {
  return video.canPlayType(hlsType) !== "";
}

/** Starts (or joins) the library's load where it will be needed; always resolves. */
export async function preloadHlsPlayer(): Promise<void> {
  if (canPlayHlsNatively()) return;
  await loadHlsPlayer().then(
    () => undefined,
    () => undefined,
  );
}

function hasMediaSource(): boolean {
  return typeof MediaSource !== "undefined" || "ManagedMediaSource" in globalThis;
}

/**
 * Whether the playlist is still growing: the computer is still converting and has not written its
 * end yet. A playlist that cannot be read counts as finished, so the browser is left to find out.
 */
async function conversionRunning(url: string): Promise<boolean> {
  try {
    const reply = await fetch(url, { cache: "no-store" });
    return reply.ok && !/^#EXT-X-ENDLIST\s*$/m.test(await reply.text());
  } catch {
    return false;
  }
}

function attachNative(video: HTMLVideoElement, url: string): () => void {
  video.src = url;
  return () => {
    video.removeAttribute("src");
    video.load();
  };
}

/**
 * Plays the playlist in the video, natively or through the library; answers the operation that
 * undoes it. A player that went away while the library loaded gets nothing attached.
 *
 * A browser's own HLS player gets a finished conversion. While the conversion still writes its
 * playlist, the library plays it where media source extensions exist: Chromium's built-in player
 * takes a playlist without an end for a live broadcast, starts it near its newest segment and,
 * once its paused start has used up the few segments there are, gives up with
 * DEMUXER_ERROR_COULD_NOT_PARSE; a resumed pause skips ahead as if time had gone by, and it never
 * ends.
 */
export async function attachHls(
  video: HTMLVideoElement,
  url: string,
  cancelled: () => boolean,
  onFatal: () => void,
): Promise<() => void> {
  const native = canPlayHlsNatively(video);
  if (native && !(hasMediaSource() && (await conversionRunning(url)))) {
    if (cancelled()) return () => undefined;
    return attachNative(video, url);
  }
  let Hls: Awaited<ReturnType<typeof loadHlsPlayer>>;
  try {
    Hls = await loadHlsPlayer();
  } catch {
    if (native && !cancelled()) return attachNative(video, url);
    // Without the library the video stays empty; the keep-alive still tells the server's state.
    return () => undefined;
  }
  if (cancelled()) return () => undefined;
  if (Hls.isSupported()) {
    // The stream's own timeline starts where the viewer asked for: play it from its first
    // segment, not from near the newest one as for a broadcast.
    const player = new Hls({ startPosition: 0 });
    player.on(Hls.Events.ERROR, (_event, data) => {
      if (data.fatal) onFatal();
    });
    player.loadSource(url);
    player.attachMedia(video);
    return () => player.destroy();
  }
  if (native) return attachNative(video, url);
  // The last resort: perhaps the browser manages after all.
  video.src = url;
  return () => video.removeAttribute("src");
}
