import { Dialog as ArkDialog, useDialogContext } from "@ark-ui/solid/dialog";
import { createContext, createSignal, onCleanup, onMount, Show, splitProps, useContext, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { IconButton } from "./button";
import { KitIcon } from "./icons";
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

// A modal dialog: focus moves in when it opens and back when it closes; Escape and a click on
// the backdrop close it. Its content exists only while it is open.
export function Dialog(props: DialogProps): JSX.Element {
  const [content, setContent] = createSignal<HTMLElement>();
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
      <ContentSlot.Provider value={setContent}>{props.children}</ContentSlot.Provider>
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
