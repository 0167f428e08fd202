// The pairing check, apart from the page's other code so that the page can start it before the
// rest of its script has run.

import { readPhoneLink } from "./routes";

const accessTimeoutMs = 8000;

/**
 * The capability of a phone link in the address, taken out of it (and so out of the history and
 * any bookmark): the entry keeps its state and shows the link's route. Null, with the address as
 * it was, when the hash holds no valid capability or the page runs outside a browser.
 */
export function takeCapabilityFromAddress(): string | null {
  if (typeof location === "undefined" || typeof history === "undefined") return null;
  const link = readPhoneLink(location.hash);
  if (!link) return null;
  history.replaceState(history.state, "", `${location.pathname}${location.search}${link.cleanHash}`);
  return link.capability;
}

export interface PairingCheck {
  /** True once the access cookie is in place (the capability was taken, or none was held). */
  cookie: Promise<boolean>;
  /** The check's answer: the cookie admits the page. */
  done: Promise<boolean>;
}

/**
 * POSTs the held capability (when there is one) to "/api/access", then probes one movie; one
 * abort timer covers both. `paired` hears of the capability the server took.
 */
export function startPairing(capability: string | null, paired: (capability: string) => void): PairingCheck {
  let cookieReady!: (ok: boolean) => void;
  const cookie = new Promise<boolean>((resolve) => (cookieReady = resolve));
  const done = (async () => {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), accessTimeoutMs);
    try {
      if (capability !== null) {
        const reply = await fetch("/api/access", {
          method: "POST",
          headers: { authorization: `Bearer ${capability}` },
          cache: "no-store",
          credentials: "same-origin",
          signal: abort.signal,
        });
        if (!reply.ok) return false;
        // The cookie the server set now carries the access; the capability is needed no more.
        paired(capability);
      }
      const probe = fetch("/api/movies?limit=1", { credentials: "same-origin", signal: abort.signal });
      cookieReady(true);
      return (await probe).ok;
    } catch {
      return false;
    } finally {
      cookieReady(false);
      clearTimeout(timer);
    }
  })();
  return { cookie, done };
}
