// The remote: receivers and the controls of a cast.
import type { JSX } from "solid-js";

export function PhoneRemoteView(): JSX.Element {
  return <section aria-label="Remote" />;
}
