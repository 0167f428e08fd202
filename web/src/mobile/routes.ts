// The phone link, the page routes and the page's own history states: pure readers of texts.

export interface PhoneLink {
  capability: string;
  cleanHash: string;
}

export type PhoneRoute = { name: "library" } | { name: "remote" } | { name: "detail"; id: number };

export interface PageState {
  movanith: true;
  depth: number;
}

// The unpadded base64url form of a control capability: 32 bytes in 43 characters.
const capabilityForm = /^[A-Za-z0-9_-]{43}$/;

/** The capability and the address's hash without it, or null when the link holds no valid one. */
export function readPhoneLink(hash: string): PhoneLink | null {
  const pairs = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const capability = pairs.get("access");
  if (capability === null || !capabilityForm.test(capability)) return null;
  return { capability, cleanHash: `#${linkRoute(pairs.get("route"))}` };
}

/** The route a phone link may open; anything else opens the library. */
export function linkRoute(route: string | null | undefined): string {
  if (route === "/library" || route === "/remote") return route;
  if (route != null && /^\/movie\/[1-9][0-9]*$/.test(route)) return route;
  return "/library";
}

export function parsePhoneRoute(hash: string): PhoneRoute {
  const rest = (hash.startsWith("#") ? hash.slice(1) : hash) || "/";
  if (rest.startsWith("/movie/")) {
    const remainder = rest.slice("/movie/".length);
    // Read as a number, as the address bar allows ("1e3" is 1000); blanks are not a number here.
    const id = remainder.trim() === remainder && remainder !== "" ? Number(remainder) : NaN;
    if (Number.isSafeInteger(id) && id > 0) return { name: "detail", id };
  }
  if (rest === "/remote") return { name: "remote" };
  return { name: "library" };
}

export function isPageState(state: unknown): state is PageState {
  if (state === null || typeof state !== "object") return false;
  const { movanith, depth } = state as Record<string, unknown>;
  return movanith === true && Number.isInteger(depth);
}
