import type { JSX } from "solid-js";
import "./kit.css";

export interface SpinnerProps {
  label?: string;
  size?: number | string;
  class?: string;
}

// A status element: assistive technology hears its label, everyone else sees the ring.
export function Spinner(props: SpinnerProps): JSX.Element {
  const size = () =>
    typeof props.size === "number" ? `${props.size}px` : (props.size ?? undefined);
  return (
    <span
      class={props.class ? `ui-spinner ${props.class}` : "ui-spinner"}
      role="status"
      aria-live="polite"
      style={size() ? { "--ui-spinner-size": size() } : undefined}
    >
      <span class="ui-spinner-ring" aria-hidden="true" />
      <span class="ui-visually-hidden">{props.label ?? "Loading"}</span>
    </span>
  );
}
