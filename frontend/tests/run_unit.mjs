// Bundles the unit tests of the page's logic for node and runs them with node's test runner.
//   node tests/run_unit.mjs <work dir>
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out_dir = process.argv[2] ?? join(here, "../node_modules/.unit");
const tests = readdirSync(join(here, "unit")).filter((f) => f.endsWith(".test.ts"));
await build({
  entryPoints: tests.map((f) => join(here, "unit", f)),
  bundle: true,
  platform: "node",
  format: "esm",
  outdir: out_dir,
  outExtension: { ".js": ".mjs" },
  logLevel: "warning",
});
const r = spawnSync(process.execPath, ["--test", ...tests.map((f) => join(out_dir, f.replace(/\.ts$/, ".mjs")))], { stdio: "inherit" });
process.exit(r.status ?? 1);
