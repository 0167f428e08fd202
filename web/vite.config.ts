import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { defineConfig } from "vite";
import solid from "vite-plugin-solid";

import { scopedNameGenerator } from "./build/scopedNames.ts";
import { themeTokensPlugin } from "./build/tokensCss.ts";

const root = import.meta.dirname;

// The shared chunk ("format") holds what both pages use: the component framework, the widget
// state machines and the UI kit, the shared helpers, and the build's loader routines. Libraries
// that only one page needs (the HLS player, the QR renderer) stay out of it, and so do the kit's
// controls that only the desktop page reaches (menus, dialogs, selects): the phone imports the
// kit's modules one by one, so that its first load carries none of them.
const pageOnlyLibraries = /[\\/]node_modules[\\/](hls\.js|uqr)[\\/]/;
// Shared helpers that only the desktop page uses: the sample library and the list updater.
const pageOnlyShared = /[\\/]src[\\/]shared[\\/](sample|listUpdater)\.ts$/;
const sharedFolders = [resolve(root, "src/shared"), resolve(root, "src/kit")];
const sharedModules = [
  /[\\/]node_modules[\\/]/,
  /vite[\\/](preload-helper|modulepreload-polyfill)/,
  /theme-tokens\.css/,
];
// The tooltip's machinery loads on a trigger's first hover or focus: neither it nor the widget
// library's modules that only it needs may land in the chunk every page loads at first.
const tooltipMachinery = /[\\/](src[\\/]kit[\\/]tooltipMachinery\.tsx|@zag-js[\\/](tooltip|popper)[\\/]|@floating-ui[\\/])/;
const arkChunks = resolve(root, "node_modules/@ark-ui/solid/dist/chunk");
const arkTooltipChunks = new Set(
  readdirSync(arkChunks)
    .filter((name) => /from ['"]@zag-js\/tooltip['"]/.test(readFileSync(join(arkChunks, name), "utf8")))
    .map((name) => join(arkChunks, name)),
);
const isShared = (id: string) =>
  !pageOnlyLibraries.test(id) &&
  !pageOnlyShared.test(id) &&
  !tooltipMachinery.test(id) &&
  !arkTooltipChunks.has(id) &&
  (sharedFolders.some((folder) => id.startsWith(folder)) ||
    sharedModules.some((pattern) => pattern.test(id)));

export default defineConfig({
  plugins: [solid(), themeTokensPlugin()],
  css: {
    modules: { generateScopedName: scopedNameGenerator(root) },
  },
  server: { port: 5810, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The HLS player library is one on-demand chunk of about 580 kB; that size is expected.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      input: {
        desktop: resolve(root, "index.html"),
        mobile: resolve(root, "mobile.html"),
      },
      output: {
        codeSplitting: {
          groups: [
            {
              name: "format",
              test: isShared,
              minShareCount: 2,
            },
          ],
        },
      },
    },
  },
});
