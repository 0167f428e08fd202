import { createRoot, createSignal, getOwner, mergeProps, onCleanup, Show, type JSX } from "solid-js";
import { spread } from "solid-js/web";
import type { TooltipMachineryProps } from "./tooltipMachinery";
import { watchTrigger } from "./tooltipTrigger";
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
    watchTrigger(target);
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

type Handler = (event: Event) => void;

// The framework keeps a delegated handler on the element itself ("$$click"), where the trigger's
// handler of the same event would replace the element's own: both are kept, its own first.
const ownHandlers = new WeakMap<HTMLElement, Map<string, unknown>>();
function keepOwnHandlers(element: HTMLElement, props: AnyAttributes): AnyAttributes {
  const slots = element as unknown as Record<string, unknown>;
  let own = ownHandlers.get(element);
  if (!own) ownHandlers.set(element, (own = new Map()));
  const kept: Record<string, unknown> = { ...props };
  for (const [key, theirs] of Object.entries(props)) {
    if (!key.startsWith("on") || typeof theirs !== "function") continue;
    const slot = "$$" + key.slice(2).toLowerCase();
    if (!own.has(slot)) own.set(slot, slots[slot]);
    const mine = own.get(slot);
    if (typeof mine !== "function") continue;
    kept[key] = (event: Event) => {
      (mine as Handler).call(element, event);
      (theirs as Handler)(event);
    };
  }
  return kept as AnyAttributes;
}

export type TooltipPlacement = NonNullable<TooltipProps["placement"]>;

// A pointer that only passes over a trigger, as when a grid scrolls under a resting pointer,
// mounts nothing: the machinery comes once the pointer has rested this long, or at once on focus.
const restMs = 100;

// Of the on-demand tooltips, one has its machinery at a time: the one the pointer or the focus
// came to last. The one before lets it go and its trigger is as it was drawn.
let live: { target: HTMLElement; release: () => void } | undefined;

// Undoes what the machinery's props did to a trigger that stays in the page.
function removeTriggerProps(element: HTMLElement, applied: AnyAttributes): void {
  const slots = element as unknown as Record<string, unknown>;
  const own = ownHandlers.get(element);
  for (const [key, value] of Object.entries(applied)) {
    if (key.startsWith("on")) {
      const name = key.slice(2).toLowerCase();
      const slot = "$$" + name;
      // A delegated handler sits on the element; any other was added as a listener.
      if (slots[slot] === value) slots[slot] = own?.get(slot);
      else element.removeEventListener(name, value as EventListener);
    } else {
      element.removeAttribute(key);
    }
  }
}

export interface OnDemandTrigger {
  onPointerEnter: (event: PointerEvent) => void;
  onPointerLeave: () => void;
  onFocusIn: (event: FocusEvent) => void;
}

// For triggers drawn by the thousand, such as the library's cards: the trigger carries these three
// listeners and nothing else until the tooltip is first wanted. The machinery then mounts in a
// root of its own and hands its props to the element directly. Called in the trigger's
// component, whose end takes the tooltip with it.
export function tooltipOnDemand(content: () => JSX.Element, placement: TooltipPlacement = "bottom"): OnDemandTrigger {
  const owner = getOwner();
  let loading = false;
  let gone = false;
  let rest: ReturnType<typeof setTimeout> | undefined;
  let dispose: (() => void) | undefined;
  let applied: AnyAttributes = {};
  let mounted: HTMLElement | undefined;
  const release = (target: HTMLElement) => {
    dispose?.();
    dispose = undefined;
    removeTriggerProps(target, applied);
    applied = {};
    mounted = undefined;
    loading = false;
  };
  const mount = (target: HTMLElement) => {
    if (loading || gone) return;
    loading = true;
    void loadMachinery().then(
      (Machinery) => {
        if (gone || !loading) return;
        if (live && live.target !== target) live.release();
        live = { target, release: () => release(target) };
        mounted = target;
        createRoot((done) => {
          dispose = done;
          return (
            <Machinery
              content={content()}
              placement={placement}
              target={target}
              onTrigger={(props) =>
                spread(target, mergeProps(() => (applied = keepOwnHandlers(target, props()))), false, true)
              }
            />
          );
        }, owner);
      },
      () => (loading = false),
    );
  };
  onCleanup(() => {
    gone = true;
    clearTimeout(rest);
    dispose?.();
    if (live && live.target === mounted) live = undefined;
  });
  return {
    onPointerEnter: (event) => {
      if (loading || event.pointerType === "touch") return;
      const target = event.currentTarget as HTMLElement;
      watchTrigger(target);
      clearTimeout(rest);
      rest = setTimeout(() => mount(target), restMs);
    },
    onPointerLeave: () => clearTimeout(rest),
    onFocusIn: (event) => {
      const target = event.currentTarget as HTMLElement;
      watchTrigger(target);
      mount(target);
    },
  };
}
