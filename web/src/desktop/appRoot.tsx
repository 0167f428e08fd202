// The page's root: the start screens until the boot has ended, then the view of the route.
import { createEffect, Match, on, onMount, Show, Switch, type JSX } from "solid-js";

import { CastBar } from "./castBar";
import { CastPicker } from "./castPicker";
import { ContentArea } from "./contentArea";
import { bootPage } from "./core";
import { FirstRunPage } from "./firstRunPage";
import { HeaderBar } from "./headerBar";
import { LibraryView } from "./libraryView";
import { NoticesPage } from "./noticesPage";
import { PhoneLinkDialog } from "./phoneLinkDialog";
import { route } from "./route";
import { SettingsPage } from "./settingsPage";
import { StartErrorScreen, StartScreen } from "./startScreens";
import { pageStore } from "./store";
import { TitleView } from "./titleView";
import styles from "./appRoot.module.css";

function RouteView(): JSX.Element {
  const firstRun = () => {
    const current = route();
    return (
      current.name === "onboarding" ||
      (current.name === "library" && pageStore.places().length === 0)
    );
  };
  let content: HTMLElement | undefined;
  // The views share one scrolling area: a newly opened view starts at its top. It is set before
  // the view is made, so a view that keeps a position of its own (the library) restores it after.
  const atTop = (view: () => JSX.Element) => {
    if (content) content.scrollTop = 0;
    return view();
  };
  // Another title in the same view is a new page too.
  createEffect(
    on(
      () => {
        const current = route();
        return current.name === "detail" ? current.id : null;
      },
      (id, previous) => {
        if (content && id !== null && previous != null && id !== previous) content.scrollTop = 0;
      },
    ),
  );
  // The notices view draws its own bottom room.
  const castBarRoom = () => pageStore.castState()?.title && route().name !== "notices";
  return (
    <Show when={!firstRun()} fallback={<FirstRunPage />}>
      <div class={styles.shell}>
        <HeaderBar />
        <main
          class={styles.content}
          ref={(el) => (content = el)}
          data-cast-bar={castBarRoom() ? "" : undefined}
        >
          <ContentArea.Provider value={() => content}>
            <Switch>
              <Match when={route().name === "settings"}>
                {atTop(() => <SettingsPage />)}
              </Match>
              <Match when={route().name === "notices"}>
                {atTop(() => <NoticesPage />)}
              </Match>
              <Match when={(() => { const r = route(); return r.name === "detail" ? r : null; })()}>
                {(detail) => atTop(() => <TitleView id={detail().id} />)}
              </Match>
              <Match when={route().name === "library"}>
                {atTop(() => <LibraryView />)}
              </Match>
            </Switch>
          </ContentArea.Provider>
        </main>
      </div>
    </Show>
  );
}

export function AppRoot(): JSX.Element {
  onMount(() => void bootPage());
  return (
    <Switch fallback={<StartScreen />}>
      <Match when={pageStore.initError() !== null}>
        <StartErrorScreen />
      </Match>
      <Match when={pageStore.ready()}>
        <RouteView />
        <CastPicker />
        <CastBar />
        <PhoneLinkDialog />
      </Match>
    </Switch>
  );
}
