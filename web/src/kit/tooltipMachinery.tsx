// The tooltip's widget machinery, mounted beside a trigger once it is first hovered or focused.
import { Tooltip as ArkTooltip, useTooltipContext } from "@ark-ui/solid/tooltip";
import { onCleanup, onMount, type JSX } from "solid-js";
import { Portal } from "solid-js/web";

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
  props.onTrigger(() => api().getTriggerProps() as AnyAttributes);
  // A tooltip belongs to the page it opened on: moving to another one closes it, though the
  // pointer or the focus stays on a trigger that the next page shows too.
  const close = () => api().setOpen(false);
  window.addEventListener("hashchange", close);
  window.addEventListener("popstate", close);
  onCleanup(() => {
    window.removeEventListener("hashchange", close);
    window.removeEventListener("popstate", close);
  });
  onMount(() =>
    queueMicrotask(() => {
      const target = props.target;
      if (!target.isConnected) return;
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
