/**
 * One on-demand load for the whole page: later callers wait for the same load, and a failed load
 * is forgotten so that the next call tries again.
 */
export function createOnDemandLoader<T>(load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | null = null;
  return () => {
    pending ??= load().catch((error: unknown) => {
      pending = null;
      throw error;
    });
    return pending;
  };
}
