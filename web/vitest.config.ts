import { defineConfig, mergeConfig } from "vitest/config";

import viteConfig from "./vite.config.ts";

// Unit tests sit beside their modules (src/**/*.test.ts[x]); browser tests against the built pages
// live under tests/ and choose their own environment per file.
export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      include: ["src/**/*.test.{ts,tsx}", "tests/**/*.test.{ts,tsx}"],
      environment: "jsdom",
      setupFiles: ["src/shared/testSetup.ts"],
      // Only a guard against hangs: page tests under a loaded machine take far longer than alone.
      testTimeout: 120000,
      // Start-up and clean-up of browsers, servers and receivers too: vitest's 10 s is what a
      // loaded machine needs for closing a browser alone.
      hookTimeout: 120000,
      // expect.poll waits for a condition; its default of one second is a time limit that a
      // loaded machine breaks, so it gets a deadline as generous as a page's own waits.
      expect: { poll: { timeout: 30000 } },
    },
  }),
);
