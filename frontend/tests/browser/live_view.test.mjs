// The live view against the real browser back end: its window, controls, the drawing
// of frame events, the mouse position and the pacing of the acknowledgements.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  Harness,
  accessibility_nodes,
  assert_focus_visible,
  launch_browser,
  record_network,
  record_posts,
  screenshot,
  until,
} from "./support.mjs";

const GREEN = [127, 255, 127];
let harness, browser, main_page, live, live_posts, live_network;

async function pixel(page, x, y) {
  return page.evaluate(([x, y]) => {
    const c = document.getElementById("firehose-canvas");
    return Array.from(c.getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3));
  }, [x, y]);
}

const is_grey = ([r, g, b]) => r === g && g === b;
const acks = () => harness.named("firehose_callback");
const frame_text = (page) => page.locator("#firehose-text").innerText();

before(async () => {
  harness = await Harness.start();
  await harness.set_state({ camera_name: "Live-Cam" });
  browser = await launch_browser();
  main_page = await browser.context.newPage();
  await main_page.goto(harness.url);
  await until(async () => (await main_page.title()) === "Live-Cam", "the first state event");
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

test("the live-view button opens the page at #live-view in its own, reused window", async () => {
  const [popup] = await Promise.all([
    browser.context.waitForEvent("page"),
    main_page.getByRole("button", { name: "Show Live View (0 fps)" }).click(),
  ]);
  live = popup;
  live_posts = record_posts(live);
  live_network = record_network(live);
  await live.waitForLoadState();
  assert.equal(new URL(live.url()).hash, "#live-view");
  assert.equal(await live.evaluate(() => window.name), "Orvale_Live_Preview");
  const pages = browser.context.pages().length;
  await main_page.getByRole("button", { name: /Show Live View/ }).click();
  await main_page.waitForTimeout(300);
  assert.equal(browser.context.pages().length, pages, "the named window is reused");
});

test("shows its controls, the camera name and a canvas of the image size", async () => {
  await until(async () => (await live.locator("#camname-text").innerText()) === "Live-Cam", "the state");
  const text = await live.locator("main").innerText();
  for (const t of ["Live preview", "update rate: 10 frames per second", "Rotate image 180 deg"]) {
    assert.ok(text.includes(t), `${t} in ${text}`);
  }
  const slider = live.locator("#update-rate");
  assert.deepEqual(
    [await slider.getAttribute("min"), await slider.getAttribute("max"), await slider.getAttribute("step"), await slider.inputValue()],
    ["1", "101", "1", "100"],
  );
  assert.equal(await live.getByLabel("Rotate image 180 deg").isChecked(), false);
  const canvas = live.locator("#firehose-canvas");
  assert.deepEqual([await canvas.getAttribute("width"), await canvas.getAttribute("height")], ["640", "480"]);
  assert.equal(await canvas.evaluate((c) => getComputedStyle(c).cursor), "crosshair");
  assert.equal(await main_page.locator("#firehose-canvas").count(), 0, "the main page has no live view");

  for (const [value, want] of [["101", "update rate: maximum"], ["5", "update rate: 0.5 frames per second"], ["100", "update rate: 10 frames per second"]]) {
    await slider.fill(value);
    assert.equal(await live.locator("#update-rate-text").innerText(), want);
  }
});

test("draws a frame event with its points and valid circle, then acknowledges it", async () => {
  const main_posts = record_posts(main_page);
  const fno = await harness.frame({ fno: 40, points: [[100.7, 60.2]], valid: { Circle: { center_x: 320, center_y: 240, radius: 150 } } });
  await until(async () => (await frame_text(live)) === `frame: ${fno}`, "the frame to be drawn");
  assert.deepEqual(await pixel(live, 100, 60), GREEN, "the point");
  assert.deepEqual(await pixel(live, 470, 240), GREEN, "the valid circle");
  assert.ok(is_grey(await pixel(live, 320, 240)), "the image inside the circle");
  assert.ok(is_grey(await pixel(live, 630, 10)), "the image outside the circle");
  await screenshot(live, "live-view.png");

  await until(() => acks().length === 1, "the acknowledgement");
  const live_ck = harness.connections.filter((c) => c.path === "/orvale-events").map((c) => c.key);
  const a = acks()[0].args;
  assert.equal(a.fno, fno);
  assert.ok(live_ck.includes(a.ck));
  assert.equal(a.name, null);
  assert.match(a.ts, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
  const ack_posts = live_posts.filter((p) => p.body.includes("firehose_callback"));
  assert.equal(ack_posts.length, 1);
  assert.equal(ack_posts[0].type, "application/json;charset=UTF-8");
  assert.equal(ack_posts[0].body, `{"name":"firehose_callback","args":{"fno":${fno},"ts":${JSON.stringify(a.ts)},"ck":${a.ck},"name":null}}`);

  // A frame without points or region draws only the image; its name comes back as sent.
  const next = await harness.frame({ fno: 41, name: "cam \"a\"" });
  await until(async () => (await frame_text(live)) === `frame: ${next}`, "the next frame");
  assert.ok(is_grey(await pixel(live, 100, 60)));
  assert.ok(is_grey(await pixel(live, 470, 240)));
  await until(() => acks().length === 2, "the second acknowledgement");
  assert.equal(acks()[1].args.name, 'cam "a"');
  assert.match(live_posts.filter((p) => p.body.includes("firehose_callback"))[1].body, /,"name":"cam \\"a\\""\}\}$/);
  // The main page never acknowledges.
  assert.equal(main_posts.length, 0);
  assert.equal((await main_page.locator("main").innerText()).includes("frame:"), false);
});

// Events are put into the page's event source directly, so that their images can be anything
// at all.
test("a frame image that does not decode is neither drawn nor acknowledged", async () => {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    const Real = window.EventSource;
    window.EventSource = function (url) {
      const source = new Real(url);
      window.__inject = (data) => source.dispatchEvent(new MessageEvent("message", { data }));
      return source;
    };
  });
  const posts = record_posts(page);
  await page.goto(`${harness.url}#live-view`);
  await until(async () => (await page.locator("#camname-text").innerText()) === "Live-Cam", "the state");
  const grey_jpeg = await page.evaluate(async () => {
    const c = new OffscreenCanvas(640, 480);
    const ctx = c.getContext("2d");
    ctx.fillStyle = "rgb(96,96,96)";
    ctx.fillRect(0, 0, 640, 480);
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 1 })).arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  });
  const event = (fno, base64) =>
    JSON.stringify({ firehose_frame_data_url: `data:image/jpeg;base64,${base64}`, found_points: [[20, 20]], valid_display: null, fno, ts: "t", ck: 7, name: null });
  // Not a JPEG, a JPEG cut short, and text that is not base64; then a good one.
  for (const [fno, base64] of [[1, btoa("not a JPEG at all")], [2, grey_jpeg.slice(0, 40)], [3, "!!"], [4, grey_jpeg]]) {
    await page.evaluate((data) => window.__inject(data), event(fno, base64));
  }
  await until(async () => (await frame_text(page)) === "frame: 4", "the good frame drawn");
  assert.ok(is_grey(await pixel(page, 300, 300)), "the image");
  assert.deepEqual(await pixel(page, 20, 20), GREEN, "the point drawn over it");
  await until(() => posts.some((p) => p.body.includes('"fno":4')), "the acknowledgement");
  await page.waitForTimeout(200);
  const acked = posts.filter((p) => p.body.includes("firehose_callback")).map((p) => JSON.parse(p.body).args.fno);
  assert.deepEqual(acked, [4], "only the frame that decoded is acknowledged");
  await page.close();
});

test("shows the mouse position in image pixels, turned with the image", async () => {
  const box = await live.locator("#firehose-canvas").boundingBox();
  const mouse_text = () => live.locator("#mousepos-text").innerText();
  await live.mouse.move(box.x + box.width / 2, box.y + box.height / 4);
  assert.equal(await mouse_text(), "mouse: 320,120");
  await live.mouse.move(box.x, box.y);
  assert.equal(await mouse_text(), "mouse: 0,0");

  await live.getByLabel("Rotate image 180 deg").click();
  await until(() => live.locator("#firehose-canvas.rotate-180").count(), "the turned canvas");
  assert.equal(await live.getByLabel("Rotate image 180 deg").isChecked(), true);
  const turned = await live.locator("#firehose-canvas").boundingBox();
  await live.mouse.move(turned.x, turned.y);
  assert.equal(await mouse_text(), "mouse: 640,480", "the shown top-left is the image's bottom-right");
  await live.mouse.move(turned.x + turned.width / 4, turned.y + turned.height / 2);
  assert.equal(await mouse_text(), "mouse: 480,240");
  await live.getByLabel("Rotate image 180 deg").click();
  await until(async () => (await live.locator("#firehose-canvas.rotate-180").count()) === 0, "the canvas back");
  assert.equal(live_posts.filter((p) => !p.body.includes("firehose_callback")).length, 0, "nothing about the view goes to the server");
});

// Pacing runs on the page's own clock: a paused fake clock decides when each frame is
// drawn and when held acknowledgements go out.
test("acknowledgements go one period apart, and a held one follows a change of rate at once", async () => {
  const page = await browser.context.newPage();
  const t0 = new Date("2026-03-01T12:00:00Z").getTime();
  await page.clock.install({ time: t0 - 1000 });
  await page.clock.pauseAt(t0);
  await page.goto(`${harness.url}#live-view`);
  await until(async () => (await page.locator("#camname-text").innerText()) === "Live-Cam", "the state");
  const conns = harness.connections.filter((c) => c.event === "Connected");
  const ck = conns[conns.length - 1].key;
  const mine = () => acks().filter((a) => a.args.ck === ck).map((a) => a.args.fno);
  const held = async (f, what) => {
    await page.waitForTimeout(300);
    assert.ok(!mine().includes(f), what);
  };

  // Each frame goes to every page that acknowledged; this page's first needs none.
  let fno = 100;
  const draw = async () => {
    const n = await harness.frame({ fno: fno++ });
    await until(async () => (await frame_text(page)) === `frame: ${n}`, `frame ${n}`);
    return n;
  };
  const f0 = await draw();
  await until(() => mine().includes(f0), "the first acknowledgement at once");

  await page.clock.runFor(30);
  const f1 = await draw();
  await held(f1, "drawn 30 ms after the last acknowledgement: held");
  await page.clock.runFor(69);
  await held(f1, "still held after 69 ms");
  await page.clock.runFor(1);
  await until(() => mine().includes(f1), "released 100 ms after the last acknowledgement");

  await page.clock.runFor(120);
  const f2 = await draw();
  await until(() => mine().includes(f2), "drawn 120 ms after the last acknowledgement: at once");

  // At 0.1 per second the next acknowledgement is held for 10 s; moving the slider to
  // the maximum sends it at once, without the clock moving on.
  await page.locator("#update-rate").fill("1");
  const f3 = await draw();
  await held(f3, "held at 0.1 per second");
  await page.locator("#update-rate").fill("101");
  await until(() => mine().includes(f3), "sent when the slider reaches the maximum");
  const f4 = await draw();
  await until(() => mine().includes(f4), "at the maximum: at once");

  // At 5 per second the next one waits 200 ms from the last acknowledgement.
  await page.locator("#update-rate").fill("50");
  const f5 = await draw();
  await held(f5, "held at 5 per second");
  await page.clock.runFor(199);
  await held(f5, "still held after 199 ms");
  await page.clock.runFor(1);
  await until(() => mine().includes(f5), "released after 200 ms");
  await page.close();
});

test("the slider and the canvas have accessible names; focus is visible on every control", async () => {
  const nodes = await accessibility_nodes(live);
  const find = (role, name) => nodes.filter((n) => n.role === role && n.name === name);
  assert.equal(find("slider", "Update rate").length, 1);
  assert.equal(find("image", "Live camera image").length, 1);
  assert.equal(find("switch", "Rotate image 180 deg").length, 1);
  assert.equal(nodes.filter((n) => n.role === "status" && n.live === "polite").length, 1);

  const helper = await browser.context.newPage();
  try {
    const checked = (await assert_focus_visible(live, helper)).map((c) => c.id);
    assert.deepEqual(checked, ["update-rate", "rotate-image"]);
  } finally {
    await helper.close();
  }
});

test("every acknowledgement request completes", async () => {
  assert.ok(live_network.callbacks >= 2, `acknowledgements made: ${live_network.callbacks}`);
  await until(() => live_network.callbacks_finished === live_network.callbacks, "every acknowledgement to complete");
  assert.deepEqual(live_network.failed, []);
  assert.deepEqual(live_network.error_status, []);
});

test("shows \"not connected\" while its event stream is down", async () => {
  const status = () => live.locator(".connection-status").innerText();
  await until(async () => (await status()) === "", "connected");
  const port = harness.port;
  await harness.kill();
  await until(async () => (await status()) === "not connected", "not connected");
  harness = await Harness.start({ port });
  await harness.set_state({ camera_name: "Live-Again" });
  // The browser reconnects by itself (after about 3 s) and gets the new state.
  await until(async () => (await status()) === "" && (await live.locator("#camname-text").innerText()) === "Live-Again", "the reconnection");
});
