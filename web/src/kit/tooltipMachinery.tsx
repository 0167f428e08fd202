// The tooltip's widget machinery, mounted beside a trigger once it is first hovered or focused.
import { Tooltip as ArkTooltip, useTooltipContext } from "@ark-ui/solid/tooltip";
import { onCleanup, onMount, type JSX } from "solid-js";
import { Portal } from "solid-js/web";

import { connectCloser, watchTrigger } from "./tooltipTrigger";

type AnyAttributes = JSX.HTMLAttributes<any>;

export interface TooltipMachineryProps {
  content: JSX.Element;
  placement: "top" | "bottom" | "left" | "right";
  disabled?: boolean;
  // The trigger already drawn, and where its props come from from now on.
  target: HTMLElement;
  onTrigger: (props: () => AnyAttributes) => void;
}

function matches(element: Element, selector: string): boolean {
  try {
    return element.matches(selector);
  } catch {
    return false;
  }
}

// Hands the trigger props to the drawn trigger, then passes on the hover or focus that brought
// the machinery in, which came before it listened.
function Connect(props: { target: HTMLElement; onTrigger: TooltipMachineryProps["onTrigger"] }): JSX.Element {
  const api = useTooltipContext();
  const watch = watchTrigger(props.target);
  // The pointer's moves over a trigger that was activated open nothing until it has left.
  // The two handlers keep one identity each: a trigger's props are read again on every change.
  const moved = (key: "onPointerMove" | "onPointerOver") => (event: PointerEvent) => {
    const handler = (api().getTriggerProps() as AnyAttributes)[key];
    if (!watch.quiet && typeof handler === "function") (handler as (event: PointerEvent) => void)(event);
  };
  const onPointerMove = moved("onPointerMove");
  const onPointerOver = moved("onPointerOver");
  props.onTrigger(() => ({ ...(api().getTriggerProps() as AnyAttributes), onPointerMove, onPointerOver }));
  // Closes at once when open; one about to open ends its wait as when the pointer leaves, which
  // the machinery's own close leaves running.
  const close = () => api().setOpen(false);
  onCleanup(
    connectCloser(watch, () => {
      if (api().open) return close();
      const leave = (api().getTriggerProps() as AnyAttributes).onPointerLeave;
      if (typeof leave === "function") (leave as () => void)();
    }),
  );
  // A tooltip belongs to the page it opened on: moving to another one closes it, though the
  // pointer or the focus stays on a trigger that the next page shows too.
  window.addEventListener("hashchange", close);
  window.addEventListener("popstate", close);
  onCleanup(() => {
    window.removeEventListener("hashchange", close);
    window.removeEventListener("popstate", close);
  });
  onMount(() =>
    queueMicrotask(() => {
      const target = props.target;
      if (!target.isConnected || watch.quiet) return;
      if (matches(target, ":focus-visible")) api().setOpen(true);
      else if (matches(target, ":hover") && typeof PointerEvent === "function") {
        target.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, pointerType: "mouse" }));
      }
    }),
  );
  return null;
}

export function TooltipMachinery(props: TooltipMachineryProps): JSX.Element {
  return (
    <ArkTooltip.Root
      lazyMount
      unmountOnExit
      disabled={props.disabled}
      positioning={{ placement: props.placement, gutter: 6 }}
    >
      <Connect target={props.target} onTrigger={props.onTrigger} />
      <Portal>
        <ArkTooltip.Positioner>
          <ArkTooltip.Content class="ui-tooltip">{props.content}</ArkTooltip.Content>
        </ArkTooltip.Positioner>
      </Portal>
    </ArkTooltip.Root>
  );
}
