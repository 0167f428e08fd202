import { createEffect, createSignal, createUniqueId, For, on, onCleanup, type JSX } from "solid-js";
import "./kit.css";
import "./segmented.css";

export interface SegmentOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SegmentedControlProps {
  options: SegmentOption[];
  value: string;
  onValueChange: (value: string) => void;
  // The group's accessible name, e.g. "Show".
  label: string;
  size?: "sm" | "md";
  class?: string;
}

interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Hidden but still in the accessibility tree and in the keyboard order, as a radio input must be.
const hiddenInput: JSX.CSSProperties = {
  border: "0",
  clip: "rect(0px, 0px, 0px, 0px)",
  height: "1px",
  margin: "-1px",
  overflow: "hidden",
  padding: "0",
  position: "absolute",
  width: "1px",
  "white-space": "nowrap",
  "overflow-wrap": "normal",
};

/**
 * A row of radio choices with a raised indicator under the chosen one. Native radio inputs give
 * the keyboard behaviour (arrows move and choose, disabled choices are skipped). The indicator
 * is placed from the chosen item's box as a resize observer reports it, after the browser's own
 * layout: measuring as the control mounts forced a layout of the whole page in that task.
 */
export function SegmentedControl(props: SegmentedControlProps): JSX.Element {
  const id = createUniqueId();
  const labelId = `segmented:${id}:label`;
  const [rect, setRect] = createSignal<Rect | null>(null);
  const [animate, setAnimate] = createSignal(false);
  const [focusVisible, setFocusVisible] = createSignal<string | null>(null);
  const items = new Map<string, HTMLElement>();

  let observer: ResizeObserver | undefined;
  let watched: HTMLElement | undefined;
  const place = () => {
    if (!watched) return;
    setRect({ left: watched.offsetLeft, top: watched.offsetTop, width: watched.offsetWidth, height: watched.offsetHeight });
  };
  const watch = (value: string) => {
    const item = items.get(value);
    if (item === watched) return;
    if (watched) observer?.unobserve(watched);
    watched = item;
    if (!item) {
      setRect(null);
      return;
    }
    if (typeof ResizeObserver !== "function") return;
    observer ??= new ResizeObserver(place);
    observer.observe(item);
  };
  onCleanup(() => observer?.disconnect());

  // The indicator slides only from one chosen item to another, not into its first place.
  createEffect(
    on(
      () => props.value,
      (value, previous) => {
        setAnimate(previous !== undefined && previous !== value && rect() !== null);
        watch(value);
      },
    ),
  );

  const indicatorStyle = (): JSX.CSSProperties => {
    const box = rect();
    const moving = animate();
    return {
      "--transition-property": "left, top, width, height",
      "--left": box ? `${box.left}px` : undefined,
      "--top": box ? `${box.top}px` : undefined,
      "--width": box ? `${box.width}px` : undefined,
      "--height": box ? `${box.height}px` : undefined,
      position: "absolute",
      "will-change": moving ? "var(--transition-property)" : "auto",
      "transition-property": moving ? "var(--transition-property)" : "none",
      "transition-duration": moving ? "var(--transition-duration, 150ms)" : "0ms",
      "transition-timing-function": "var(--transition-timing-function)",
      left: "var(--left)",
    };
  };

  return (
    <div
      role="radiogroup"
      id={`segmented:${id}`}
      aria-labelledby={labelId}
      aria-orientation="horizontal"
      data-orientation="horizontal"
      class={props.class ? `ui-segmented ${props.class}` : "ui-segmented"}
      data-size={props.size ?? "md"}
      style={{ position: "relative" }}
    >
      <span id={labelId} class="ui-visually-hidden">
        {props.label}
      </span>
      <div
        class="ui-segmented-indicator"
        data-orientation="horizontal"
        hidden={rect() === null || (rect()!.width === 0 && rect()!.height === 0)}
        style={indicatorStyle()}
        onTransitionEnd={(event) => {
          if (event.target === event.currentTarget) setAnimate(false);
        }}
      />
      <For each={props.options}>
        {(option) => {
          const inputId = `segmented:${id}:input:${option.value}`;
          const textId = `segmented:${id}:text:${option.value}`;
          const checked = () => props.value === option.value;
          const state = () => (checked() ? "checked" : "unchecked");
          return (
            <label
              ref={(element) => {
                items.set(option.value, element);
                onCleanup(() => {
                  if (items.get(option.value) === element) items.delete(option.value);
                });
              }}
              for={inputId}
              class="ui-segmented-item"
              data-state={state()}
              data-orientation="horizontal"
              data-disabled={option.disabled ? "" : undefined}
              data-focus-visible={focusVisible() === option.value ? "" : undefined}
            >
              <span id={textId} data-state={state()} data-orientation="horizontal">
                {option.label}
              </span>
              <input
                id={inputId}
                type="radio"
                name={`segmented:${id}`}
                value={option.value}
                checked={checked()}
                disabled={option.disabled}
                aria-labelledby={textId}
                style={hiddenInput}
                onFocus={(event) => setFocusVisible(event.currentTarget.matches(":focus-visible") ? option.value : null)}
                onBlur={() => setFocusVisible((value) => (value === option.value ? null : value))}
                onChange={(event) => {
                  const input = event.currentTarget;
                  // The group stays controlled: the choice shows once the owner takes it.
                  input.checked = checked();
                  if (props.value !== option.value) props.onValueChange(option.value);
                }}
              />
            </label>
          );
        }}
      </For>
    </div>
  );
}
