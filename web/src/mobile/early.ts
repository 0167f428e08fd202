// Runs first of the page's own code, before the views are set up and drawn: takes the
// capability out of the address and starts the pairing check, so that its round trips overlap
// the rest of the start.
import { startPairing, type PairingCheck } from "./pairing";
import { readPhoneLink } from "./routes";

export interface EarlyPairing {
  /** The capability still held: taken from the link and not yet taken by the server. */
  held: () => string | null;
  check: PairingCheck;
  /** From now on `paired` hears of the capability the server took. */
  handOver: (paired: (capability: string) => void) => void;
}

function pairEarly(): EarlyPairing | null {
  if (typeof location === "undefined" || typeof history === "undefined") return null;
  const link = readPhoneLink(location.hash);
  if (link) history.replaceState(history.state, "", `${location.pathname}${location.search}${link.cleanHash}`);
  let held = link?.capability ?? null;
  let owner = (capability: string) => {
    if (held === capability) held = null;
  };
  const check = startPairing(held, (capability) => owner(capability));
  return {
    held: () => held,
    check,
    handOver: (paired) => {
      owner = paired;
    },
  };
}

export const earlyPairing = pairEarly();
