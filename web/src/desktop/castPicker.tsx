// The dialog in which the user picks the TV the desktop casts to.
import { createSignal, For, Index, onMount, Show, type JSX } from "solid-js";

import { Button, Dialog, DialogContent, DialogTitle, Spinner } from "../kit";
import { TvIcon, type CastDevice } from "../shared";
import { deviceLabel } from "./castModel";
import { applyCastState, discoverScreens, selectScreen, showCastError } from "./core";
import { dataLayer } from "./dataLayer";
import { pageStore } from "./store";
import { resumeEpisode } from "./titleModel";
import type { CastError } from "./types";
import styles from "./cast.module.css";

export function CastPicker(): JSX.Element {
  return (
    <Dialog open={pageStore.castOpen()} onOpenChange={(open) => pageStore.setCastOpen(open)}>
      <DialogContent size="sm">
        <PickerContent />
      </DialogContent>
    </Dialog>
  );
}

// Created at every opening: one scan, no selection, no pairing panel.
function PickerContent(): JSX.Element {
  const [scanning, setScanning] = createSignal(true);
  const [selecting, setSelecting] = createSignal<string | null>(null);
  const [pairing, setPairing] = createSignal<string | null>(null);

  // The scan at opening keeps a failure text that was set just before, by the view that opened
  // the picker to show it; "Scan again" starts clean.
  const scan = async (fresh: boolean) => {
    setScanning(true);
    setPairing(null);
    if (fresh) pageStore.clearCastError();
    try {
      await discoverScreens();
    } catch {
      // The earlier list stays; a failed scan says nothing.
    } finally {
      setScanning(false);
    }
  };
  onMount(() => void scan(false));

  const select = async (device: CastDevice) => {
    if (selecting() !== null || scanning()) return;
    setPairing(null);
    setSelecting(device.id);
    try {
      await selectScreen(device.id);
      const pending = pageStore.pendingCast();
      if (pending !== null) {
        const movie = pageStore.movies().find((entry) => entry.id === pending);
        const episode = movie ? (resumeEpisode(movie)?.n ?? 0) : 0;
        applyCastState(await dataLayer.castPlay(device.id, pending, episode));
        pageStore.setPendingCast(null);
        pageStore.setCastOpen(false);
      }
    } catch (failure) {
      const error = failure as CastError;
      if (error && typeof error === "object" && error.kind === "pairingRequired") {
        setPairing(typeof error.device === "string" && error.device ? error.device : device.name);
        pageStore.clearCastError();
      } else {
        showCastError(failure, device.name);
      }
    } finally {
      setSelecting(null);
    }
  };

  // A list that names one id twice marks only the first of those rows.
  const firstOfId = (index: number) => {
    const devices = pageStore.devices();
    return devices.findIndex((entry) => entry.id === devices[index]?.id) === index;
  };
  const busy = (device: CastDevice, index: number) => selecting() === device.id && firstOfId(index);
  const firstDlna = () => pageStore.devices().find((device) => device.protocol === "dlna");
  const currentId = () => pageStore.castState()?.deviceId ?? null;
  const readyName = () => pageStore.castState()?.deviceName || null;

  return (
    <>
      <DialogTitle>Cast to which screen?</DialogTitle>
      <Show when={pageStore.castError()}>
        <div class={styles.errorBanner} role="alert">
          <span class={styles.errorText}>{pageStore.castError()}</span>
          <Button variant="outline" size="sm" onClick={() => pageStore.clearCastError()}>
            Dismiss
          </Button>
        </div>
      </Show>
      <p class={styles.status}>
        <Show when={scanning()} fallback="Auto-discovered on your Wi-Fi. Pick one to start.">
          <Spinner size={14} label="Scanning" />
          Finding screens on your Wi-Fi…
        </Show>
      </p>
      <div class={styles.list} data-scanning={scanning() ? "" : undefined}>
        {/* Rows stay the same elements when a scan brings the list again, so a click that lands
            while it is redrawn still reaches its row. */}
        <Index each={pageStore.devices()}>
          {(device, index) => (
            <button
              type="button"
              class={styles.row}
              data-current={device().id === currentId() && firstOfId(index) ? "" : undefined}
              data-busy={busy(device(), index) ? "" : undefined}
              aria-busy={busy(device(), index) ? "true" : undefined}
              disabled={selecting() !== null}
              aria-label={`${device().name}, ${deviceLabel(device().protocol)}, ${device().online ? "online" : "offline"}`}
              onClick={() => void select(device())}
            >
              <TvIcon size={20} />
              <span class={styles.rowText}>
                <span class={styles.rowName}>{device().name}</span>
                <span class={styles.rowLabel}>{deviceLabel(device().protocol)}</span>
              </span>
              <span class={styles.rowEnd}>
                <Show when={busy(device(), index)} fallback={device().online ? <span class={styles.okDot} /> : null}>
                  <Spinner size={14} label="Selecting" />
                  Selecting…
                </Show>
              </span>
            </button>
          )}
        </Index>
        <Show when={pageStore.devices().length === 0 && scanning()}>
          <For each={[0, 1]}>
            {() => (
              <div class={styles.placeholder} aria-hidden="true">
                <span class={styles.placeholderCircle} />
                <span class={styles.placeholderBars}>
                  <span class={styles.placeholderBar} style={{ width: "55%" }} />
                  <span class={styles.placeholderBar} style={{ width: "32%" }} />
                </span>
              </div>
            )}
          </For>
        </Show>
      </div>
      <Show when={pageStore.devices().length === 0}>
        <div class={styles.hint}>
          <Show
            when={scanning()}
            fallback={
              <>
                <span>No screens found. Check that the TV is awake and on the same Wi-Fi.</span>
                <Button variant="outline" size="sm" onClick={() => scan(true)}>
                  Scan again
                </Button>
              </>
            }
          >
            <span>This can take a few seconds on a local network.</span>
          </Show>
        </div>
      </Show>
      <Show
        when={pairing()}
        fallback={
          <Show
            when={readyName()}
            fallback={
              <p class={styles.note}>
                Your TV plays straight from this computer at full quality. Once it's playing, your phone
                can take over the remote anytime.
              </p>
            }
          >
            <div class={styles.panel}>
              <p>Ready to cast to</p>
              <strong>{readyName()}</strong>
              <p>Pick something to watch, then press Play on TV.</p>
              <Button variant="outline" size="sm" onClick={() => pageStore.setCastOpen(false)}>
                Pick a title
              </Button>
            </div>
          </Show>
        }
      >
        <div class={styles.panel}>
          <strong>{pairing()} requires pairing</strong>
          <p>
            This TV is set to require a pairing code. Movanith speaks classic AirPlay, which that setting
            blocks. On the TV, set AirPlay access to Everyone — or cast via DLNA, which the same TV almost
            always speaks.
          </p>
          <div class={styles.panelButtons}>
            <Show when={firstDlna()}>
              {(dlna) => (
                <Button variant="primary" size="sm" onClick={() => select(dlna())}>
                  Cast via DLNA
                </Button>
              )}
            </Show>
            <Button variant="link" onClick={() => pageStore.setCastOpen(false)}>
              Cancel
            </Button>
          </div>
        </div>
      </Show>
    </>
  );
}
