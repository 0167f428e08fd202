// One poster card of the library grid.
import { createSignal, onCleanup, Show, type Accessor, type JSX } from "solid-js";

import { tooltipOnDemand } from "../kit";
import { formatRuntime, PlayIcon, type Movie } from "../shared";
import { displayTitle, episodeCount } from "./libraryModel";
import { goTo } from "./route";
import styles from "./library.module.css";

export function cardMeta(movie: Movie): string {
  if (movie.childrenJson != null || movie.isSeries) return "S1 · Series";
  return [movie.year ? String(movie.year) : "", formatRuntime(movie.duration)]
    .filter((part) => part !== "")
    .join(" · ");
}

// The program serves a cover decoded at card size for this query: hundreds of full-size decodes
// would fill the web process. A denser screen takes the file itself.
const cardCoverSet = (cover: string): string | undefined =>
  cover.startsWith("asset://") ? `${cover}?size=card 1x, ${cover} 2x` : undefined;

export function TitleCard(props: { movie: Movie; near?: Accessor<boolean> }): JSX.Element {
  const [loaded, setLoaded] = createSignal(false);
  // A card far from the view lets its decoded picture go and shows the text poster meanwhile.
  const showCover = () => (props.near ? props.near() : true) && props.movie.cover;
  const name = () => displayTitle(props.movie);
  const episodes = () => episodeCount(props.movie);
  // The kit's tooltip, not the browser's: the web view draws a title attribute's tooltip in a
  // window of its own, which can outlive the page the card was on. It also gives the cut title
  // line its full text.
  const tooltip = tooltipOnDemand(name);
  return (
    <button
      type="button"
      class={styles.card}
      data-movie-id={props.movie.id}
      onPointerEnter={tooltip.onPointerEnter}
      onPointerLeave={tooltip.onPointerLeave}
      onFocusIn={tooltip.onFocusIn}
      onClick={() => goTo(`/movie/${props.movie.id}`)}
    >
      <span
        class={styles.poster}
        data-loaded={loaded() ? "" : undefined}
        style={props.movie.gradient ? { "--poster-art": props.movie.gradient } : undefined}
      >
        <Show when={!loaded()}>
          <span class={styles.posterTitle}>{name()}</span>
        </Show>
        <Show when={showCover()}>
          {(cover) => (
            <img
              class={styles.cover}
              src={cover()}
              srcset={cardCoverSet(cover())}
              alt=""
              loading="lazy"
              decoding="async"
              ref={(img) => {
                // A picture from the cache may be complete before the load event is listened to.
                queueMicrotask(() => {
                  if (img.complete && img.naturalWidth > 0) setLoaded(true);
                });
                // Without its sources the element no longer holds the picture, even before it is
                // collected. The set goes too: an element left with it alone picks its card-size
                // picture from it again and keeps that.
                onCleanup(() => {
                  setLoaded(false);
                  img.removeAttribute("srcset");
                  img.removeAttribute("src");
                });
              }}
              onLoad={() => setLoaded(true)}
              onError={() => setLoaded(false)}
            />
          )}
        </Show>
        <Show when={episodes() > 0}>
          <span class={styles.badge}>{episodes()} eps</span>
        </Show>
        <span class={styles.playMark} aria-hidden="true">
          <PlayIcon size={18} />
        </span>
      </span>
      <span class={styles.cardTitle}>{name()}</span>
      <span class={styles.cardMeta}>{cardMeta(props.movie)}</span>
    </button>
  );
}
