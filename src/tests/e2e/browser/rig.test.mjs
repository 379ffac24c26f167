// The rig the browser tests share leaves nothing in the temporary folder once they pass, and
// keeps its logs, naming them, once one fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Rig } from "./rig.mjs";

test("a stopped rig removes its folder, or with keep leaves it and says where", async () => {
  const passed = await Rig.start({ size: "64x48", fps: 10 });
  const removed = passed.dir;
  assert.ok(existsSync(join(removed, "orvale.log")), removed);
  await passed.stop();
  assert.equal(existsSync(removed), false, `${removed} is left behind`);

  // A test file whose test failed: its rig keeps the folder and names it on standard error.
  const child = spawnSync(process.execPath, ["--input-type=module", "-e", `
    import { Rig } from ${JSON.stringify(join(dirname(fileURLToPath(import.meta.url)), "rig.mjs"))};
    const rig = await Rig.start({ size: "64x48", fps: 10 });
    console.log(rig.dir);
    await rig.stop({ keep: true });
  `], { encoding: "utf8", env: process.env, timeout: 120000 });
  assert.equal(child.status, 0, child.stderr);
  const kept = child.stdout.trim();
  try {
    assert.ok(existsSync(join(kept, "orvale.log")), kept);
    assert.equal(child.stderr, `rig: logs kept in ${kept}\n`);
  } finally {
    spawnSync("rm", ["-r", "--", kept]);
  }
});
