import type { JSX } from "solid-js";

// The beam of the application icon: a light quadrilateral turned by −24° with a white glow and a
// white dot at its tip. Only one header shows it at a time, so its gradient ids stay unique.
export function BeamMark(props: { class?: string }): JSX.Element {
  return (
    <svg class={props.class} viewBox="-8 38 182 124" role="img" aria-label="movanith">
      <defs>
        <linearGradient id="phone-beam-fill" x1="0" y1="0" x2="1" y2="0">
          <stop offset="0" stop-color="#fff" />
          <stop offset=".55" stop-color="#DDE0FF" stop-opacity=".55" />
          <stop offset="1" stop-color="#C9CDFF" stop-opacity=".1" />
        </linearGradient>
        <radialGradient id="phone-beam-glow">
          <stop offset="0" stop-color="#fff" stop-opacity=".85" />
          <stop offset="1" stop-color="#fff" stop-opacity="0" />
        </radialGradient>
      </defs>
      <circle cx="40" cy="100" r="46" fill="url(#phone-beam-glow)" />
      <polygon
        points="48,93 170,62 170,138 48,107"
        transform="rotate(-24 42 100)"
        fill="url(#phone-beam-fill)"
        stroke="url(#phone-beam-fill)"
        stroke-width="10"
        stroke-linejoin="round"
      />
      <circle cx="42" cy="100" r="7" fill="#fff" />
    </svg>
  );
}
