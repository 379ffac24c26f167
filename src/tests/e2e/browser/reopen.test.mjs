// The page closed and opened again a hundred times, the live view among them: once things
// settle, the program holds no more descriptors and connections than before.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch_browser, until } from "../../../../frontend/tests/browser/support.mjs";
import { Rig, open_connections, open_descriptors, record_events_script, watch_failures } from "./rig.mjs";

const outcome = watch_failures();

const ROUNDS = 100;
// The program closes a kept-alive connection after 30 s without a request.
const SETTLE = 120000;

let rig, browser;

before(async () => {
  rig = await Rig.start({ size: "320x240", fps: 30 });
  browser = await launch_browser();
  await browser.context.addInitScript(record_events_script);
});

after(async () => {
  await browser?.close();
  await rig?.stop({ keep: outcome.failed });
});

/// Descriptors and connections of the program once they have stopped changing for a while.
async function settled(pid, port) {
  let last = null;
  let since = Date.now();
  return until(() => {
    const now = { fds: open_descriptors(pid), connections: open_connections(pid, port).length };
    if (!last || now.fds !== last.fds || now.connections !== last.connections) {
      last = now;
      since = Date.now();
      return null;
    }
    return Date.now() - since >= 3000 ? now : null;
  }, "descriptors and connections to settle", SETTLE);
}

test(`the page closed and reopened ${ROUNDS} times leaves no descriptor or connection behind`, async (t) => {
  const pid = rig.orvale_pid;
  const before = await settled(pid, rig.port);

  let peak = before.fds;
  for (let i = 0; i < ROUNDS; ++i) {
    const page = await browser.context.newPage();
    // Every other round is the live view, whose connection also streams frames.
    const live = i % 2 === 1;
    await page.goto(live ? `${rig.url}#live-view` : rig.url);
    await until(async () => (await page.evaluate(() => window.__orvale?.state)) !== null, `the state in round ${i}`, 60000);
    if (live) await until(async () => (await page.evaluate(() => window.__orvale.frames.length)) >= 2, `frames in round ${i}`, 60000);
    peak = Math.max(peak, open_descriptors(pid));
    await page.close();
  }
  assert.ok(rig.orvale_alive());

  // A page closed while its connection waits is noticed at the next write, and kept-alive
  // connections end at the program's idle deadline: wait for both.
  const end = await until(() => {
    const fds = open_descriptors(pid);
    const connections = open_connections(pid, rig.port);
    return fds <= before.fds && connections.length <= before.connections ? { fds, connections } : null;
  }, `descriptors back to ${before.fds} and connections to ${before.connections}`, SETTLE).catch((e) => {
    const fds = open_descriptors(pid);
    const connections = open_connections(pid, rig.port);
    throw new Error(`${e.message}: now ${fds} descriptors, connections ${JSON.stringify(connections)}`);
  });
  t.diagnostic(`descriptors: ${before.fds} before, up to ${peak} during the rounds, ${end.fds} after`);
  assert.ok(end.fds <= before.fds);

  // The program still serves a new page with live frames.
  const page = await browser.context.newPage();
  await page.goto(`${rig.url}#live-view`);
  await until(async () => (await page.evaluate(() => window.__orvale.frames.length)) >= 2, "frames after the rounds", 60000);
  await page.close();
});
