// What the widget machinery does not follow on its own: a tooltip's trigger that was activated
// under a pointer that stays on it, and dialogs, which close every tooltip as they open.

export interface TriggerWatch {
  /** From an activation of the trigger (press, click, key) until the pointer leaves it. */
  quiet: boolean;
  /** Closes the trigger's tooltip, whether it is waiting to open or open; set by its machinery. */
  close: (() => void) | undefined;
}

const watches = new WeakMap<HTMLElement, TriggerWatch>();
const mounted = new Set<TriggerWatch>();

/**
 * The trigger's watch, started on its first hover or focus: before its machinery has mounted, so
 * that a click that comes while it loads keeps the tooltip closed as well.
 */
export function watchTrigger(target: HTMLElement): TriggerWatch {
  const known = watches.get(target);
  if (known) return known;
  const watch: TriggerWatch = { quiet: false, close: undefined };
  // A click lands under a resting pointer, whose next small moves would otherwise open the
  // tooltip over what the click opened, until the pointer is moved off the trigger.
  const activated = () => {
    watch.quiet = true;
    watch.close?.();
  };
  target.addEventListener("pointerdown", activated);
  target.addEventListener("click", activated);
  target.addEventListener("pointerleave", () => (watch.quiet = false));
  watches.set(target, watch);
  return watch;
}

/** Makes `close` the watch's closer while its machinery is mounted; answers the undo. */
export function connectCloser(watch: TriggerWatch, close: () => void): () => void {
  watch.close = close;
  mounted.add(watch);
  return () => {
    if (watch.close === close) watch.close = undefined;
    mounted.delete(watch);
  };
}

/** Closes every tooltip: a dialog opening covers their triggers, which then hear no leave. */
export function closeAllTooltips(): void {
  for (const watch of [...mounted]) watch.close?.();
}
