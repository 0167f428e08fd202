// The bar above the library, title, settings and notices views: the mark and the title search.
// Typing into the search from another view brings the user back to the library.
import type { JSX } from "solid-js";

import { SearchField } from "../kit";
import { Logo } from "./logo";
import { goTo, route } from "./route";
import { pageStore } from "./store";
import styles from "./appRoot.module.css";

export function HeaderBar(): JSX.Element {
  return (
    <header class={styles.header}>
      <a class={styles.brand} href="#/library" aria-label="Movanith library">
        <Logo size={28} />
        <span>Movanith</span>
      </a>
      <div class={styles.search}>
        <SearchField
          aria-label="Search titles"
          placeholder="Search titles"
          size="sm"
          clearable
          value={pageStore.search()}
          onInput={(event: InputEvent) => {
            pageStore.setSearch((event.currentTarget as HTMLInputElement).value);
            if (route().name !== "library") goTo("/library");
          }}
        />
      </div>
    </header>
  );
}
