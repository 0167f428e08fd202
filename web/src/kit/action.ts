import { createComputed, createSignal, on, onCleanup, untrack, type Accessor } from "solid-js";

export type ActionState = "idle" | "pending" | "success" | "error";

// The pending state never flashes: it lasts at least this long, however fast the action.
export const pendingMinimumMs = 400;
export const successDefaultMs = 1500;
export const errorMs = 500;

export interface Action {
  state: Accessor<ActionState>;
  // Runs the handler; a handler that answers a promise becomes a tracked run. Answers that
  // run (it settles after the timed wait and rejects with the handler's failure), or nothing
  // when the click was ignored or the handler answered no promise.
  run: (handler: () => unknown) => Promise<void> | undefined;
}

function isPromiseLike(value: unknown): value is PromiseLike<unknown> {
  return (
    value !== null &&
    (typeof value === "object" || typeof value === "function") &&
    typeof (value as { then?: unknown }).then === "function"
  );
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The timed state of an action button. Must be created inside a component: leaving the page
// clears its timer and a run that settles afterwards changes nothing.
export function createAction(successDuration: Accessor<number | undefined>): Action {
  const [state, setState] = createSignal<ActionState>("idle");
  let latest = 0;
  let alive = true;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const clearTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const hold = (next: ActionState, ms: number) => {
    clearTimer();
    if (ms <= 0) {
      setState("idle");
      return;
    }
    setState(next);
    timer = setTimeout(() => {
      timer = undefined;
      setState("idle");
    }, ms);
  };

  const track = async (result: PromiseLike<unknown>): Promise<void> => {
    const run = ++latest;
    const started = Date.now();
    clearTimer();
    setState("pending");
    let failure: { error: unknown } | undefined;
    try {
      await result;
    } catch (error) {
      failure = { error };
    }
    const rest = pendingMinimumMs - (Date.now() - started);
    if (rest > 0) await delay(rest);
    if (run === latest && alive) {
      if (failure) hold("error", errorMs);
      else hold("success", successDuration() ?? successDefaultMs);
    }
    if (failure) throw failure.error;
  };

  // A page restored from the back-forward cache must not come back frozen mid-action.
  const onPageShow = (event: PageTransitionEvent) => {
    if (!event.persisted || state() === "idle") return;
    latest++;
    clearTimer();
    setState("idle");
  };
  window.addEventListener("pageshow", onPageShow);
  onCleanup(() => {
    alive = false;
    clearTimer();
    window.removeEventListener("pageshow", onPageShow);
  });

  return {
    state,
    run(handler) {
      if (state() === "pending") return undefined;
      const result = handler();
      return isPromiseLike(result) ? track(result) : undefined;
    },
  };
}

// A controlled "success" or "error" also falls back to idle by itself; each new status value
// starts its own clock.
export function createStatusExpiry(
  status: Accessor<ActionState | undefined>,
  successDuration: Accessor<number | undefined>,
): Accessor<ActionState | undefined> {
  const [expired, setExpired] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  createComputed(
    on(status, (current) => {
      clearTimeout(timer);
      setExpired(false);
      if (current !== "success" && current !== "error") return;
      const ms = current === "error" ? errorMs : (untrack(successDuration) ?? successDefaultMs);
      if (ms <= 0) setExpired(true);
      else timer = setTimeout(() => setExpired(true), ms);
    }),
  );
  onCleanup(() => clearTimeout(timer));
  return () => {
    const current = status();
    return current !== undefined && expired() ? "idle" : current;
  };
}
