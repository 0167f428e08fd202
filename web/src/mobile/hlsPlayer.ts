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

/**
 * Plays the playlist in the video, natively or through the library; answers the operation that
 * undoes it. A player that went away while the library loaded gets nothing attached.
 */
export async function attachHls(
  video: HTMLVideoElement,
  url: string,
  cancelled: () => boolean,
  onFatal: () => void,
): Promise<() => void> {
  if (canPlayHlsNatively(video)) {
    video.src = url;
    return () => {
      video.removeAttribute("src");
      video.load();
    };
  }
  let Hls: Awaited<ReturnType<typeof loadHlsPlayer>>;
  try {
    Hls = await loadHlsPlayer();
  } catch {
    // Without the library the video stays empty; the keep-alive still tells the server's state.
    return () => undefined;
  }
  if (cancelled()) return () => undefined;
  if (Hls.isSupported()) {
    const player = new Hls();
    player.on(Hls.Events.ERROR, (_event, data) => {
      if (data.fatal) onFatal();
    });
    player.loadSource(url);
    player.attachMedia(video);
    return () => player.destroy();
  }
  // The last resort: perhaps the browser manages after all.
  video.src = url;
  return () => video.removeAttribute("src");
}
