// The library's top bar: the logo, the search toggle, the cast button and the search field.
import { createSignal, onCleanup, Show, type JSX } from "solid-js";

import { IconButton } from "../kit/button";
import { SearchField } from "../kit/field";
import { CloseIcon, SearchIcon, TvIcon } from "../shared";
import { BeamMark } from "./beam";
import { navigate, refreshMovies } from "./core";
import styles from "./header.module.css";
import { phoneStore } from "./store";

export const searchDelayMs = 220;

export function PhoneHeader(): JSX.Element {
  const [open, setOpen] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let input: HTMLInputElement | undefined;

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  const changeSearch = (text: string) => {
    phoneStore.setSearch(text);
    cancelTimer();
    timer = setTimeout(() => {
      timer = undefined;
      void refreshMovies();
    }, searchDelayMs);
  };
  onCleanup(cancelTimer);

  const toggleSearch = () => {
    if (!open()) {
      setOpen(true);
      input?.focus();
      return;
    }
    setOpen(false);
    if (phoneStore.search() !== "") {
      cancelTimer();
      phoneStore.setSearch("");
      void refreshMovies();
    }
  };

  const castDot = () => !phoneStore.offline() && Boolean(phoneStore.castState()?.deviceName);

  return (
    <>
      <header class={`${styles.bar} ${styles.raised}`}>
        <span class={styles.logo}>
          <BeamMark class={styles.beam} />
        </span>
        <span class={styles.spacer} />
        <IconButton
          label="Search titles"
          variant="outline"
          aria-expanded={open() ? "true" : "false"}
          onClick={toggleSearch}
        >
          <SearchIcon role="button" />
        </IconButton>
        <span class={styles.castHolder}>
          <IconButton label="Cast to TV" variant="outline" onClick={() => navigate("/remote")}>
            <TvIcon role="button" />
          </IconButton>
          <Show when={castDot()}>
            <span class={styles.castDot} data-testid="cast-dot" />
          </Show>
        </span>
      </header>
      <Show when={open()}>
        <div class={`${styles.searchRow} ${styles.raised}`}>
          <SearchField
            inputRef={(el) => {
              input = el;
              queueMicrotask(() => el.focus());
            }}
            placeholder="Search titles…"
            aria-label="Search titles"
            autocapitalize="off"
            autocorrect="off"
            spellcheck={false}
            enterkeyhint="search"
            value={phoneStore.search()}
            onInput={(event) => changeSearch((event.currentTarget as HTMLInputElement).value)}
            after={
              <Show when={phoneStore.search() !== ""}>
                <IconButton
                  label="Clear search"
                  size="sm"
                  onClick={() => {
                    changeSearch("");
                    input?.focus();
                  }}
                >
                  <CloseIcon size={14} />
                </IconButton>
              </Show>
            }
          />
        </div>
      </Show>
    </>
  );
}
