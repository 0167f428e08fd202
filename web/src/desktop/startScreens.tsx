import type { JSX } from "solid-js";

import { Button, Spinner } from "../kit";
import { retryBoot } from "./core";
import { Logo } from "./logo";
import { pageStore } from "./store";
import styles from "./startScreens.module.css";

export function StartScreen(): JSX.Element {
  return (
    <div class={styles.screen}>
      <Logo size={56} />
      <div class={styles.starting}>
        <Spinner label="Starting" />
        <span>Starting Movanith…</span>
      </div>
    </div>
  );
}

export function StartErrorScreen(): JSX.Element {
  return (
    <div class={styles.screen}>
      <Logo size={56} />
      <h1 class={styles.heading}>Movanith couldn't start</h1>
      <p class={styles.reason} role="alert">
        Your library didn't open. {pageStore.initError()}
      </p>
      <Button variant="primary" onClick={() => void retryBoot()}>
        Try again
      </Button>
      <p class={styles.foot}>Your videos are untouched — nothing was changed.</p>
    </div>
  );
}
