// Every wait of the browser tests ends: past its deadline it fails, naming what it waited for and
// what it saw instead.

/** `promise`, or past `ms` a failure with `what` and, if given, what `seen` reports then. */
export function within<T>(promise: Promise<T>, ms: number, what: string, seen?: () => string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, fail) => {
    timer = setTimeout(() => {
      const saw = seen?.();
      fail(new Error(`waited ${ms / 1000} s for ${what}${saw ? `; saw: ${saw}` : ""}`));
    }, ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
