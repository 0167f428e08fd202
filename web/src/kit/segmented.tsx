import { SegmentGroup } from "@ark-ui/solid/segment-group";
import { For, type JSX } from "solid-js";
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

export function SegmentedControl(props: SegmentedControlProps): JSX.Element {
  return (
    <SegmentGroup.Root
      class={props.class ? `ui-segmented ${props.class}` : "ui-segmented"}
      data-size={props.size ?? "md"}
      orientation="horizontal"
      value={props.value}
      onValueChange={(details) => {
        if (details.value !== null) props.onValueChange(details.value);
      }}
    >
      <SegmentGroup.Label class="ui-visually-hidden">{props.label}</SegmentGroup.Label>
      <SegmentGroup.Indicator class="ui-segmented-indicator" />
      <For each={props.options}>
        {(option) => (
          <SegmentGroup.Item class="ui-segmented-item" value={option.value} disabled={option.disabled}>
            <SegmentGroup.ItemText>{option.label}</SegmentGroup.ItemText>
            <SegmentGroup.ItemControl />
            <SegmentGroup.ItemHiddenInput />
          </SegmentGroup.Item>
        )}
      </For>
    </SegmentGroup.Root>
  );
}
