// Phone links and server origins.

function httpUrl(link: string | null | undefined): URL | null {
  if (!link) return null;
  try {
    const url = new URL(link);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

const phoneRoute = /^\/(library|remote|movie\/[1-9][0-9]*)$/;

/**
 * The phone link that opens a route: the link's hash becomes `access` and `route`. Empty when the
 * link is unusable or carries no (or an empty) access capability.
 */
export function buildPhoneLink(link: string | null | undefined, route?: string | null): string {
  const url = httpUrl(link);
  if (!url) return "";
  const access = new URLSearchParams(url.hash.slice(1)).get("access");
  if (!access) return "";
  let path = route ?? "/library";
  if (path.startsWith("#")) path = path.slice(1);
  if (!phoneRoute.test(path)) path = "/library";
  url.hash = new URLSearchParams({ access, route: path }).toString();
  return url.href;
}

/** Scheme, host and port of an http or https link; empty for anything else. */
export function linkOrigin(link: string | null | undefined): string {
  return httpUrl(link)?.origin ?? "";
}

/** The event-stream address of a server-local link, or null when the link has none. */
export function eventStreamUrl(link: string | null | undefined): string | null {
  const url = httpUrl(link);
  if (!url) return null;
  const desktop = new URLSearchParams(url.hash.slice(1)).get("desktop");
  if (desktop === null) return null;
  const stream = new URL("/api/sse", url.origin);
  stream.searchParams.set("desktop", desktop);
  return stream.href;
}
