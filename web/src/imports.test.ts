// @vitest-environment node
// The page modules import one another without a circle: a circle leaves one side's bindings
// undefined while the other evaluates, depending on which module loads first.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, it } from "vitest";

const root = dirname(fileURLToPath(import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

function resolveImport(from: string, specifier: string): string | null {
  const base = resolve(dirname(from), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not this one
    }
  }
  return null;
}

/** Relative imports and re-exports that load the module at run time (type-only ones do not). */
function runtimeImports(file: string, text: string): string[] {
  const found: string[] = [];
  const pattern = /^\s*(import|export)\s+(type\s+)?([^;]*?)\s*from\s*["'](\.[^"']+)["']/gms;
  for (const match of text.matchAll(pattern)) {
    if (match[2]) continue;
    const target = resolveImport(file, match[4]!);
    if (target && !/\.(css|svg|png)$/.test(target)) found.push(target);
  }
  for (const match of text.matchAll(/^\s*import\s+["'](\.[^"']+)["']/gm)) {
    const target = resolveImport(file, match[1]!);
    if (target && /\.tsx?$/.test(target)) found.push(target);
  }
  return found;
}

function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, "done");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return found;
}

describe("page modules", () => {
  it("import one another without a circle", () => {
    const graph = new Map<string, string[]>();
    for (const file of sources(root)) graph.set(file, runtimeImports(file, readFileSync(file, "utf8")));
    const named = circles(graph).map((circle) => circle.map((file) => relative(root, file)).join(" → "));
    expect(named).toEqual([]);
  });

  it("finds a circle through a re-export and ignores type-only imports", () => {
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a"]],
      ["d", []],
    ]);
    expect(circles(graph)).toEqual([["a", "b", "c", "a"]]);
    const file = join(root, "desktop", "appRoot.tsx");
    expect(runtimeImports(file, 'import type { Movie } from "./types";\nexport { x } from "./core";\n')).toEqual([
      join(root, "desktop", "core.ts"),
    ]);
  });
});
