// "Watch on your phone": the phone link as a QR code and as a button that copies it.
import { createEffect, createSignal, onCleanup, Show, type JSX } from "solid-js";

import { Button, Dialog, DialogContent, DialogDescription, DialogTitle, Spinner, Tooltip, type ButtonProps } from "../kit";
import { CheckIcon, CopyIcon } from "../shared";
import { buildPhoneLink, linkOrigin } from "./links";
import { createQrRenderer } from "./qrCode";
import { pageStore } from "./store";
import styles from "./phoneLink.module.css";

export const serverWaitMs = 20_000;
export const copiedMs = 1500;

export function PhoneLinkDialog(): JSX.Element {
  return (
    <Dialog open={pageStore.qrOpen()} onOpenChange={(open) => pageStore.setQrOpen(open)}>
      <DialogContent size="sm" style={{ "max-width": "360px" }}>
        <PhoneLinkContent />
      </DialogContent>
    </Dialog>
  );
}

// Created at every opening: new timer, new renderer, nothing copied yet.
function PhoneLinkContent(): JSX.Element {
  const [copied, setCopied] = createSignal(false);
  const [timedOut, setTimedOut] = createSignal(false);
  const [drawn, setDrawn] = createSignal(false);
  const link = () => buildPhoneLink(pageStore.serverUrl(), pageStore.qrRoute());
  const timer = setTimeout(() => setTimedOut(true), serverWaitMs);
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => {
    clearTimeout(timer);
    clearTimeout(copiedTimer);
  });

  let renderer: ReturnType<typeof createQrRenderer> | undefined;
  const [canvas, setCanvas] = createSignal<HTMLCanvasElement>();
  createEffect(() => {
    const current = link();
    const target = canvas();
    if (!current || !target) return;
    renderer ??= createQrRenderer(target);
    setDrawn(renderer.update(current));
  });

  const copy = async () => {
    const text = link();
    if (!text) return;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => setCopied(false), copiedMs);
  };

  return (
    <div class={styles.content}>
      <DialogTitle class={styles.title}>Watch on your phone</DialogTitle>
      <DialogDescription class={styles.lead}>
        Point your camera at the code. Your library opens in the browser. No app, no account.
      </DialogDescription>
      <div class={styles.card}>
        <div class={styles.box}>
          <canvas
            ref={setCanvas}
            role="img"
            aria-label="QR code of the phone link"
            style={{ display: link() && drawn() ? "block" : "none" }}
          />
          <Show when={!link() || !drawn()}>
            <div class={styles.message}>
              <Show
                when={!timedOut() && !(link() && !drawn())}
                fallback="Movanith's local server hasn't started. Restarting Movanith usually fixes it."
              >
                <Spinner size={16} label="Waiting" />
                <span>Waiting for the local server…</span>
              </Show>
            </div>
          </Show>
        </div>
      </div>
      <Tooltip content="Copy link">
        {(trigger) => (
          <Button
            {...(trigger() as ButtonProps)}
            class={styles.copy}
            variant="secondary"
            block
            disabled={!link()}
            successDuration={0}
            onClick={copy}
          >
            <span class={styles.copyLabel}>
              <span class={styles.origin}>{link() ? linkOrigin(link()) : "Starting…"}</span>
              <Show when={copied()} fallback={<CopyIcon size={16} />}>
                <CheckIcon size={16} />
              </Show>
            </span>
          </Button>
        )}
      </Tooltip>
      <p class={styles.foot}>Same Wi-Fi only. Nothing leaves your home.</p>
    </div>
  );
}
