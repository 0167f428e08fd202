// A back link drawn as a small ghost button: a real link for the address, the page's own
// navigation for the click.
import type { JSX } from "solid-js";

import { BackIcon } from "../shared";
import { goTo } from "./route";

export function BackLink(props: { path: string; children: JSX.Element }): JSX.Element {
  return (
    <a
      class="ui-button"
      data-variant="ghost"
      data-size="sm"
      href={`#${props.path}`}
      onClick={(event) => {
        event.preventDefault();
        goTo(props.path);
      }}
    >
      <span class="ui-button-content">
        <BackIcon size={14} />
        {props.children}
      </span>
    </a>
  );
}
