import { Dialog as ArkDialog, useDialogContext } from "@ark-ui/solid/dialog";
import {
  createComputed,
  createContext,
  createSignal,
  onCleanup,
  onMount,
  Show,
  splitProps,
  untrack,
  useContext,
  type JSX,
} from "solid-js";
import { Portal } from "solid-js/web";
import { IconButton } from "./button";
import { KitIcon } from "./icons";
import { closeAllTooltips } from "./tooltipTrigger";
import "./kit.css";
import "./dialog.css";

export type DialogSize = "sm" | "md" | "lg" | "xl";

const ContentSlot = createContext<(el: HTMLElement | undefined) => void>();

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  children: JSX.Element;
  role?: "dialog" | "alertdialog";
  // False while the dialog must stay: Escape and the backdrop then leave it open.
  dismissible?: boolean;
}

// How long a closed dialog stays for its closing animation (dialog.css).
const closingMs = 150;

const reducedMotion = () =>
  typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

// A modal dialog: focus moves in when it opens and back when it closes; Escape and a click on
// the backdrop close it. Its content exists only while it is open, and for its closing
// animation after.
export function Dialog(props: DialogProps): JSX.Element {
  const [content, setContent] = createSignal<HTMLElement>();
  // The content leaves on a timer of its own. The widget library would keep it until the end of
  // its animation is reported, and in the web view that report can be lost (an animation that
  // ended before the library listened, on a late frame): the closed dialog then stayed over the
  // page and took every click.
  const [mounted, setMounted] = createSignal(props.open);
  let leaving: ReturnType<typeof setTimeout> | undefined;
  createComputed(() => {
    clearTimeout(leaving);
    if (props.open) {
      // A tooltip left open would be drawn over the dimmed page, its trigger out of reach.
      untrack(closeAllTooltips);
      setMounted(true);
      return;
    }
    const el = untrack(content);
    const instant = !el || el.hasAttribute("data-instant") || reducedMotion();
    leaving = setTimeout(() => setMounted(false), instant ? 0 : closingMs);
  });
  onCleanup(() => clearTimeout(leaving));
  // Focus goes to the first input marked for it, else to the dialog itself.
  const initialFocus = () => {
    const el = content();
    return el?.querySelector<HTMLElement>("input[data-modal-focus], textarea[data-modal-focus]") ?? el ?? null;
  };
  return (
    <ArkDialog.Root
      open={props.open}
      onOpenChange={(details) => props.onOpenChange(details.open)}
      lazyMount
      unmountOnExit
      role={props.role}
      closeOnEscape={props.dismissible !== false}
      closeOnInteractOutside={props.dismissible !== false}
      initialFocusEl={initialFocus}
    >
      <ContentSlot.Provider value={setContent}>
        <Show when={mounted()}>{props.children}</Show>
      </ContentSlot.Provider>
    </ArkDialog.Root>
  );
}

export interface DialogContentProps extends JSX.HTMLAttributes<HTMLDivElement> {
  size?: DialogSize;
  // No open and close animation.
  instant?: boolean;
  // Keep the dialog inside the visual viewport, above an on-screen keyboard.
  fitViewport?: boolean;
  hideClose?: boolean;
}

function useVisualViewport(enabled: () => boolean) {
  const [box, setBox] = createSignal<{ top: number; height: number }>();
  onMount(() => {
    const vv = window.visualViewport;
    if (!vv) return;
    const update = () => setBox(enabled() ? { top: vv.offsetTop, height: vv.height } : undefined);
    update();
    vv.addEventListener("resize", update);
    vv.addEventListener("scroll", update);
    onCleanup(() => {
      vv.removeEventListener("resize", update);
      vv.removeEventListener("scroll", update);
    });
  });
  return box;
}

export function DialogContent(props: DialogContentProps): JSX.Element {
  const [own, rest] = splitProps(props, ["size", "instant", "fitViewport", "hideClose", "class", "children"]);
  const setContent = useContext(ContentSlot);
  const dialog = useDialogContext();
  const viewport = useVisualViewport(() => own.fitViewport === true);
  onCleanup(() => setContent?.(undefined));
  return (
    <Portal>
      <ArkDialog.Backdrop class="ui-dialog-backdrop" data-instant={own.instant ? "" : undefined} />
      <ArkDialog.Positioner
        class="ui-dialog-positioner"
        style={
          viewport()
            ? { top: `${viewport()!.top}px`, height: `${viewport()!.height}px`, bottom: "auto" }
            : undefined
        }
      >
        <ArkDialog.Content
          {...rest}
          ref={(el: HTMLDivElement) => setContent?.(el)}
          class={own.class ? `ui-dialog ${own.class}` : "ui-dialog"}
          data-size={own.size ?? "md"}
          data-instant={own.instant ? "" : undefined}
        >
          {own.children}
          <Show when={!own.hideClose}>
            <div class="ui-dialog-close">
              <IconButton label="Close" size="sm" onClick={() => dialog().setOpen(false)}>
                <KitIcon slot="x" size={16} />
              </IconButton>
            </div>
          </Show>
        </ArkDialog.Content>
      </ArkDialog.Positioner>
    </Portal>
  );
}

export function DialogTitle(props: JSX.HTMLAttributes<HTMLHeadingElement>): JSX.Element {
  const [own, rest] = splitProps(props, ["class"]);
  return <ArkDialog.Title {...rest} class={own.class ? `ui-dialog-title ${own.class}` : "ui-dialog-title"} />;
}

export function DialogDescription(props: JSX.HTMLAttributes<HTMLParagraphElement>): JSX.Element {
  const [own, rest] = splitProps(props, ["class"]);
  return (
    <ArkDialog.Description
      {...rest}
      class={own.class ? `ui-dialog-description ${own.class}` : "ui-dialog-description"}
    />
  );
}
