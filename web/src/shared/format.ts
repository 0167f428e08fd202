// Display formats of durations, sizes, dates, clocks and episode numbers.

type Maybe<T> = T | null | undefined;

const pad2 = (value: number) => String(value).padStart(2, "0");

/** 10140 → "2H49M", 3599 → "1H00M", 59.6 → "60S"; empty for none or ≤ 0. */
export function formatRuntime(seconds: Maybe<number>): string {
  if (seconds == null || !(seconds > 0)) return "";
  if (seconds < 60) return `${Math.max(1, Math.round(seconds))}S`;
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `${minutes}M`;
  return `${Math.floor(minutes / 60)}H${pad2(minutes % 60)}M`;
}

/** Decimal units: "1.0 GB" from 10^9 bytes on, else whole megabytes; empty for none or ≤ 0. */
export function formatSize(bytes: Maybe<number>): string {
  if (bytes == null || !(bytes > 0)) return "";
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

/** The local calendar date "YYYY-MM-DD" of Unix seconds (below 10^12) or milliseconds. */
export function formatDate(stamp: Maybe<number>): string {
  if (stamp == null || !stamp || !Number.isFinite(stamp)) return "";
  const date = new Date(stamp < 1e12 ? stamp * 1000 : stamp);
  if (Number.isNaN(date.getTime())) return "";
  const year = String(date.getFullYear()).padStart(4, "0");
  return `${year}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** 3909 → "1:05:09", 309 → "05:09"; "00:00" for none or ≤ 0. Fractions are dropped. */
export function formatClock(seconds: Maybe<number>): string {
  if (seconds == null || !(seconds > 0)) return "00:00";
  const whole = Math.floor(seconds);
  const hours = Math.floor(whole / 3600);
  const clock = `${pad2(Math.floor(whole / 60) % 60)}:${pad2(whole % 60)}`;
  return hours > 0 ? `${hours}:${clock}` : clock;
}

/** 4 → "EP04". */
export function episodeLabel(n: number): string {
  return `EP${pad2(n)}`;
}

/** "12:30 LEFT"; empty unless both are given, non-zero, and the length exceeds the position. */
export function formatTimeLeft(position: Maybe<number>, length: Maybe<number>): string {
  if (!position || !length || !(length > position)) return "";
  return `${formatClock(length - position)} LEFT`;
}

/** "1 title", "3 titles". */
export function countLabel(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}
