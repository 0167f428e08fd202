// The first page of an empty library: drop a folder on the window or choose one.
import { createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";

import { Button } from "../kit";
import { FolderIcon } from "../shared";
import { isDesktopWindow } from "./bridge";
import { failureText } from "./commands";
import { addFolder, goTo } from "./core";
import { dataLayer } from "./dataLayer";
import { lastComponent } from "./libraryModel";
import { Logo } from "./logo";
import styles from "./firstRun.module.css";

// A drop the page saw without paths is unreadable unless the window's own drop event brings the
// paths within this time (either may come first).
export const dropWaitMs = 300;

const steps: Array<[string, string]> = [
  ["01", "Point it at a folder"],
  ["02", "Scan the code"],
  ["03", "Send it to the TV"],
];

export function FirstRunPage(): JSX.Element {
  const [error, setError] = createSignal<string | null>(null);
  const [over, setOver] = createSignal(false);
  let lastPathDrop = Number.NEGATIVE_INFINITY;
  let closed = false;
  let unlisten: (() => void) | undefined;
  const timers = new Set<ReturnType<typeof setTimeout>>();

  const add = async (path: string) => {
    await addFolder(path, lastComponent(path));
    goTo("/library");
  };

  const choose = async () => {
    setError(null);
    try {
      const path = await dataLayer.pickFolder();
      if (path) await add(path);
    } catch (failure) {
      setError(`Movanith couldn't open that folder. ${failureText(failure)}`);
      throw failure;
    }
  };

  const dropWithoutPaths = () => {
    setOver(false);
    const at = Date.now();
    const timer = setTimeout(() => {
      timers.delete(timer);
      if (!closed && lastPathDrop < at - dropWaitMs) {
        setError("Movanith couldn’t read that drop. Use “Choose folder” instead.");
      }
    }, dropWaitMs);
    timers.add(timer);
  };

  onMount(() => {
    if (!isDesktopWindow()) return;
    import("./webview")
      .then(({ onDragDropEvent }) =>
        onDragDropEvent((event) => {
          if (event.type === "over") setOver(true);
          else if (event.type === "leave") setOver(false);
          else if (event.paths.length === 0) dropWithoutPaths();
          else {
            setOver(false);
            lastPathDrop = Date.now();
            add(event.paths[0]!).catch((failure: unknown) =>
              setError(`Movanith couldn't add that folder. ${failureText(failure)}`),
            );
          }
        }),
      )
      .then(
        (stop) => {
          // The page may have closed while the subscription was on its way.
          if (closed) stop();
          else unlisten = stop;
        },
        () => undefined,
      );
  });
  onCleanup(() => {
    closed = true;
    unlisten?.();
    for (const timer of timers) clearTimeout(timer);
  });

  return (
    <div class={styles.page}>
      <Logo size={56} />
      <p class={styles.overline}>Movanith · Your private screening room</p>
      <h1 class={styles.heading}>
        Your movies, on every screen in the house — and nothing in the cloud.
      </h1>
      <p class={styles.lead}>Three steps, no account. Only the folder asks anything of you.</p>
      <ol class={styles.steps}>
        <For each={steps}>
          {([number, text]) => (
            <li class={styles.step}>
              <span class={styles.stepNumber}>{number}</span>
              <span>{text}</span>
            </li>
          )}
        </For>
      </ol>
      <div
        class={styles.drop}
        data-over={over() ? "" : undefined}
        onDragOver={(event) => {
          event.preventDefault();
          setOver(true);
        }}
        onDragEnter={(event) => {
          event.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={(event) => {
          event.preventDefault();
          dropWithoutPaths();
        }}
      >
        <FolderIcon size={32} />
        <p class={styles.dropTitle}>Drop a folder. Your wall of posters, in seconds.</p>
        <p class={styles.dropHint}>
          Movanith only reads. Nothing is copied, moved, renamed or uploaded, and you can drop the
          folder again later.
        </p>
        <Button variant="primary" successDuration={0} onClick={choose}>
          Choose folder
        </Button>
      </div>
      <Show when={error()}>
        <p class={styles.error} role="alert">
          {error()}
        </p>
      </Show>
      <p class={styles.foot}>No account. Your files never leave your Wi-Fi.</p>
    </div>
  );
}
