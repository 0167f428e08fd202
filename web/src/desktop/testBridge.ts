// A stand-in for the desktop layer's injected object in unit tests: commands answer from a
// table, every call is recorded, and events are delivered as the layer delivers them.
import type { MovanithBridge, MovanithBridgeEvent } from "./native-bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  calls: Array<{ command: string; args: Record<string, unknown> }>;
  answers: Record<string, Answer>;
  /** Delivers an event to every handler of that name. */
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  /** Names whose registration is refused. */
  refuse: Set<string>;
  uninstall(): void;
}

/** A rejection: the thrown value reaches the page unchanged. */
export class Reject {
  constructor(readonly value: unknown) {}
}

export function installFakeBridge(answers: Record<string, Answer> = {}): FakeBridge {
  const handlers = new Map<string, Set<(event: MovanithBridgeEvent) => void>>();
  const fake: FakeBridge = {
    calls: [],
    answers,
    refuse: new Set(),
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler({ event, payload });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
    uninstall() {
      delete window.movanithBridge;
    },
  };
  const bridge: MovanithBridge = {
    async invoke(command, args) {
      const record = (args ?? {}) as Record<string, unknown>;
      fake.calls.push({ command, args: record });
      if (!(command in fake.answers)) throw `Command ${command} not found`;
      const answer = fake.answers[command];
      const value = typeof answer === "function" ? await answer(record) : await answer;
      if (value instanceof Reject) throw value.value;
      return value;
    },
    async listen(event, handler) {
      if (fake.refuse.has(event)) throw `event ${event} not allowed`;
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    async emit() {
      return null;
    },
    async emitTo() {
      return null;
    },
    assetUrl: (path) =>
      "asset://localhost" +
      path
        .split("/")
        .map((segment) => encodeURIComponent(segment))
        .join("/"),
  };
  window.movanithBridge = Object.freeze(bridge);
  return fake;
}

/** Lets every settled promise run its handlers. */
export async function flush(rounds = 10): Promise<void> {
  for (let k = 0; k < rounds; k++) await Promise.resolve();
}
