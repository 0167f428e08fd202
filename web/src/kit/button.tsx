import { children, createSignal, Show, splitProps, type JSX } from "solid-js";
import { createAction, createStatusExpiry, type ActionState } from "./action";
import { KitIcon } from "./icons";
import { Tooltip } from "./tooltip";
import "./kit.css";
import "./button.css";

export type ButtonVariant =
  | "primary"
  | "secondary"
  | "outline"
  | "ghost"
  | "danger"
  | "danger-ghost"
  | "danger-outline"
  | "link";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps
  extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, "onClick" | "type"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  block?: boolean;
  iconOnly?: boolean;
  pressed?: boolean;
  loading?: boolean;
  status?: ActionState;
  pendingLabel?: JSX.Element;
  successLabel?: JSX.Element;
  successMessage?: string;
  successDuration?: number;
  type?: "button" | "submit" | "reset";
  // A handler that answers a promise turns the click into a timed action.
  onClick?: (event: MouseEvent) => unknown;
}

const ownKeys = [
  "variant",
  "size",
  "block",
  "iconOnly",
  "pressed",
  "loading",
  "status",
  "pendingLabel",
  "successLabel",
  "successMessage",
  "successDuration",
  "type",
  "disabled",
  "aria-disabled",
  "onClick",
  "class",
  "children",
] as const;

function isOn(flag: boolean | "true" | "false" | undefined): boolean {
  return flag === true || flag === "true";
}

export function Button(props: ButtonProps): JSX.Element {
  const [own, rest] = splitProps(props, ownKeys);
  const action = createAction(() => own.successDuration);
  // The status line appears once the button can succeed, and stays, so that assistive
  // technology already knows the region when its text arrives.
  const [ran, setRan] = createSignal(false);
  const speaks = () => own.status !== undefined || ran();
  const controlled = createStatusExpiry(
    () => own.status,
    () => own.successDuration,
  );

  const state = (): ActionState => {
    if (own.status !== undefined) return controlled() ?? "idle";
    if (own.loading) return "pending";
    return action.state();
  };
  const busy = () => state() === "pending" || state() === "success";
  const disabledLook = () => own.disabled === true || (isOn(own["aria-disabled"]) && !busy());

  const announcement = () => {
    if (state() !== "success") return "";
    if (own.successMessage) return own.successMessage;
    if (typeof own.successLabel === "string" && own.successLabel !== "") return own.successLabel;
    return "Done";
  };

  const onClick = (event: MouseEvent) => {
    if (own.disabled || isOn(own["aria-disabled"])) {
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    if (busy()) {
      event.preventDefault();
      return;
    }
    const handler = own.onClick;
    if (!handler) return;
    if (own.status !== undefined) {
      handler(event);
      return;
    }
    // The handler's own promise already carries the failure to the view; the browser's event
    // dispatch has no use for it.
    const run = action.run(() => handler(event));
    if (!run) return;
    setRan(true);
    run.catch(() => undefined);
  };

  const size = () => (own.variant === "link" ? undefined : (own.size ?? "md"));

  return (
    <>
      <button
        {...rest}
        type={own.type ?? "button"}
        class={own.class ? `ui-button ${own.class}` : "ui-button"}
        data-variant={own.variant ?? "primary"}
        data-size={size()}
        data-block={own.block ? "" : undefined}
        data-icon-only={own.iconOnly ? "" : undefined}
        data-state={state()}
        data-disabled={disabledLook() ? "" : undefined}
        disabled={own.disabled}
        aria-disabled={own["aria-disabled"]}
        aria-busy={state() === "pending" ? "true" : undefined}
        aria-pressed={own.pressed === undefined ? undefined : own.pressed ? "true" : "false"}
        onClick={onClick}
      >
        <span class="ui-button-content">{own.children}</span>
        <Show when={state() === "pending"}>
          <span class="ui-button-overlay" aria-hidden="true">
            <span class="ui-spinner-ring" />
            <Show when={own.pendingLabel}>
              <span>{own.pendingLabel}</span>
            </Show>
          </span>
        </Show>
        <Show when={state() === "success"}>
          <span class="ui-button-overlay" aria-hidden="true">
            <KitIcon slot="check" size="1.1em" />
            <Show when={own.successLabel}>
              <span>{own.successLabel}</span>
            </Show>
          </span>
        </Show>
      </button>
      <Show when={speaks()}>
        <span class="ui-visually-hidden" role="status" aria-live="polite">
          {announcement()}
        </span>
      </Show>
    </>
  );
}

export interface IconButtonProps extends ButtonProps {
  // The accessible name; also shown as the tooltip unless `tooltip` says otherwise.
  label: string;
  tooltip?: string | false;
}

export function IconButton(props: IconButtonProps): JSX.Element {
  const [own, rest] = splitProps(props, ["label", "tooltip", "variant", "onClick", "children"]);
  // The icon is made once: the tooltip hands the button new trigger props when it first mounts,
  // and a glyph made again then would be a new node under the pointer, which the web view of
  // the desktop window no longer reports leaving.
  const icon = children(() => own.children);
  const button = (trigger: JSX.ButtonHTMLAttributes<HTMLButtonElement> = {}) => {
    // The trigger's own click handler only closes the tooltip; the button's handler decides
    // whether the click becomes an action.
    const [, triggerRest] = splitProps(trigger, ["onClick"]);
    return (
      <Button
        {...rest}
        {...(triggerRest as ButtonProps)}
        variant={own.variant ?? "ghost"}
        iconOnly
        aria-label={own.label}
        onClick={own.onClick}
      >
        {icon()}
      </Button>
    );
  };
  return (
    <Show when={own.tooltip !== false} fallback={button()}>
      <Tooltip content={own.tooltip || own.label}>{(trigger) => button(trigger())}</Tooltip>
    </Show>
  );
}
