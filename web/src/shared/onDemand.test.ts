import { describe, expect, it, vi } from "vitest";

import { createOnDemandLoader } from "./onDemand";

describe("createOnDemandLoader", () => {
  it("shares one load between callers and forgets a failed one", async () => {
    let attempt = 0;
    const load = vi.fn(async () => {
      attempt += 1;
      if (attempt === 1) throw new Error("offline");
      return `library ${attempt}`;
    });
    const loader = createOnDemandLoader(load);

    const [a, b] = [loader(), loader()];
    expect(a).toBe(b);
    await expect(a).rejects.toThrow("offline");
    expect(load).toHaveBeenCalledTimes(1);

    await expect(loader()).resolves.toBe("library 2");
    await expect(loader()).resolves.toBe("library 2");
    expect(load).toHaveBeenCalledTimes(2);
  });
});
