// Records of the desktop page that the shared types do not carry.

/** A cast failure as the core sends it: tagged by `kind`, with the kind's own fields. */
export interface CastError {
  kind: string;
  message?: string;
  device?: string;
  id?: unknown;
  [field: string]: unknown;
}

/** Progress of a library refresh: the folder being read and the files found so far. */
export interface ScanProgress {
  path: string;
  found: number;
}

export type Route =
  | { name: "library" | "settings" | "notices" | "onboarding" }
  | { name: "detail"; id: number };
