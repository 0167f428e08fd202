// Views the grid does not show at first come from the LAN server when first needed, and are
// fetched in the background once the grid is drawn, so that opening one stays instant.
import { createSignal, Show, type Component, type JSX } from "solid-js";

import { createOnDemandLoader } from "../shared/onDemand";
import { markOffline } from "./core";
import { Unreachable } from "./offline";

type Props = Record<string, unknown>;

export interface DeferredView<P extends Props> {
  View: Component<P>;
  /** Starts (or joins) the load; never fails. */
  prefetch: () => void;
}

export function deferredView<P extends Props>(load: () => Promise<Component<P>>): DeferredView<P> {
  const loadOnce = createOnDemandLoader(load);
  // Set once the module is there; every later mount then draws at once.
  const [loaded, setLoaded] = createSignal<Component<P> | null>(null);
  const [failed, setFailed] = createSignal(false);
  const start = () =>
    loadOnce().then(
      (view) => {
        setFailed(false);
        setLoaded(() => view);
      },
      (error: unknown) => {
        setFailed(true);
        throw error;
      },
    );
  const View = (props: P): JSX.Element => {
    if (!loaded()) {
      start().catch(() => markOffline());
    }
    return (
      <Show
        when={loaded()}
        fallback={
          <Show when={failed()}>
            <Unreachable onRetry={start} />
          </Show>
        }
      >
        {(view) => view()(props)}
      </Show>
    );
  };
  return { View, prefetch: () => void start().catch(() => undefined) };
}
