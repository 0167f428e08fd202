// The page UI kit: styled, accessible controls over the widget library.
import "./styles";
export { defineIcons, kitIconSlots, type KitIconMap, type KitIconSlot } from "./icons";
export { createAction, type ActionState } from "./action";
export { Button, IconButton, type ButtonProps, type ButtonSize, type ButtonVariant, type IconButtonProps } from "./button";
export { Spinner, type SpinnerProps } from "./spinner";
export { Dialog, DialogContent, DialogDescription, DialogTitle, type DialogContentProps, type DialogProps, type DialogSize } from "./dialog";
export {
  Field,
  NumberField,
  PasswordField,
  SearchField,
  TagsField,
  TextField,
  type FieldTexts,
  type NumberFieldProps,
  type PasswordFieldProps,
  type TagsFieldProps,
  type TextFieldProps,
} from "./field";
export {
  Menu,
  MenuContent,
  MenuItem,
  MenuRadioGroup,
  MenuRadioItem,
  MenuSeparator,
  MenuTrigger,
  type MenuPlacement,
  type MenuProps,
} from "./menu";
export { Select, type SelectOption, type SelectProps } from "./select";
export { Switch, type SwitchProps } from "./switch";
export { Tooltip, tooltipOnDemand, type TooltipProps, type TooltipTriggerProps } from "./tooltip";
export { SegmentedControl, type SegmentOption, type SegmentedControlProps } from "./segmented";
