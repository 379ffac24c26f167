// Makes docs/what-you-see.png: the main page and the live view of the program running on
// the rig (simulated camera, ROS master, test coordinator), side by side. Run by
// scripts/screenshot; the picture is checked in and refreshed by hand, not by the tests.
//
//   node what_you_see.mjs [output.png]
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { launch_browser, until } from "../../../../frontend/tests/browser/support.mjs";
import { REPO, Rig, record_events_script } from "./rig.mjs";

/// Script for `page.addInitScript`, after `record_events_script`: `window.__hold_frames(true)`
/// keeps frame events from the page's own handler, so that the live view draws nothing new;
/// `window.__hold_frames(false)` hands it the latest frame held back and lets the rest through.
/// (The page acknowledges each frame it draws, and the program sends the next one only then.)
function hold_frames_script() {
  const Source = window.EventSource;
  let held = false;
  let pending = null;
  let deliver = null;
  window.__hold_frames = (on) => {
    held = on;
    if (!on && pending && deliver) {
      const e = pending;
      pending = null;
      deliver(e);
    }
  };
  window.EventSource = class extends Source {
    get onmessage() {
      return super.onmessage;
    }
    set onmessage(handler) {
      if (typeof handler !== "function") {
        super.onmessage = handler;
        return;
      }
      deliver = (e) => handler.call(this, e);
      super.onmessage = (e) => {
        if (held && typeof e.data === "string" && e.data.includes('"firehose_frame_data_url"')) pending = e;
        else handler.call(this, e);
      };
    }
  };
}

const out = process.argv[2] ?? join(REPO, "docs/what-you-see.png");
const WAIT = 60000;

// The demo's own camera and settings: what a user of scripts/demo sees.
const rig = await Rig.start({ size: "1280x1024", fps: 100 });
const browser = await launch_browser();
let written = false;
try {
  await browser.context.addInitScript(record_events_script);
  await browser.context.addInitScript(hold_frames_script);
  const main_page = await browser.context.newPage();
  await main_page.setViewportSize({ width: 900, height: 1000 });
  await main_page.goto(rig.url);
  await until(() => main_page.getByLabel("Enable object detection").isChecked(), "tracking on", WAIT);
  await until(async () => /\(\d[\d.]* fps\)/.test(await main_page.locator("#show-live-view").innerText()) &&
    !(await main_page.locator("#show-live-view").innerText()).includes("(0 fps)"), "a measured frame rate", WAIT);

  const [live] = await Promise.all([browser.context.waitForEvent("page"), main_page.locator("#show-live-view").click()]);
  await live.setViewportSize({ width: 900, height: 1000 });
  await live.waitForLoadState();
  const box = await live.locator("#firehose-canvas").boundingBox();
  await live.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.35);
  await live.evaluate(() => document.activeElement?.blur());
  await main_page.getByLabel("Edit object detection configuration").evaluate((e) => (e.scrollTop = 0));
  // The live view draws ten frames a second, and a picture of the page takes longer than
  // that: the drawing is held on a frame with all five spots tracked while it is taken.
  const shown = () =>
    live.evaluate(() => {
      const m = /(\d+)/.exec(document.getElementById("firehose-text")?.textContent ?? "");
      const ev = m && window.__orvale.frames.findLast((f) => f.fno === Number(m[1]));
      return ev ? { fno: ev.fno, points: ev.points.length } : null;
    });
  let live_shot = null;
  for (let attempt = 0; attempt < 20 && !live_shot; ++attempt) {
    await until(async () => (await shown())?.points === 5, "a frame with five tracked points", WAIT);
    await live.evaluate(() => window.__hold_frames(true));
    // A frame already being decoded when the hold began is still drawn: let it land.
    await new Promise((r) => setTimeout(r, 500));
    const before = await shown();
    if (before?.points === 5) {
      const shot = await live.screenshot({ fullPage: true });
      if ((await shown())?.fno === before.fno) live_shot = shot;
    }
    await live.evaluate(() => window.__hold_frames(false));
  }
  if (!live_shot) throw new Error("no frame with five tracked points held still for a picture");
  const shots = [await main_page.screenshot({ fullPage: true }), live_shot];
  // Both pages side by side on one picture, drawn by the browser itself.
  const board = await browser.context.newPage();
  await board.setViewportSize({ width: 1840, height: 1000 });
  await board.setContent(`<body style="margin:0;background:#e0e0e0">
    <div id="board" style="display:flex;gap:16px;padding:16px;align-items:flex-start;width:max-content">
      ${shots.map((s) => `<img style="width:900px;box-shadow:0 2px 8px rgba(0,0,0,.3)" src="data:image/png;base64,${s.toString("base64")}">`).join("")}
    </div></body>`);
  await board.waitForFunction(() => Array.from(document.images).every((i) => i.complete));
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, await board.locator("#board").screenshot());
  console.log(`wrote ${out}`);
  written = true;
} finally {
  await browser.close();
  // The rig's folder (logs, the simulator's state) stays for a look after a failure; a picture
  // taken leaves nothing behind.
  await rig.stop({ keep: !written });
}
