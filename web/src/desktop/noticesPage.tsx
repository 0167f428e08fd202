// The open-source notices of what this build ships and what it runs beside it.
import { For, type JSX } from "solid-js";

import { BackLink } from "./backLink";
import styles from "./settings.module.css";

// In order: the core's libraries, the page's framework, the phone's HLS player, the desktop
// page interface.
const families: Array<[string, string[]]> = [
  ["Boost", ["BSL-1.0"]],
  ["SQLite", ["Public domain"]],
  ["nlohmann-json", ["MIT"]],
  ["pugixml", ["MIT"]],
  ["protobuf", ["BSD-3-Clause"]],
  ["OpenSSL", ["Apache-2.0"]],
  ["libsodium", ["ISC"]],
  ["Brotli", ["MIT"]],
  ["ICU", ["Unicode-3.0"]],
  ["Solid", ["MIT"]],
  ["Ark UI", ["MIT"]],
  ["uqr", ["MIT"]],
  ["hls.js", ["Apache-2.0"]],
  ["GTK", ["LGPL-2.1-or-later"]],
  ["WebKitGTK", ["LGPL-2.1-or-later", "BSD-2-Clause"]],
];

export function NoticesPage(): JSX.Element {
  return (
    <div class={styles.column}>
      <div class={styles.top}>
        <BackLink path="/settings">Back to settings</BackLink>
        <h1 class={styles.heading}>Open-source notices</h1>
      </div>
      <section class={styles.card} aria-label="FFmpeg · GPL v2+">
        <h2 class={styles.cardTitle}>FFmpeg · GPL v2+</h2>
        <p class={styles.text}>
          Movanith runs ffmpeg and ffprobe as separate, replaceable system programs — they are not linked into
          Movanith and not bundled with it. It uses movanith-ffmpeg and movanith-ffprobe beside the executable
          when present, else the ffmpeg and ffprobe of your distribution, which are licensed under the GPL.
        </p>
        <div class={styles.row}>
          <div class={styles.rowText}>
            <span class={styles.rowTitle}>License text</span>
            <span class={`${styles.rowDetail} ${styles.mono}`}>https://ffmpeg.org/legal.html</span>
          </div>
        </div>
        <div class={styles.row}>
          <div class={styles.rowText}>
            <span class={styles.rowTitle}>Source and build flags</span>
            <span class={`${styles.rowDetail} ${styles.mono}`}>
              https://ffmpeg.org/download.html · https://sources.debian.org/src/ffmpeg/
            </span>
          </div>
        </div>
      </section>
      <section class={styles.card} aria-label="Other bundled software">
        <h2 class={styles.cardTitle}>Other bundled software</h2>
        <p class={styles.text}>License families for the software distributed with Movanith.</p>
        <For each={families}>
          {([name, licenses]) => (
            <div class={styles.row}>
              <strong class={styles.rowTitle}>{name}</strong>
              <span class={styles.licenses}>{licenses.join(" · ")}</span>
            </div>
          )}
        </For>
      </section>
    </div>
  );
}
