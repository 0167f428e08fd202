import { Tooltip as ArkTooltip } from "@ark-ui/solid/tooltip";
import type { JSX } from "solid-js";
import { Portal } from "solid-js/web";
import "./kit.css";
import "./tooltip.css";

// Trigger props go onto whatever element the caller renders.
type AnyAttributes = JSX.HTMLAttributes<any>;
export type TooltipTriggerProps = (userProps?: AnyAttributes) => AnyAttributes;

export interface TooltipProps {
  content: JSX.Element;
  // Renders the trigger; spread `trigger()` onto the element the tooltip belongs to.
  children: (trigger: TooltipTriggerProps) => JSX.Element;
  placement?: "top" | "bottom" | "left" | "right";
  disabled?: boolean;
}

// The open and close delays are the widget library's own.
export function Tooltip(props: TooltipProps): JSX.Element {
  return (
    <ArkTooltip.Root
      lazyMount
      unmountOnExit
      disabled={props.disabled}
      positioning={{ placement: props.placement ?? "bottom", gutter: 6 }}
    >
      <ArkTooltip.Trigger asChild={(trigger) => props.children(trigger as TooltipTriggerProps)} />
      <Portal>
        <ArkTooltip.Positioner>
          <ArkTooltip.Content class="ui-tooltip">{props.content}</ArkTooltip.Content>
        </ArkTooltip.Positioner>
      </Portal>
    </ArkTooltip.Root>
  );
}
