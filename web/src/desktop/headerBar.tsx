// The bar above the library, title, settings and notices views.
import type { JSX } from "solid-js";

import { Button, IconButton, SearchField, Tooltip, type ButtonProps } from "../kit";
import { MoonIcon, QrIcon, SettingsIcon, SunIcon } from "../shared";
import { goTo, toggleTheme } from "./core";
import { Logo } from "./logo";
import { theme } from "./pageTheme";
import { route } from "./route";
import { pageStore } from "./store";
import styles from "./headerBar.module.css";

export function HeaderBar(): JSX.Element {
  const device = () => pageStore.castState()?.deviceName || null;
  const selected = () => !!pageStore.castState()?.deviceId;
  return (
    <header class={styles.header}>
      <Tooltip content="Library">
        {(trigger) => (
          <a {...trigger()} class={styles.logo} href="#/library" aria-label="Open library">
            <Logo size={28} title="movanith" />
          </a>
        )}
      </Tooltip>
      <div class={styles.search}>
        <SearchField
          aria-label="Search titles"
          placeholder="Search titles…"
          size="sm"
          value={pageStore.search()}
          onInput={(event: InputEvent) => {
            pageStore.setSearch((event.currentTarget as HTMLInputElement).value);
            // Typing elsewhere brings the library, with the same field keeping the focus.
            if (route().name !== "library") goTo("/library");
          }}
        />
      </div>
      <span class={styles.spacer} />
      <Tooltip content="Cast to a screen">
        {(trigger) => (
          <Button
            {...(trigger() as ButtonProps)}
            variant="outline"
            size="sm"
            aria-label={device() ? `Casting device: ${device()}` : "Choose a TV to cast to"}
            onClick={() => pageStore.setCastOpen(true)}
          >
            <span class={styles.castLabel}>
              <span class={styles.dot} data-on={selected() ? "" : undefined} />
              <span class={styles.castName}>{device() ?? "Cast"}</span>
            </span>
          </Button>
        )}
      </Tooltip>
      <IconButton label="Watch on your phone" size="sm" onClick={() => pageStore.setQrOpen(true)}>
        <QrIcon size={18} />
      </IconButton>
      <IconButton
        label={theme() === "light" ? "Switch to dark theme" : "Switch to light theme"}
        size="sm"
        onClick={toggleTheme}
      >
        {theme() === "light" ? <MoonIcon size={18} /> : <SunIcon size={18} />}
      </IconButton>
      <IconButton
        label="Open settings"
        tooltip="Settings"
        size="sm"
        pressed={route().name === "settings"}
        onClick={() => goTo("/settings")}
      >
        <SettingsIcon size={18} />
      </IconButton>
    </header>
  );
}
