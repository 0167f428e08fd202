// The page's only contact with the desktop layer's injected object. Everything else reaches the
// core through the functions here, so the page runs unchanged in an ordinary browser (where the
// object is missing and the page shows sample data).
import type { MovanithBridge, MovanithBridgeEvent } from "./native-bridge";

export type { MovanithBridgeEvent } from "./native-bridge";

function bridge(): Readonly<MovanithBridge> | undefined {
  return typeof window === "undefined" ? undefined : window.movanithBridge;
}

/** The page runs inside the desktop window. */
export function isDesktopWindow(): boolean {
  return bridge() !== undefined;
}

function required(): Readonly<MovanithBridge> {
  const found = bridge();
  if (!found) throw new Error("The desktop bridge is missing.");
  return found;
}

/** Runs a command; rejects with the value the core sent (a text, or a cast failure object). */
export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  try {
    return Promise.resolve(required().invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Subscribes to a core event; answers the unlisten. */
export function listen(
  event: string,
  handler: (event: MovanithBridgeEvent) => void,
): Promise<() => void> {
  try {
    return Promise.resolve(required().listen(event, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The web view's address of a local file, through the asset scheme. */
export function assetUrl(path: string): string {
  return required().assetUrl(path);
}
