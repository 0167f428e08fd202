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

/** `fetch` with a deadline: past `ms` without the whole answer it fails, naming the request. */
export async function fetchWithin(url: string, init: RequestInit = {}, ms = 60_000): Promise<Response> {
  const what = `${init.method ?? "GET"} ${url}`;
  const signal = AbortSignal.timeout(ms);
  let reply: Response;
  try {
    reply = await fetch(url, { ...init, signal });
  } catch (error) {
    throw signal.aborted ? new Error(`waited ${ms / 1000} s for an answer to ${what}`) : error;
  }
  // The body is read under the same deadline.
  const body = await reply.arrayBuffer().catch((error: unknown) => {
    throw signal.aborted ? new Error(`waited ${ms / 1000} s for the body of ${what} (${reply.status})`) : error;
  });
  // A 204 or 304 must not be given a body, not even an empty one.
  return new Response(body.byteLength > 0 ? body : null, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
}
