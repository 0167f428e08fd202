// The program's mark: a beam of light on a rounded square, drawn as one square vector.
import type { JSX } from "solid-js";

/** Decorative unless given a title, which becomes its alternative text. */
export function Logo(props: { size?: number; class?: string; title?: string }): JSX.Element {
  const size = () => props.size ?? 40;
  return (
    <svg
      class={props.class}
      width={size()}
      height={size()}
      viewBox="0 0 64 64"
      role={props.title ? "img" : undefined}
      aria-label={props.title}
      aria-hidden={props.title ? undefined : "true"}
      style={{ "flex-shrink": 0 }}
    >
      <rect width="64" height="64" rx="14" fill="#161926" />
      <path d="M13 33.5 44 18v22z" fill="#DDE0FF" opacity=".55" />
      <path d="M13 33.5 44 18" stroke="#fff" stroke-width="2" stroke-linecap="round" />
      <circle cx="13" cy="33.5" r="7" fill="#fff" opacity=".25" />
      <circle cx="13" cy="33.5" r="2.5" fill="#fff" />
    </svg>
  );
}
