import styles from "./layout.module.css";

/** A row of icon holders that does not shrink: 20px high, items 14px apart. */
export const leadSlotClass: string = styles.leadSlot ?? "";
/** A box for an icon in running text, 1.45em high. */
export const inlineIconClass: string = styles.inlineIcon ?? "";
