// Resume-position saving of one player: the first position at once, then at most every
// `intervalMs`, again on pause, hide and close, and 0 once the title has been watched to its end.

export interface ProgressSaver {
  update: (value: number) => void;
  flush: (value?: number) => void;
  complete: () => void;
}

export function progressSaver(
  save: (value: number) => void,
  options: { intervalMs?: number; now?: () => number } = {},
): ProgressSaver {
  const intervalMs = options.intervalMs ?? 15000;
  const now = options.now ?? Date.now;
  let lastSeen: number | null = null;
  let lastSaved: number | null = null;
  let lastSaveAt: number | null = null;
  let completed = false;

  const counts = (value: number) => typeof value === "number" && Number.isFinite(value) && value >= 0;
  const store = (value: number) => {
    if (value === lastSaved) return;
    lastSaved = value;
    lastSeen = value;
    lastSaveAt = now();
    save(value);
  };

  return {
    update(value) {
      if (completed || !counts(value)) return;
      lastSeen = value;
      if (lastSaveAt === null || now() - lastSaveAt >= intervalMs) store(value);
    },
    flush(value = lastSeen ?? 0) {
      if (completed || !counts(value)) return;
      store(value);
    },
    complete() {
      if (completed) return;
      completed = true;
      store(0);
    },
  };
}
