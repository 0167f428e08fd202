// Stands in until the casting, phone-link, settings and notices views exist.
import type { JSX } from "solid-js";

export function NoticesPage(): JSX.Element {
  return null;
}
