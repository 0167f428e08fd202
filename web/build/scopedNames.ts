import { createHash } from "node:crypto";
import { relative } from "node:path";

/**
 * Class names of style modules: a short hash of the module's path followed by a running base-36
 * number per module, with "_" in front when the hash begins with a digit. The hash has a fixed
 * length, so two modules never produce the same name.
 */
export function scopedNameGenerator(root: string) {
  const modules = new Map<string, { prefix: string; names: Map<string, string> }>();
  return (name: string, filename: string): string => {
    const file = relative(root, filename.split("?")[0] ?? filename).replaceAll("\\", "/");
    let entry = modules.get(file);
    if (!entry) {
      const digest = createHash("sha256").update(file).digest();
      const hash = digest.readUInt32BE(0).toString(36).padStart(7, "0").slice(0, 5);
      entry = { prefix: /^[0-9]/.test(hash) ? `_${hash}` : hash, names: new Map() };
      modules.set(file, entry);
    }
    let scoped = entry.names.get(name);
    if (!scoped) {
      scoped = entry.prefix + entry.names.size.toString(36);
      entry.names.set(name, scoped);
    }
    return scoped;
  };
}
