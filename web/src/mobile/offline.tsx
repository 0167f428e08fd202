// What the phone shows while the computer cannot be reached.
import type { JSX } from "solid-js";

import { Button } from "../kit/button";
import { OfflineIcon } from "../shared";
import { retryConnection } from "./core";
import styles from "./offline.module.css";

export const unreachableTitle = "Can't reach this computer — is Movanith running?";
export const unreachableHint = "Open Movanith on your computer and stay on the same Wi-Fi, then try again.";

/** The centred column of the offline panel and the title's failure block. */
export function Unreachable(props: { icon?: boolean; onRetry: () => Promise<unknown> | unknown }): JSX.Element {
  return (
    <div class={styles.panel}>
      {props.icon && (
        <span class={styles.circle}>
          <OfflineIcon size={34} />
        </span>
      )}
      <p class={styles.title}>{unreachableTitle}</p>
      <p class={styles.hint}>{unreachableHint}</p>
      <Button variant="primary" class={styles.retry} successDuration={0} onClick={() => props.onRetry()}>
        Try again
      </Button>
    </div>
  );
}

export function OfflinePanel(): JSX.Element {
  return <Unreachable icon onRetry={retryConnection} />;
}
