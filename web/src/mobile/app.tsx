// The page's root view: the start status until the first load ends, then the route's view.
import { Match, onCleanup, onMount, Show, Switch, type JSX } from "solid-js";

import { Spinner } from "../kit/spinner";
import styles from "./app.module.css";
import { retryConnection, route, startPhonePage } from "./core";
import { deferredView } from "./deferred";
import { PhoneLibraryView } from "./library";
import { phoneStore } from "./store";

const titleView = deferredView<{ id: number }>(() => import("./title").then((module) => module.PhoneTitleView));
const remoteView = deferredView<Record<string, never>>(() => import("./remote").then((module) => module.PhoneRemoteView));

/** Fetches the views behind the grid once it is drawn (after the frame that shows it). */
export function prefetchViews(): void {
  titleView.prefetch();
  remoteView.prefetch();
}

export function PhoneApp(): JSX.Element {
  onMount(() => {
    void startPhonePage().then(() => {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(prefetchViews));
      else prefetchViews();
    });
    // Every return to the page and of the network checks access and reloads the list.
    const recheck = () => {
      if (document.visibilityState === "visible") retryConnection().catch(() => undefined);
    };
    window.addEventListener("online", recheck);
    document.addEventListener("visibilitychange", recheck);
    onCleanup(() => {
      window.removeEventListener("online", recheck);
      document.removeEventListener("visibilitychange", recheck);
    });
  });

  const detailId = () => {
    const current = route();
    return current.name === "detail" ? current.id : null;
  };

  return (
    <Show
      when={phoneStore.ready()}
      fallback={
        <div class={styles.connecting} role="status" aria-live="polite">
          <span aria-hidden="true">
            <Spinner size={18} />
          </span>
          <span>Connecting to your library…</span>
        </div>
      }
    >
      <Switch fallback={<PhoneLibraryView />}>
        <Match when={detailId()}>{(id) => <titleView.View id={id()} />}</Match>
        <Match when={route().name === "remote"}>
          <remoteView.View />
        </Match>
      </Switch>
    </Show>
  );
}
