import { Switch as ArkSwitch } from "@ark-ui/solid/switch";
import type { JSX } from "solid-js";
import "./kit.css";
import "./switch.css";

export interface SwitchProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  // The accessible name; drawn beside the switch unless hidden.
  label: JSX.Element;
  hideLabel?: boolean;
  disabled?: boolean;
  class?: string;
}

export function Switch(props: SwitchProps): JSX.Element {
  return (
    <ArkSwitch.Root
      class={props.class ? `ui-switch ${props.class}` : "ui-switch"}
      checked={props.checked}
      onCheckedChange={(details) => props.onCheckedChange(details.checked)}
      disabled={props.disabled}
    >
      <ArkSwitch.Control class="ui-switch-control">
        <ArkSwitch.Thumb class="ui-switch-thumb" />
      </ArkSwitch.Control>
      <ArkSwitch.Label class={props.hideLabel ? "ui-visually-hidden" : "ui-switch-label"}>
        {props.label}
      </ArkSwitch.Label>
      <ArkSwitch.HiddenInput role="switch" />
    </ArkSwitch.Root>
  );
}
