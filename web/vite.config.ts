import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { defineConfig, type Plugin } from "vite";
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

// The phone page's pairing check and first requests, a module that imports nothing: the phone
// document runs it as a script of its own, ahead of the page's script (which imports it too, as
// the same module), so that the requests go out as soon as it arrives and not once the shared
// chunk has also arrived and run.
const phoneEarlyModules = /[\\/]src[\\/]mobile[\\/](early|pairing|routes)\.ts$/;

function phoneEarlyScript(): Plugin {
  return {
    name: "movanith-phone-early-script",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const early = Object.values(context.bundle ?? {}).find((file) => file.type === "chunk" && file.name === "early");
        if (!early || !context.chunk?.imports.includes(early.fileName)) return html;
        const preload = `<link rel="modulepreload" crossorigin href="/${early.fileName}">`;
        const script = `<script type="module" crossorigin src="/${early.fileName}"></script>`;
        const at = html.indexOf(preload);
        if (at < 0) throw new Error(`${context.filename}: no preload of ${early.fileName} to turn into its script`);
        const without = html.slice(0, at).trimEnd() + html.slice(at + preload.length);
        return without.replace(/(\s*)<script type="module"/, `$1${script}$1<script type="module"`);
      },
    },
  };
}

export default defineConfig({
  plugins: [solid(), themeTokensPlugin(), phoneEarlyScript()],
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
            { name: "early", test: phoneEarlyModules },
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
