// Keeps a list of records in step with library changes, one operation at a time.
import type { RefreshSummary } from "./types";

export interface ListUpdaterOptions<T extends { id: number }> {
  /** The current list, or a function answering it. */
  getCurrent: readonly T[] | (() => readonly T[]);
  setCurrent: (list: T[]) => void;
  /** One record by id; null or undefined when it no longer exists. */
  fetchOne: (id: number) => Promise<T | null | undefined>;
  reloadAll: () => Promise<T[]>;
  /** Above this many changed ids the whole list is reloaded. */
  maxIncremental?: number;
}

export interface ListUpdater<T> {
  reload: () => Promise<T[]>;
  applySummary: (summary?: RefreshSummary | null) => Promise<T[]>;
}

export function createListUpdater<T extends { id: number }>(
  options: ListUpdaterOptions<T>,
): ListUpdater<T> {
  const maxIncremental = options.maxIncremental ?? 24;
  const current = (): readonly T[] =>
    typeof options.getCurrent === "function" ? options.getCurrent() : options.getCurrent;
  const store = (list: T[]) => {
    options.setCurrent(list);
    return list;
  };

  // Each operation starts once the previous one has settled; a failure reaches only its caller.
  let tail: Promise<unknown> = Promise.resolve();
  const enqueue = (operation: () => Promise<T[]>): Promise<T[]> => {
    const result = tail.then(operation, operation);
    tail = result.catch(() => undefined);
    return result;
  };

  const reloadNow = async () => store(await options.reloadAll());

  const applyNow = async (summary: RefreshSummary): Promise<T[]> => {
    const changed = [...new Set([...summary.added, ...summary.updated])];
    const removed = new Set(summary.removed);
    if (changed.length === 0 && removed.size === 0) return store([...current()]);
    if (changed.length > maxIncremental) return reloadNow();
    const fetched = await Promise.all(changed.map((id) => options.fetchOne(id)));
    const byId = new Map<number, T>();
    for (const record of current()) if (!removed.has(record.id)) byId.set(record.id, record);
    changed.forEach((id, index) => {
      const record = fetched[index];
      if (record) byId.set(id, record);
      else byId.delete(id);
    });
    return store([...byId.values()].sort((a, b) => a.id - b.id));
  };

  return {
    reload: () => enqueue(reloadNow),
    applySummary: (summary) => enqueue(() => (summary ? applyNow(summary) : reloadNow())),
  };
}
