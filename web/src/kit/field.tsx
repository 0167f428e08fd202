import { Field as ArkField, useFieldContext } from "@ark-ui/solid/field";
import { NumberInput } from "@ark-ui/solid/number-input";
import { PasswordInput } from "@ark-ui/solid/password-input";
import { TagsInput } from "@ark-ui/solid/tags-input";
import { createContext, createEffect, createSignal, For, Show, splitProps, useContext, type JSX } from "solid-js";
import { IconButton } from "./button";
import { KitIcon } from "./icons";
import { Tooltip } from "./tooltip";
import "./kit.css";
import "./field.css";

export interface FieldTexts {
  label?: JSX.Element;
  helperText?: JSX.Element;
  errorText?: JSX.Element;
  required?: boolean;
  disabled?: boolean;
}

interface FieldFrameProps extends FieldTexts {
  class?: string;
  children: JSX.Element;
  // The control draws its own label element (one tied to its own input).
  ownLabel?: boolean;
}

const DescribedBy = createContext<() => string | undefined>();

// The ids of the helper and error texts that are present, for the input's aria-describedby.
function useDescribedBy(): () => string | undefined {
  return useContext(DescribedBy) ?? (() => undefined);
}

const fieldKeys = ["label", "helperText", "errorText", "required", "disabled"] as const;

// A control that may show an error later is framed from the start, so the error's arrival
// never rebuilds (and unfocuses) the input.
function hasTexts(props: FieldTexts): boolean {
  return Boolean(props.label || props.helperText || props.errorText) || "errorText" in props;
}

// Icon-only buttons of the widget library show their name on hover, like the kit's own.
function HoverName(props: { name: string; children: JSX.Element }): JSX.Element {
  return (
    <Tooltip content={props.name}>
      {(trigger) => (
        <span class="ui-hover-name" {...trigger()}>
          {props.children}
        </span>
      )}
    </Tooltip>
  );
}

function FieldFrameInner(props: FieldFrameProps): JSX.Element {
  const field = useFieldContext();
  const describedBy = () => {
    const ids = [
      props.helperText ? field().ids.helperText : undefined,
      props.errorText ? field().ids.errorText : undefined,
    ].filter((id): id is string => id !== undefined);
    return ids.length > 0 ? ids.join(" ") : undefined;
  };
  return (
    <>
      <Show when={props.label && !props.ownLabel}>
        <ArkField.Label class="ui-field-label">
          {props.label}
          <ArkField.RequiredIndicator class="ui-field-required" />
        </ArkField.Label>
      </Show>
      <DescribedBy.Provider value={describedBy}>{props.children}</DescribedBy.Provider>
      <Show when={props.helperText}>
        <ArkField.HelperText class="ui-field-helper">{props.helperText}</ArkField.HelperText>
      </Show>
      <Show when={props.errorText}>
        <ArkField.ErrorText class="ui-field-error" role="alert" aria-live="assertive">
          {props.errorText}
        </ArkField.ErrorText>
      </Show>
    </>
  );
}

// Label, helper text, error text and required mark around a control.
export function Field(props: FieldFrameProps): JSX.Element {
  return (
    <ArkField.Root
      class={props.class ? `ui-field ${props.class}` : "ui-field"}
      invalid={Boolean(props.errorText)}
      required={props.required}
      disabled={props.disabled}
    >
      <FieldFrameInner {...props} />
    </ArkField.Root>
  );
}

// Wraps in a Field only when there is something to show around the control.
function MaybeField(props: FieldFrameProps): JSX.Element {
  return (
    <Show when={hasTexts(props)} fallback={props.children}>
      <Field {...props} />
    </Show>
  );
}

function InFieldInput(props: JSX.InputHTMLAttributes<HTMLInputElement>): JSX.Element {
  const field = useFieldContext();
  return (
    <Show when={field} fallback={<input {...props} />}>
      <ArkField.Input {...props} />
    </Show>
  );
}

export interface TextFieldProps
  extends FieldTexts,
    Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "disabled" | "required"> {
  before?: JSX.Element;
  after?: JSX.Element;
  // Shows a "Clear" button while the input holds text.
  clearable?: boolean;
  size?: "sm" | "md";
  inputRef?: (el: HTMLInputElement) => void;
}

export function TextField(props: TextFieldProps): JSX.Element {
  const [texts, own, rest] = splitProps(
    props,
    fieldKeys,
    ["before", "after", "clearable", "size", "class", "inputRef", "onInput"],
  );
  return (
    <MaybeField {...texts} class={own.class}>
      <TextInput texts={texts} own={own} rest={rest} />
    </MaybeField>
  );
}

function TextInput(props: {
  texts: FieldTexts;
  own: Pick<TextFieldProps, "before" | "after" | "clearable" | "size" | "inputRef" | "onInput" | "class">;
  rest: JSX.InputHTMLAttributes<HTMLInputElement>;
}): JSX.Element {
  const describedBy = useDescribedBy();
  let input: HTMLInputElement | undefined;
  const [text, setText] = createSignal("");
  createEffect(() => setText(props.rest.value === undefined ? (input?.value ?? "") : String(props.rest.value)));

  const onInput: JSX.EventHandler<HTMLInputElement, InputEvent> = (event) => {
    setText(event.currentTarget.value);
    const handler = props.own.onInput as ((event: InputEvent) => void) | undefined;
    if (typeof handler === "function") handler(event);
  };
  // Clearing goes through an ordinary input event, so the view sees it like typing.
  const clear = () => {
    if (!input) return;
    input.value = "";
    input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "deleteContentBackward" }));
    input.focus();
  };

  return (
    <div
      class={!hasTexts(props.texts) && props.own.class ? `ui-input-group ${props.own.class}` : "ui-input-group"}
      data-size={props.own.size ?? "md"}
      data-disabled={props.texts.disabled ? "" : undefined}
    >
      <Show when={props.own.before}>
        <span class="ui-input-addon">{props.own.before}</span>
      </Show>
      <InFieldInput
        {...props.rest}
        ref={(el) => {
          input = el;
          props.own.inputRef?.(el);
        }}
        class="ui-input"
        type={props.rest.type ?? "text"}
        disabled={props.texts.disabled}
        required={props.texts.required}
        aria-describedby={describedBy()}
        onInput={onInput}
      />
      <Show when={props.own.clearable && text() !== ""}>
        <span class="ui-input-addon">
          <IconButton label="Clear" size="sm" onClick={clear} class="ui-input-clear">
            <KitIcon slot="x" size={14} />
          </IconButton>
        </span>
      </Show>
      <Show when={props.own.after}>
        <span class="ui-input-addon">{props.own.after}</span>
      </Show>
    </div>
  );
}

// A text field of type search with the search glyph before the input.
export function SearchField(props: Omit<TextFieldProps, "type" | "before">): JSX.Element {
  return (
    <TextField
      autocomplete="off"
      {...props}
      type="search"
      class={props.class ? `ui-search ${props.class}` : "ui-search"}
      before={<KitIcon slot="search" size={16} />}
    />
  );
}

export interface NumberFieldProps extends FieldTexts {
  value?: string;
  onValueChange?: (value: string, valueAsNumber: number) => void;
  min?: number;
  max?: number;
  step?: number;
  placeholder?: string;
  class?: string;
  "aria-label"?: string;
}

export function NumberField(props: NumberFieldProps): JSX.Element {
  return (
    <MaybeField {...props}>
      <NumberInner {...props} />
    </MaybeField>
  );
}

function NumberInner(props: NumberFieldProps): JSX.Element {
  const describedBy = useDescribedBy();
  return (
    <NumberInput.Root
      class="ui-number"
      value={props.value}
      onValueChange={(details) => props.onValueChange?.(details.value, details.valueAsNumber)}
      min={props.min}
      max={props.max}
      step={props.step}
      disabled={props.disabled}
      required={props.required}
      translations={{ decrementLabel: "Decrease", incrementLabel: "Increase" }}
    >
      <NumberInput.Control class="ui-input-group" data-size="md">
        <HoverName name="Decrease">
          <NumberInput.DecrementTrigger class="ui-number-step" aria-label="Decrease">
            <KitIcon slot="minus" size={16} />
          </NumberInput.DecrementTrigger>
        </HoverName>
        <NumberInput.Input
          class="ui-input"
          placeholder={props.placeholder}
          aria-label={props["aria-label"]}
          aria-describedby={describedBy()}
        />
        <HoverName name="Increase">
          <NumberInput.IncrementTrigger class="ui-number-step" aria-label="Increase">
            <KitIcon slot="plus" size={16} />
          </NumberInput.IncrementTrigger>
        </HoverName>
      </NumberInput.Control>
    </NumberInput.Root>
  );
}

export interface PasswordFieldProps
  extends FieldTexts,
    Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "disabled" | "required" | "type"> {}

export function PasswordField(props: PasswordFieldProps): JSX.Element {
  const [texts, rest] = splitProps(props, fieldKeys);
  return (
    <MaybeField {...texts} class={rest.class}>
      <PasswordInner texts={texts} rest={rest} />
    </MaybeField>
  );
}

function PasswordInner(props: { texts: FieldTexts; rest: JSX.InputHTMLAttributes<HTMLInputElement> }): JSX.Element {
  const describedBy = useDescribedBy();
  const [, inputProps] = splitProps(props.rest, ["class"]);
  return (
    <PasswordInput.Root
      class="ui-password"
      disabled={props.texts.disabled}
      required={props.texts.required}
      translations={{ visibilityTrigger: (visible) => (visible ? "Hide password" : "Show password") }}
    >
      <PasswordInput.Control class="ui-input-group" data-size="md">
        <PasswordInput.Input {...inputProps} class="ui-input" aria-describedby={describedBy()} />
        <PasswordInput.Context>
          {(password) => (
            <HoverName name={password().visible ? "Hide password" : "Show password"}>
              <PasswordInput.VisibilityTrigger class="ui-password-toggle">
                <PasswordInput.Indicator fallback={<KitIcon slot="eye" size={16} />}>
                  <KitIcon slot="eyeOff" size={16} />
                </PasswordInput.Indicator>
              </PasswordInput.VisibilityTrigger>
            </HoverName>
          )}
        </PasswordInput.Context>
      </PasswordInput.Control>
    </PasswordInput.Root>
  );
}

export interface TagsFieldProps extends FieldTexts {
  value: string[];
  onValueChange: (value: string[]) => void;
  placeholder?: string;
  class?: string;
  "aria-label"?: string;
}

export function TagsField(props: TagsFieldProps): JSX.Element {
  return (
    <MaybeField {...props} ownLabel>
      <TagsInner {...props} />
    </MaybeField>
  );
}

function TagsInner(props: TagsFieldProps): JSX.Element {
  const describedBy = useDescribedBy();
  return (
    <TagsInput.Root
      class="ui-tags"
      value={props.value}
      onValueChange={(details) => props.onValueChange(details.value)}
      disabled={props.disabled}
      required={props.required}
      translations={{ clearTriggerLabel: "Clear all tags" }}
    >
      <Show when={props.label}>
        <TagsInput.Label class="ui-field-label">
          {props.label}
          <Show when={props.required}>
            <span class="ui-field-required" aria-hidden="true">
              *
            </span>
          </Show>
        </TagsInput.Label>
      </Show>
      <TagsInput.Control class="ui-input-group ui-tags-control" data-size="md">
        <For each={props.value}>
          {(value, index) => (
            <TagsInput.Item index={index()} value={value} class="ui-tag">
              <TagsInput.ItemPreview class="ui-tag-preview">
                <TagsInput.ItemText>{value}</TagsInput.ItemText>
                <HoverName name={`Delete tag ${value}`}>
                  <TagsInput.ItemDeleteTrigger class="ui-tag-delete">
                    <KitIcon slot="x" size={12} />
                  </TagsInput.ItemDeleteTrigger>
                </HoverName>
              </TagsInput.ItemPreview>
              <TagsInput.ItemInput class="ui-tag-input" />
            </TagsInput.Item>
          )}
        </For>
        <TagsInput.Input
          class="ui-input"
          placeholder={props.placeholder}
          aria-label={props["aria-label"]}
          aria-describedby={describedBy()}
        />
        <HoverName name="Clear all tags">
          <TagsInput.ClearTrigger class="ui-tags-clear" aria-label="Clear all tags">
            <KitIcon slot="x" size={14} />
          </TagsInput.ClearTrigger>
        </HoverName>
      </TagsInput.Control>
      <TagsInput.HiddenInput />
    </TagsInput.Root>
  );
}
