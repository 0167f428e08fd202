import { createListCollection, Select as ArkSelect } from "@ark-ui/solid/select";
import { createMemo, For, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { KitIcon } from "./icons";
import "./kit.css";
import "./select.css";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps {
  options: SelectOption[];
  value: string;
  onValueChange: (value: string) => void;
  label: string;
  // The label is read by assistive technology only.
  hideLabel?: boolean;
  size?: "sm" | "md";
  placeholder?: string;
  disabled?: boolean;
  class?: string;
}

export function Select(props: SelectProps): JSX.Element {
  const collection = createMemo(() =>
    createListCollection({
      items: props.options,
      itemToValue: (option) => option.value,
      itemToString: (option) => option.label,
      isItemDisabled: (option) => option.disabled === true,
    }),
  );
  return (
    <ArkSelect.Root
      class={props.class ? `ui-select ${props.class}` : "ui-select"}
      data-size={props.size ?? "md"}
      collection={collection()}
      value={[props.value]}
      onValueChange={(details) => {
        const next = details.value[0];
        if (next !== undefined) props.onValueChange(next);
      }}
      disabled={props.disabled}
      lazyMount
      unmountOnExit
    >
      <ArkSelect.Label class={props.hideLabel ? "ui-visually-hidden" : "ui-field-label"}>
        {props.label}
      </ArkSelect.Label>
      <ArkSelect.Control class="ui-select-control">
        <ArkSelect.Trigger class="ui-select-trigger">
          <ArkSelect.ValueText class="ui-select-value" placeholder={props.placeholder} />
          <ArkSelect.Indicator class="ui-select-indicator">
            <KitIcon slot="chevronsUpDown" size={14} />
          </ArkSelect.Indicator>
        </ArkSelect.Trigger>
      </ArkSelect.Control>
      <Portal>
        <ArkSelect.Positioner>
          <ArkSelect.Content class="ui-menu ui-select-content">
            <For each={props.options}>
              {(option) => (
                <ArkSelect.Item item={option} class="ui-menu-item">
                  <span class="ui-menu-indicator">
                    <ArkSelect.ItemIndicator>
                      <KitIcon slot="check" size={14} />
                    </ArkSelect.ItemIndicator>
                  </span>
                  <ArkSelect.ItemText class="ui-menu-item-text">{option.label}</ArkSelect.ItemText>
                </ArkSelect.Item>
              )}
            </For>
          </ArkSelect.Content>
        </ArkSelect.Positioner>
      </Portal>
      <ArkSelect.HiddenSelect />
    </ArkSelect.Root>
  );
}
