import { resolve } from "node:path";

import { defineConfig, mergeConfig, type UserConfig } from "vite";

import pageConfig from "../vite.config.ts";

// The kit page exists for the browser tests only: built on demand into a folder the test names,
// never into the pages' dist.
const here = import.meta.dirname;

const config: UserConfig = mergeConfig(pageConfig, defineConfig({ root: here, base: "/" }));
config.build = {
  ...config.build,
  outDir: resolve(here, "../node_modules/.kit-test"),
  emptyOutDir: true,
  rolldownOptions: {
    ...config.build?.rolldownOptions,
    input: { kit: resolve(here, "index.html") },
  },
};

export default config;
