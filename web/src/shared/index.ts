// The shared script of both pages: theme, icons, helpers and sample data.
import "virtual:theme-tokens.css";
import "./styles/base.css";

export * from "./types";
export * from "./tokens";
export * from "./theme";
export * from "./icons";
export * from "./layout";
export * from "./episodes";
export * from "./library";
export * from "./listUpdater";
export * from "./format";
export * from "./sample";
export * from "./onDemand";
