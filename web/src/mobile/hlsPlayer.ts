import { createOnDemandLoader } from "../shared/onDemand";

/** The HLS player library, fetched only for a browser that cannot play HLS itself. */
export const loadHlsPlayer = createOnDemandLoader(() =>
  import("hls.js").then((module) => module.default),
);
