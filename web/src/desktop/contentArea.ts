// The scrolling area under the header bar; the library view pages and keeps its scroll in it.
// A module of its own, so the views need not import the page root that shows them.
import { createContext, useContext } from "solid-js";

export const ContentArea = createContext<() => HTMLElement | undefined>(() => undefined);

export function useContentArea(): () => HTMLElement | undefined {
  return useContext(ContentArea);
}
