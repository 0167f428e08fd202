// The casting UI's pure parts.
import { formatClock, type CastProtocol } from "../shared";

const labels: Record<CastProtocol, string> = {
  dlna: "SMART TV",
  chromecast: "CHROMECAST",
  airplay: "AIRPLAY",
};

export function deviceLabel(protocol: string): string {
  return labels[protocol as CastProtocol] ?? protocol.toUpperCase();
}

/** "p / d" with p held at d, or p alone without a known duration. */
export function castPositionText(position: number, duration: number | null | undefined): string {
  const p = Number.isFinite(position) ? position : 0;
  if (duration && duration > 0 && Number.isFinite(duration)) {
    return `${formatClock(Math.min(p, duration))} / ${formatClock(duration)}`;
  }
  return formatClock(p);
}
