// The window's drag-and-drop events, loaded on demand by the first-run page.
import { listen } from "./bridge";

export type DragDropKind = "over" | "leave" | "drop";

export interface DragDropEvent {
  type: DragDropKind;
  paths: string[];
  position: { x: number; y: number } | null;
}

function readDragDrop(payload: unknown): DragDropEvent | null {
  if (payload === null || typeof payload !== "object") return null;
  const record = payload as Record<string, unknown>;
  const type = record.type;
  if (type !== "over" && type !== "leave" && type !== "drop") return null;
  const paths = Array.isArray(record.paths)
    ? record.paths.filter((path): path is string => typeof path === "string" && path !== "")
    : [];
  const position = record.position as { x?: unknown; y?: unknown } | null | undefined;
  const point =
    position && typeof position.x === "number" && typeof position.y === "number"
      ? { x: position.x, y: position.y }
      : null;
  return { type, paths, position: point };
}

/** Follows the window's drag-and-drop events; answers the unsubscribe. */
export function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return listen("window:drag-drop", (event) => {
    const read = readDragDrop(event.payload);
    if (read) handler(read);
  });
}
