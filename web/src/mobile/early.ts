// Runs first of the page's own code, before the views are set up and drawn: takes the
// capability out of the address, starts the pairing check and, once the cookie is in place, asks
// for the list and the cast state, so that these round trips overlap the rest of the start. The
// document loads this module as a script of its own, which needs nothing else: it runs as soon as
// it arrives, while the page's larger scripts are still arriving and being compiled.
import { startPairing, takeCapabilityFromAddress, type PairingCheck } from "./pairing";

/** The first list and cast state asked for; the page reads their replies. */
export interface FirstReplies {
  list: Promise<Response>;
  castState: Promise<Response>;
}

export interface EarlyPairing {
  /** The capability still held: taken from the link and not yet taken by the server. */
  held: () => string | null;
  check: PairingCheck;
  /** From now on `paired` hears of the capability the server took. */
  handOver: (paired: (capability: string) => void) => void;
  /**
   * The replies asked for once the cookie was in place, to the first caller only; null before
   * then, after the first call, or when the cookie never came.
   */
  takeFirstReplies: () => FirstReplies | null;
}

// Its failure is read when the page reads the reply, which can be much later: handled from the
// start, so that a failed request is not an unhandled rejection meanwhile.
function ask(path: string): Promise<Response> {
  const reply = fetch(path, { credentials: "same-origin" });
  reply.catch(() => undefined);
  return reply;
}

function pairEarly(): EarlyPairing | null {
  if (typeof location === "undefined" || typeof history === "undefined") return null;
  let held = takeCapabilityFromAddress();
  let owner = (capability: string) => {
    if (held === capability) held = null;
  };
  const check = startPairing(held, (capability) => owner(capability));
  let first: FirstReplies | null = null;
  void check.cookie.then((ready) => {
    if (ready) first = { list: ask("/api/movies"), castState: ask("/api/cast/state") };
  });
  return {
    held: () => held,
    check,
    handOver: (paired) => {
      owner = paired;
    },
    takeFirstReplies: () => {
      const replies = first;
      first = null;
      return replies;
    },
  };
}

export const earlyPairing = pairEarly();
