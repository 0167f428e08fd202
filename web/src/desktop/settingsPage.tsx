// Folders and the application's few settings.
import { createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";

import { Button, Dialog, DialogContent, DialogTitle, Switch } from "../kit";
import { BackLink } from "./backLink";
import { commandApi } from "./commands";
import { addFolder, goTo, linkOrigin, removeFolder, rescanLibrary } from "./core";
import { isDesktopWindow } from "./bridge";
import { dataLayer } from "./dataLayer";
import { lastComponent } from "./libraryModel";
import { pageStore } from "./store";
import styles from "./settings.module.css";

type Operation = "add" | "rescan" | "remove" | null;
type Notice = { tone: "ok" | "error"; text: string } | null;

export const copiedMs = 1500;

function placeName(place: { name: string | null; path: string }): string {
  return place.name ?? lastComponent(place.path);
}

/** Whether each folder button is disabled while an operation runs. */
export function folderButtonsDisabled(operation: Operation, placeCount: number) {
  return {
    remove: operation !== null,
    add: operation !== null && operation !== "add",
    rescan: (operation !== null && operation !== "rescan") || placeCount === 0,
  };
}

function Card(props: { title: string; subtitle: string; children: JSX.Element }): JSX.Element {
  return (
    <section class={styles.card} aria-label={props.title}>
      <h2 class={styles.cardTitle}>{props.title}</h2>
      <p class={styles.cardSubtitle}>{props.subtitle}</p>
      {props.children}
    </section>
  );
}

function Row(props: { title: JSX.Element; detail: JSX.Element; mono?: boolean; children: JSX.Element }): JSX.Element {
  return (
    <div class={styles.row}>
      <div class={styles.rowText}>
        <span class={styles.rowTitle}>{props.title}</span>
        <span class={props.mono ? `${styles.rowDetail} ${styles.mono}` : styles.rowDetail}>{props.detail}</span>
      </div>
      {props.children}
    </div>
  );
}

export function SettingsPage(): JSX.Element {
  const [operation, setOperation] = createSignal<Operation>(null);
  const [notice, setNotice] = createSignal<Notice>(null);
  const [chosen, setChosen] = createSignal<number | null>(null);
  const [copied, setCopied] = createSignal(false);
  const [checking, setChecking] = createSignal(false);
  const [hwAccel, setHwAccel] = createSignal(false);
  const [autoLaunch, setAutoLaunch] = createSignal(false);
  const [version, setVersion] = createSignal("");
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(copiedTimer));

  const readHwAccel = () =>
    dataLayer.getConfig("hw_accel").then((value) => setHwAccel(value !== "off"), () => undefined);
  const readAutoLaunch = () =>
    dataLayer.isAutoLaunchEnabled().then(setAutoLaunch, () => undefined);
  onMount(() => {
    void readHwAccel();
    void readAutoLaunch();
    if (!isDesktopWindow()) setVersion("1.0.0");
    else
      void commandApi.appVersion().then((result) =>
        setVersion(result.status === "ok" && typeof result.data === "string" ? result.data : "1.0.0"),
      );
  });

  const disabled = () => folderButtonsDisabled(operation(), pageStore.places().length);
  const chosenPlace = () => pageStore.places().find((place) => place.id === chosen());
  // The dialog keeps the last title it showed while it closes.
  const [dialogTitle, setDialogTitle] = createSignal("");

  const add = async () => {
    setNotice(null);
    try {
      const path = await dataLayer.pickFolder();
      if (!path) return;
      setOperation("add");
      const name = lastComponent(path);
      await addFolder(path, name || null);
      setNotice({ tone: "ok", text: `${name || "Folder"} was added and the library was refreshed.` });
    } catch {
      setNotice({ tone: "error", text: "That folder couldn't be added. Check its permissions and try again." });
    } finally {
      setOperation(null);
    }
  };

  const rescan = async () => {
    if (operation() !== null) return;
    setOperation("rescan");
    setNotice(null);
    try {
      await rescanLibrary();
      setNotice({ tone: "ok", text: "All media folders were rescanned." });
    } catch {
      setNotice({ tone: "error", text: "The library couldn't be rescanned. Try again in a moment." });
    } finally {
      setOperation(null);
    }
  };

  const remove = async () => {
    const place = chosenPlace();
    if (operation() !== null || !place) return;
    setOperation("remove");
    setNotice(null);
    try {
      await removeFolder(place.id);
      setNotice({ tone: "ok", text: `${place.name || "The folder"} was removed from Movanith. Files on disk were not changed.` });
      setChosen(null);
    } catch {
      setNotice({ tone: "error", text: "That folder couldn't be removed from Movanith." });
    } finally {
      setOperation(null);
    }
  };

  const toggleHwAccel = async () => {
    try {
      await dataLayer.setConfig("hw_accel", hwAccel() ? "off" : "on");
    } catch {
      // The switch stays at the value last read.
    }
    await readHwAccel();
  };
  const toggleAutoLaunch = async () => {
    try {
      await dataLayer.setAutoLaunch(!autoLaunch());
    } catch {
      // As above.
    }
    await readAutoLaunch();
  };
  const checkUpdate = async () => {
    setChecking(true);
    try {
      await dataLayer.checkUpdate();
    } catch {
      // The check reports through its own dialogs.
    } finally {
      setChecking(false);
    }
  };
  const copyLink = async () => {
    try {
      await navigator.clipboard.writeText(pageStore.serverUrl() ?? "");
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => setCopied(false), copiedMs);
  };

  const count = (placeId: number) => pageStore.movies().filter((movie) => movie.placeId === placeId).length;
  const origin = () => linkOrigin(pageStore.serverUrl());

  return (
    <div class={styles.column}>
      <div class={styles.top}>
        <BackLink path="/library">Back to library</BackLink>
        <h1 class={styles.heading}>Settings</h1>
      </div>
      <Card title="Media folders" subtitle="Movanith only reads these folders — it never touches your files">
        <Show when={notice()}>
          {(current) => (
            <p
              class={styles.notice}
              data-tone={current().tone}
              role={current().tone === "ok" ? "status" : "alert"}
              aria-live="polite"
            >
              {current().text}
            </p>
          )}
        </Show>
        <For each={pageStore.places()}>
          {(place) => (
            <Row title={placeName(place) || "Folder"} detail={place.path} mono>
              <span class={styles.count}>{count(place.id)} videos</span>
              <Button
                variant="outline"
                size="sm"
                disabled={disabled().remove}
                onClick={() => {
                  setDialogTitle(`Remove ${place.name || "this folder"}?`);
                  setChosen(place.id);
                }}
              >
                Remove
              </Button>
            </Row>
          )}
        </For>
        <div class={styles.actions}>
          <Button variant="outline" size="sm" successDuration={0} disabled={disabled().add} onClick={add}>
            + Add folder
          </Button>
          <Button variant="outline" size="sm" disabled={disabled().rescan} onClick={rescan}>
            Rescan all folders
          </Button>
        </div>
      </Card>
      <Card title="Playback" subtitle="Movanith plays your files as they are whenever it can, at full quality">
        <Row title="Use the graphics card when converting" detail="Faster and quieter than using the processor">
          <Switch
            label="Use the graphics card when converting"
            hideLabel
            checked={hwAccel()}
            onCheckedChange={() => void toggleHwAccel()}
          />
        </Row>
      </Card>
      <Card title="Network" subtitle="Phones and TVs reach your library at this address">
        <Row title="Local network address" detail={origin() || "Starting…"} mono>
          <Button variant="outline" size="sm" successDuration={0} onClick={copyLink}>
            {copied() ? "Copied" : "Copy access link"}
          </Button>
        </Row>
      </Card>
      <Card
        title="Startup"
        subtitle="Movanith keeps running in the background — closing the window just tucks it away; your library and casting stay live"
      >
        <Row
          title="Launch at login"
          detail="Starts in the background when you log in, so phones and TVs can always connect"
        >
          <Switch label="Launch at login" hideLabel checked={autoLaunch()} onCheckedChange={() => void toggleAutoLaunch()} />
        </Row>
      </Card>
      <Card title="About" subtitle="No account. Your files never leave your Wi-Fi.">
        <Row title={`Movanith ${version()}`} detail="Automatic in-app updates">
          <Button variant="outline" size="sm" loading={checking()} disabled={checking()} onClick={() => void checkUpdate()}>
            Check for updates
          </Button>
        </Row>
        <Row title="Open-source notices" detail="FFmpeg sidecar and bundled software licenses">
          <Button variant="outline" size="sm" onClick={() => goTo("/notices")}>
            View notices
          </Button>
        </Row>
      </Card>
      <Dialog
        open={chosenPlace() !== undefined}
        onOpenChange={(open) => {
          if (!open && operation() !== "remove") setChosen(null);
        }}
        dismissible={operation() !== "remove"}
      >
        <DialogContent size="sm" hideClose={operation() === "remove"}>
          <DialogTitle>{dialogTitle()}</DialogTitle>
          <p class={styles.dialogText}>
            Movanith will forget this folder and its library entries. Your video files stay exactly where they are on
            disk.
          </p>
          <div class={styles.dialogButtons}>
            <Button variant="link" disabled={operation() === "remove"} onClick={() => setChosen(null)}>
              Cancel
            </Button>
            <Button
              variant="danger-ghost"
              successDuration={0}
              disabled={operation() !== null && operation() !== "remove"}
              onClick={remove}
            >
              Remove from Movanith
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </div>
  );
}
