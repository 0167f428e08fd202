import { Menu as ArkMenu } from "@ark-ui/solid/menu";
import { createUniqueId, Show, splitProps, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { Button, type ButtonProps } from "./button";
import { KitIcon } from "./icons";
import { Tooltip } from "./tooltip";
import "./kit.css";
import "./menu.css";

export type MenuPlacement =
  | "bottom-start"
  | "bottom"
  | "bottom-end"
  | "top-start"
  | "top"
  | "top-end";

export interface MenuProps {
  children: JSX.Element;
  // Only where a view asks for it; otherwise the widget library's placement holds.
  placement?: MenuPlacement;
  gutter?: number;
  onSelect?: (value: string) => void;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
}

export function Menu(props: MenuProps): JSX.Element {
  const positioning = () =>
    props.placement === undefined && props.gutter === undefined
      ? undefined
      : { placement: props.placement, gutter: props.gutter };
  return (
    <ArkMenu.Root
      lazyMount
      unmountOnExit
      positioning={positioning()}
      open={props.open}
      onOpenChange={(details) => props.onOpenChange?.(details.open)}
      onSelect={(details) => props.onSelect?.(details.value)}
    >
      {props.children}
    </ArkMenu.Root>
  );
}

export interface MenuTriggerProps extends Omit<ButtonProps, "onClick"> {
  // Draws a chevron after the trigger's content.
  chevron?: boolean;
}

// The menu's trigger, drawn as a kit button.
export function MenuTrigger(props: MenuTriggerProps): JSX.Element {
  const [own, rest] = splitProps(props, ["chevron", "children", "variant"]);
  return (
    <ArkMenu.Trigger
      asChild={(trigger) => (
        <Button {...rest} {...(trigger() as ButtonProps)} variant={own.variant ?? "outline"}>
          <span class="ui-menu-trigger">
            {own.children}
            <Show when={own.chevron !== false}>
              <KitIcon slot="chevronDown" size={14} class="ui-menu-chevron" />
            </Show>
          </span>
        </Button>
      )}
    />
  );
}

export interface MenuContentProps {
  // The menu's accessible name, e.g. "Filter by folder".
  label: string;
  children: JSX.Element;
  class?: string;
}

export function MenuContent(props: MenuContentProps): JSX.Element {
  const labelId = createUniqueId();
  return (
    <Portal>
      <ArkMenu.Positioner>
        <ArkMenu.Content
          class={props.class ? `ui-menu ${props.class}` : "ui-menu"}
          aria-labelledby={labelId}
        >
          <span id={labelId} class="ui-visually-hidden">
            {props.label}
          </span>
          {props.children}
        </ArkMenu.Content>
      </ArkMenu.Positioner>
    </Portal>
  );
}

interface ItemBody {
  children: JSX.Element;
  // Shown when the pointer rests on the item (e.g. a folder's full path).
  tooltip?: JSX.Element;
}

function ItemLabel(props: ItemBody): JSX.Element {
  return (
    <Show
      when={props.tooltip}
      fallback={<ArkMenu.ItemText class="ui-menu-item-text">{props.children}</ArkMenu.ItemText>}
    >
      <Tooltip content={props.tooltip} placement="right">
        {(trigger) => (
          <ArkMenu.ItemText
            class="ui-menu-item-text"
            {...trigger()}
          >
            {props.children}
          </ArkMenu.ItemText>
        )}
      </Tooltip>
    </Show>
  );
}

export interface MenuItemProps extends ItemBody {
  value: string;
  disabled?: boolean;
  onSelect?: () => void;
}

export function MenuItem(props: MenuItemProps): JSX.Element {
  return (
    <ArkMenu.Item class="ui-menu-item" value={props.value} disabled={props.disabled} onSelect={props.onSelect}>
      <span class="ui-menu-indicator" />
      <ItemLabel tooltip={props.tooltip}>{props.children}</ItemLabel>
    </ArkMenu.Item>
  );
}

export interface MenuRadioGroupProps {
  value: string;
  onValueChange: (value: string) => void;
  children: JSX.Element;
}

export function MenuRadioGroup(props: MenuRadioGroupProps): JSX.Element {
  return (
    <ArkMenu.RadioItemGroup
      class="ui-menu-group"
      value={props.value}
      onValueChange={(details) => props.onValueChange(details.value)}
    >
      {props.children}
    </ArkMenu.RadioItemGroup>
  );
}

export interface MenuRadioItemProps extends ItemBody {
  value: string;
  disabled?: boolean;
}

export function MenuRadioItem(props: MenuRadioItemProps): JSX.Element {
  return (
    <ArkMenu.RadioItem class="ui-menu-item" value={props.value} disabled={props.disabled}>
      <span class="ui-menu-indicator">
        <ArkMenu.ItemIndicator>
          <KitIcon slot="check" size={14} />
        </ArkMenu.ItemIndicator>
      </span>
      <ItemLabel tooltip={props.tooltip}>{props.children}</ItemLabel>
    </ArkMenu.RadioItem>
  );
}

export function MenuSeparator(): JSX.Element {
  return <ArkMenu.Separator class="ui-menu-separator" />;
}
