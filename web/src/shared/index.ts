// The shared script of both pages: theme, icons and helpers. The list updater and the sample
// library, which only the desktop page uses, are imported from their own modules.
import "virtual:theme-tokens.css";
import "./styles/base.css";

export * from "./types";
export * from "./records";
export * from "./cast";
export * from "./tokens";
export * from "./theme";
export * from "./icons";
export * from "./layout";
export * from "./episodes";
export * from "./library";
export * from "./format";
export * from "./onDemand";
