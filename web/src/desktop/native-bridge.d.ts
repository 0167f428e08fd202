// The object the desktop layer injects into the window's page at document start (top frame of
// our own origin only). The page is inside the desktop window exactly when it exists; only
// bridge.ts touches it.

export interface MovanithBridgeEvent {
  event: string;
  payload: unknown;
}

export interface MovanithBridge {
  /**
   * Runs a command. Resolves with its answer; rejects with the rejection value unchanged: a text
   * for every textual failure, an object for a cast failure, never an Error.
   */
  invoke(command: string, args?: object | ArrayBuffer | ArrayBufferView): Promise<unknown>;
  /** Registers a handler; resolves with its unlisten, rejects as `invoke` does. */
  listen(event: string, handler: (event: MovanithBridgeEvent) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  /** "asset://localhost" and the absolute path, each segment percent-encoded; no call. */
  assetUrl(path: string): string;
}

declare global {
  interface Window {
    movanithBridge?: Readonly<MovanithBridge>;
  }
}
