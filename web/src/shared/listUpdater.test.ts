import { describe, expect, it, vi } from "vitest";

import { createListUpdater } from "./listUpdater";

interface Row {
  id: number;
  v: string;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const rows = (...ids: number[]) => ids.map((id) => ({ id, v: `v${id}` }));

/** An updater over a plain variable whose fetches and reloads the test settles by hand. */
function harness(initial: Row[], maxIncremental?: number) {
  const state = { current: initial };
  const fetches = new Map<number, ReturnType<typeof deferred<Row | null>>>();
  const reloads: Array<ReturnType<typeof deferred<Row[]>>> = [];
  const fetchOne = vi.fn((id: number) => {
    const d = deferred<Row | null>();
    fetches.set(id, d);
    return d.promise;
  });
  const reloadAll = vi.fn(() => {
    const d = deferred<Row[]>();
    reloads.push(d);
    return d.promise;
  });
  const setCurrent = vi.fn((list: Row[]) => {
    state.current = list;
  });
  const updater = createListUpdater<Row>({
    getCurrent: () => state.current,
    setCurrent,
    fetchOne,
    reloadAll,
    maxIncremental,
  });
  return { state, fetches, reloads, fetchOne, reloadAll, setCurrent, updater };
}

describe("createListUpdater", () => {
  it("fetches the changed ids once each, drops removed and vanished ids, and sorts by id", async () => {
    const h = harness(rows(5, 1, 3, 7));
    const done = h.updater.applySummary({ added: [9, 3], removed: [7], updated: [3, 1, 4] });
    await flush();
    expect(h.fetchOne.mock.calls.map(([id]) => id)).toEqual([9, 3, 1, 4]);
    h.fetches.get(9)!.resolve({ id: 9, v: "new" });
    h.fetches.get(3)!.resolve({ id: 3, v: "changed" });
    h.fetches.get(1)!.resolve(null); // gone meanwhile
    h.fetches.get(4)!.resolve({ id: 4, v: "four" });
    await done;
    expect(h.state.current).toEqual([
      { id: 3, v: "changed" },
      { id: 4, v: "four" },
      { id: 5, v: "v5" },
      { id: 9, v: "new" },
    ]);
  });

  it("stores a copy of the list when nothing changed", async () => {
    const initial = rows(2, 1);
    const h = harness(initial);
    await h.updater.applySummary({ added: [], removed: [], updated: [] });
    expect(h.setCurrent).toHaveBeenCalledTimes(1);
    expect(h.state.current).toEqual(initial);
    expect(h.state.current).not.toBe(initial);
    expect(h.fetchOne).not.toHaveBeenCalled();
  });

  it("applies removals alone without fetching", async () => {
    const h = harness(rows(1, 2, 3));
    await h.updater.applySummary({ added: [], removed: [2, 8], updated: [] });
    expect(h.state.current).toEqual(rows(1, 3));
    expect(h.fetchOne).not.toHaveBeenCalled();
  });

  it("fetches up to maxIncremental ids and reloads everything above", async () => {
    const ids = (n: number) => Array.from({ length: n }, (_, i) => i + 1);
    const h = harness([]);
    const small = h.updater.applySummary({ added: ids(24), removed: [], updated: [1, 2] });
    await flush();
    expect(h.fetchOne).toHaveBeenCalledTimes(24);
    for (const [id, d] of h.fetches) d.resolve({ id, v: "x" });
    await small;
    expect(h.reloadAll).not.toHaveBeenCalled();

    const large = h.updater.applySummary({ added: ids(25), removed: [], updated: [] });
    await flush();
    expect(h.fetchOne).toHaveBeenCalledTimes(24);
    expect(h.reloadAll).toHaveBeenCalledTimes(1);
    h.reloads[0]!.resolve(rows(1));
    await large;
    expect(h.state.current).toEqual(rows(1));

    const custom = harness([], 2);
    const reload = custom.updater.applySummary({ added: [1, 2, 3], removed: [], updated: [] });
    await flush();
    expect(custom.reloadAll).toHaveBeenCalledTimes(1);
    custom.reloads[0]!.resolve([]);
    await reload;
  });

  it("reloads for a missing summary", async () => {
    const h = harness(rows(1));
    const done = h.updater.applySummary(null);
    await flush();
    h.reloads[0]!.resolve(rows(4, 2));
    await expect(done).resolves.toEqual(rows(4, 2));
    expect(h.state.current).toEqual(rows(4, 2));
  });

  it("runs one operation at a time, in call order, on the list the previous one left", async () => {
    const h = harness(rows(1, 2));
    const first = h.updater.reload();
    const second = h.updater.applySummary({ added: [3], removed: [1], updated: [] });
    await flush();
    expect(h.reloadAll).toHaveBeenCalledTimes(1);
    expect(h.fetchOne).not.toHaveBeenCalled(); // waits for the reload
    h.reloads[0]!.resolve(rows(1, 2, 5));
    await first;
    await flush();
    expect(h.fetchOne).toHaveBeenCalledWith(3);
    h.fetches.get(3)!.resolve({ id: 3, v: "v3" });
    await second;
    expect(h.state.current).toEqual(rows(2, 3, 5));
  });

  it("stores nothing when a fetch fails, tells only that caller, and carries on", async () => {
    const h = harness(rows(1, 2));
    const failing = h.updater.applySummary({ added: [3, 4], removed: [1], updated: [] });
    const next = h.updater.applySummary({ added: [], removed: [2], updated: [] });
    await flush();
    h.fetches.get(3)!.resolve({ id: 3, v: "v3" });
    h.fetches.get(4)!.reject(new Error("network down"));
    await expect(failing).rejects.toThrow("network down");
    expect(h.setCurrent).not.toHaveBeenCalledWith(expect.arrayContaining([{ id: 3, v: "v3" }]));
    await next;
    expect(h.state.current).toEqual(rows(1));
  });

  it("keeps the list when a reload fails and runs the next operation", async () => {
    const h = harness(rows(1));
    const failing = h.updater.reload();
    const next = h.updater.reload();
    await flush();
    h.reloads[0]!.reject(new Error("boom"));
    await expect(failing).rejects.toThrow("boom");
    expect(h.state.current).toEqual(rows(1));
    await flush();
    h.reloads[1]!.resolve(rows(6));
    await next;
    expect(h.state.current).toEqual(rows(6));
  });

  it("takes the current list itself as well as a function", async () => {
    const list = rows(3, 1);
    let stored: Row[] = [];
    const updater = createListUpdater<Row>({
      getCurrent: list,
      setCurrent: (next) => {
        stored = next;
      },
      fetchOne: async (id) => ({ id, v: "fetched" }),
      reloadAll: async () => [],
    });
    await updater.applySummary({ added: [2], removed: [3], updated: [] });
    expect(stored).toEqual([
      { id: 1, v: "v1" },
      { id: 2, v: "fetched" },
    ]);
  });
});
