import { createSignal, mergeProps, onCleanup, Show, type JSX } from "solid-js";
import type { TooltipMachineryProps } from "./tooltipMachinery";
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

type Machinery = (props: TooltipMachineryProps) => JSX.Element;

// The widget machinery (its state machine and the positioning library) is loaded and mounted on
// a trigger's first hover or focus: a page draws many tooltip triggers and uses few of them.
let machinery: Promise<Machinery> | undefined;
const loadMachinery = () =>
  (machinery ??= import("./tooltipMachinery").then((module) => module.TooltipMachinery));

// The open and close delays are the widget library's own.
export function Tooltip(props: TooltipProps): JSX.Element {
  const [mounted, setMounted] = createSignal<{ Machinery: Machinery; target: HTMLElement } | null>(null);
  let loading = false;
  let gone = false;
  onCleanup(() => (gone = true));
  const arm = (event: Event) => {
    if (loading || props.disabled) return;
    // A touch shows no tooltip.
    if ((event as PointerEvent).pointerType === "touch") return;
    const target = event.currentTarget as HTMLElement;
    loading = true;
    void loadMachinery().then(
      (Machinery) => {
        if (!gone) setMounted({ Machinery, target });
      },
      () => (loading = false),
    );
  };
  const waiting: AnyAttributes = { onPointerEnter: arm, onFocusIn: arm };
  const [source, setSource] = createSignal<() => AnyAttributes>(() => waiting);
  const trigger: TooltipTriggerProps = (userProps) => mergeProps(() => source()(), userProps ?? {});
  return (
    <>
      {props.children(trigger)}
      <Show when={mounted()}>
        {(mount) => {
          const Machinery = mount().Machinery;
          return (
            <Machinery
              content={props.content}
              placement={props.placement ?? "bottom"}
              disabled={props.disabled}
              target={mount().target}
              onTrigger={(props) => setSource(() => props)}
            />
          );
        }}
      </Show>
    </>
  );
}
