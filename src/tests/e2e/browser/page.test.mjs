// The real page of the real program in Chromium, on the simulated camera with a ROS master
// and the test coordinator: the state it shows, the live view's drawing of frames, tracked
// points and the valid region, camera settings made on the page reaching the camera, the
// tracking configuration edited on the page, and the background reset.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch_browser, screenshot, until } from "../../../../frontend/tests/browser/support.mjs";
import { Rig, find_sim_frame, record_events_script, sim_camera, sim_spots, watch_failures } from "./rig.mjs";

const outcome = watch_failures();

const WIDTH = 640;
const HEIGHT = 480;
const GREEN = [127, 255, 127];
const WAIT = 60000;

let rig, browser, main_page, live;

const main_text = () => main_page.locator("main").innerText();
const recorded = (page) => page.evaluate(() => window.__orvale);

before(async () => {
  rig = await Rig.start({ size: `${WIDTH}x${HEIGHT}`, fps: 20 });
  browser = await launch_browser();
  await browser.context.addInitScript(record_events_script);
  main_page = await browser.context.newPage();
  await main_page.goto(rig.url);
  await until(async () => (await recorded(main_page))?.state, "the first state event", WAIT);
});

after(async () => {
  if (main_page) await screenshot(main_page, "e2e-main-page.png").catch(() => {});
  if (live) await screenshot(live, "e2e-live-view.png").catch(() => {});
  await browser?.close();
  await rig?.stop({ keep: outcome.failed });
});

test("the main page shows the program's state: camera, gain, exposure, switches, configuration", async () => {
  const { state } = await recorded(main_page);
  assert.match(state.camera_name, /\S/);
  await until(async () => (await main_page.title()) === state.camera_name, "the camera name as the title", WAIT);
  assert.deepEqual([state.image_width, state.image_height], [WIDTH, HEIGHT]);

  // The simulated camera starts with SHUTTER 100 (1 to 4095) and GAIN 0 (0 to 48), manual.
  const text = await main_text();
  for (const want of ["Gain", "Auto: Off", "0 dB", "min: 0", "max: 48", "Exposure Time", "100 μsec", "min: 1", "max: 4095"]) {
    assert.ok(text.includes(want), `"${want}" in:\n${text}`);
  }
  for (const [id, checked] of [["#gain-auto-off", true], ["#exposure-auto-off", true], ["#trigger-mode-off", true]]) {
    assert.equal(await main_page.locator(id).isChecked(), checked, id);
  }
  assert.equal(await main_page.getByLabel("Record FMF").isChecked(), false);
  assert.equal(await main_page.getByLabel("Record CSV file").isChecked(), false);
  // Tracking starts by itself once the program runs (no start delay).
  await until(() => main_page.getByLabel("Enable object detection").isChecked(), "tracking on", WAIT);
  const current = await main_page.getByLabel("Current object detection configuration").inputValue();
  assert.match(current, /^---\n/);
  assert.ok(current.includes("max_num_points: 5"), current);
  assert.ok(text.includes("valid: True"), text);

  // The measured frame rate reaches the live-view button; the camera makes 20 frames a second.
  const fps = await until(async () => {
    const name = await main_page.locator("#show-live-view").innerText();
    const v = Number(/\(([-\d.e]+) fps\)/.exec(name)?.[1]);
    return v > 0 ? v : null;
  }, "a measured frame rate", WAIT);
  assert.ok(fps > 5 && fps < 40, `measured ${fps} frames/s`);
});

/// What the live view has drawn, read in one go so that no frame is drawn in between: the
/// frame number shown, the frame event it came from, and the canvas pixels on the ring around
/// each tracked point, on the valid circle and at the `probes`.
function drawn(page, probes = []) {
  return page.evaluate((probes) => {
    const m = /^frame: (\d+)$/.exec(document.getElementById("firehose-text")?.textContent ?? "");
    if (!m) return null;
    const fno = Number(m[1]);
    const ev = window.__orvale.frames.findLast((f) => f.fno === fno) ?? null;
    const c = document.getElementById("firehose-canvas");
    const ctx = c.getContext("2d");
    const at = ([x, y]) => {
      const [px, py] = [Math.round(x), Math.round(y)];
      if (px < 0 || py < 0 || px >= c.width || py >= c.height) return null;
      return Array.from(ctx.getImageData(px, py, 1, 1).data.slice(0, 3));
    };
    // The page strokes a ring of line width 10 on each circle; its pixels on the circle
    // itself, in four directions.
    const ring = (x, y, r) => [[x + r, y], [x - r, y], [x, y + r], [x, y - r]].map(at).filter((p) => p !== null);
    return {
      fno,
      ev,
      width: c.width,
      height: c.height,
      point_rings: (ev?.points ?? []).map(([x, y]) => ring(x, y, 5)),
      circle_ring: ev?.valid?.Circle ? ring(ev.valid.Circle.center_x, ev.valid.Circle.center_y, ev.valid.Circle.radius) : null,
      probes: probes.map(at),
    };
  }, probes);
}

// Green up to the canvas's anti-aliasing.
const GREEN_RING = (ring) => ring !== null && ring.length > 0 && ring.every((p) => p.every((v, i) => Math.abs(v - GREEN[i]) <= 4));

/// A drawn frame whose frame event had points, waiting for the next when it had none.
async function drawn_with_points(page, want = (ev) => ev.points.length > 0, probes = []) {
  return until(async () => {
    const d = await drawn(page, probes);
    return d?.ev && want(d.ev) ? d : null;
  }, "a drawn frame with tracked points", WAIT);
}

/// The simulated camera's frame that the program's frame `fno` shows: the first at or after
/// `fno` whose spots lie under `points` (each point within a spot's radius and a few pixels).
/// The two counts agree unless frames were dropped before the program took them.
function sim_frame_of(fno, points) {
  const near = (p, s) => Math.hypot(p[0] - s.x, p[1] - s.y) <= s.radius + 3;
  return find_sim_frame((n) => points.every((p) => sim_spots(n, WIDTH, HEIGHT).some((s) => near(p, s))), fno, fno + 2000);
}

test("the live view draws the frames with the tracked points at the simulated spots", async () => {
  const [popup] = await Promise.all([browser.context.waitForEvent("page"), main_page.locator("#show-live-view").click()]);
  live = popup;
  await live.waitForLoadState();
  assert.equal(new URL(live.url()).hash, "#live-view");
  await until(async () => (await live.locator("#camname-text").innerText()) === (await recorded(main_page)).state.camera_name, "the camera name", WAIT);
  const canvas = live.locator("#firehose-canvas");
  assert.deepEqual([await canvas.getAttribute("width"), await canvas.getAttribute("height")], [String(WIDTH), String(HEIGHT)]);

  // The simulated spots never come near the image's corners.
  const corners = [[8, 8], [WIDTH - 8, 8], [8, HEIGHT - 8], [WIDTH - 8, HEIGHT - 8]];
  const d = await drawn_with_points(live, (ev) => ev.points.length >= 3, corners);
  assert.equal(d.ev.valid, "Everything", "the whole frame is valid by default");
  d.ev.points.forEach(([x, y], i) => {
    assert.ok(x >= 0 && y >= 0 && x < WIDTH && y < HEIGHT, `point ${x},${y} inside the image`);
    assert.ok(GREEN_RING(d.point_rings[i]), `a green ring around the point ${x},${y}: ${JSON.stringify(d.point_rings[i])}`);
  });
  const n = sim_frame_of(d.fno, d.ev.points);
  assert.notEqual(n, null, `points ${JSON.stringify(d.ev.points)} of frame ${d.fno} lie on the simulated spots`);
  // The camera image itself, away from spots and rings: the simulator's noise is grey 56 to
  // 71, and JPEG keeps it grey.
  const clear = corners.map((p, i) => [p, d.probes[i]]).filter(([[x, y]]) => d.ev.points.every((p) => Math.hypot(x - p[0], y - p[1]) > 20));
  assert.ok(clear.length > 0);
  for (const [[x, y], [r, g, b]] of clear) {
    assert.ok(Math.abs(r - g) <= 3 && Math.abs(g - b) <= 3 && g >= 40 && g <= 90, `grey image at ${x},${y}: ${[r, g, b]}`);
  }

  // Frames keep coming: the frame number advances.
  await until(async () => ((await drawn(live))?.fno ?? 0) > d.fno + 5, "later frames", WAIT);
});

test("gain and exposure typed and clicked on the page reach the camera", async () => {
  const cases = [
    { label: "gain", value: "12", feature: "GAIN", shown: "12 dB" },
    { label: "exposure time", value: "250", feature: "SHUTTER", shown: "250 μsec" },
  ];
  for (const c of cases) {
    const field = main_page.getByLabel(c.label, { exact: true });
    await field.click();
    await field.fill(c.value);
    await field.press("Tab");
    await until(() => sim_camera(rig)?.features?.[c.feature]?.value === Number(c.value), `${c.feature} ${c.value} on the camera`, WAIT);
    await until(async () => (await main_text()).includes(c.shown), `"${c.shown}" on the page`, WAIT);
  }
  // The automatic modes, by their radio buttons.
  for (const [id, feature, mode, shown] of [
    ["#exposure-auto-continuous", "SHUTTER", "auto", "Continuous"],
    ["#exposure-auto-off", "SHUTTER", "manual", "Off"],
    ["#gain-auto-continuous", "GAIN", "auto", "Continuous"],
    ["#gain-auto-off", "GAIN", "manual", "Off"],
  ]) {
    await main_page.locator(id).click();
    await until(() => sim_camera(rig)?.features?.[feature]?.mode === mode, `${feature} ${mode} on the camera`, WAIT);
    await until(() => main_page.locator(id).isChecked(), `${id} checked from the state`, WAIT);
    assert.ok((await main_text()).includes(`Auto: ${shown}`));
  }
});

/// Puts `yaml` into the configuration editor and leaves it, as a user does, then waits
/// until the program runs it.
async function set_config(yaml) {
  const editor = main_page.getByLabel("Edit object detection configuration");
  await editor.fill(yaml);
  await editor.blur();
  await until(async () => (await main_page.getByLabel("Current object detection configuration").inputValue()) === yaml, "the configuration in force", WAIT);
  const text = await main_text();
  assert.ok(text.includes("on server: True") && text.includes("valid: True"), text);
}

/// The frame events that the live view receives after the call, until `enough` of them
/// satisfy `want`.
async function frames_after(want, enough = 5) {
  const since = Date.now();
  return until(async () => {
    const frames = (await recorded(live)).frames.filter((f) => f.at > since && f.valid !== null);
    return frames.filter(want).length >= enough ? frames : null;
  }, "frames of the new configuration", WAIT);
}

test("the tracking configuration edited on the page changes what is detected and drawn", async () => {
  const initial = await main_page.getByLabel("Current object detection configuration").inputValue();
  const with_lines = (changes) =>
    initial
      .split("\n")
      .map((line) => {
        const key = line.split(":")[0];
        return key in changes ? `${key}:${changes[key]}` : line;
      })
      .join("\n");
  await live.locator("#update-rate").fill("101");

  // A fixed threshold above every difference in the image: nothing is found.
  await set_config(with_lines({ use_cmp: " false", diff_threshold: " 255" }));
  await frames_after((f) => f.points.length === 0, 10);
  const none = await drawn(live);
  assert.equal(none.ev.points.length, 0);

  // A threshold between the dark spots' difference (about 55) and the bright ones' (above
  // 170): only the bright spots.
  await set_config(with_lines({ use_cmp: " false", diff_threshold: " 100" }));
  await frames_after((f) => f.points.length > 0, 10);
  const d = await drawn_with_points(live);
  const n = sim_frame_of(d.fno, d.ev.points);
  assert.notEqual(n, null, `points ${JSON.stringify(d.ev.points)} of frame ${d.fno} on the simulated spots`);
  for (const [x, y] of d.ev.points) {
    const spot = sim_spots(n, WIDTH, HEIGHT).find((s) => Math.hypot(x - s.x, y - s.y) <= s.radius + 3);
    assert.ok(spot.value > 128, `point ${x},${y} on a bright spot, not on one of grey ${spot.value}`);
  }
  assert.ok(d.point_rings.every(GREEN_RING), "a green ring around each point");

  // A circular valid region: drawn, and no point outside it.
  const circle = { center_x: 320, center_y: 240, radius: 150 };
  await set_config(
    with_lines({ valid_region: `\n  Circle:\n    center_x: ${circle.center_x}\n    center_y: ${circle.center_y}\n    radius: ${circle.radius}` }),
  );
  const frames = await frames_after((f) => f.valid?.Circle !== undefined, 10);
  for (const f of frames.filter((f) => f.valid?.Circle)) {
    assert.deepEqual(f.valid.Circle, circle);
    // Each coordinate reaches the page truncated toward zero: the point found lies in the
    // pixel square from [x, y] to [x + 1, y + 1], whose nearest point to the centre must be
    // inside the circle.
    for (const [x, y] of f.points) {
      const near = (v, c) => Math.min(Math.max(c, v), v + 1);
      const d = Math.hypot(near(x, circle.center_x) - circle.center_x, near(y, circle.center_y) - circle.center_y);
      assert.ok(d < circle.radius, `point ${x},${y} inside the valid circle`);
    }
  }
  const c = await until(async () => {
    const d = await drawn(live);
    return d?.ev?.valid?.Circle ? d : null;
  }, "a frame drawn with the valid circle", WAIT);
  assert.ok(GREEN_RING(c.circle_ring), `the valid circle drawn in green: ${JSON.stringify(c.circle_ring)}`);

  await set_config(initial);
  await frames_after((f) => f.valid === "Everything" && f.points.length >= 3, 5);
});

test("the background reset on the page makes the tracker gather a new background", async () => {
  await live.locator("#update-rate").fill("101");
  // No periodic refresh of the background (a frame without points, one in 101 by default)
  // during the test: frames are told apart by when they reach the page, and on a busy machine
  // a refresh made well before the reset reached the tracker can still reach the page after the
  // click, as if it were part of the gap.
  const initial = await main_page.getByLabel("Current object detection configuration").inputValue();
  assert.match(initial, /^bg_update_interval: 100$/m);
  await set_config(initial.replace(/^bg_update_interval: 100$/m, "bg_update_interval: 65535"));
  // Before: a steady run of tracked frames with points (a configuration change just before may
  // still be settling, so the run is waited for rather than taken from the first frames seen).
  const before = await until(async () => {
    const last = (await recorded(live)).frames.filter((f) => f.valid !== null).slice(-10);
    return last.length === 10 && last.every((f) => f.points.length > 0) ? last : null;
  }, "ten frames in a row with points", WAIT);
  assert.ok(before.every((f) => f.points.length > 0), "points in every frame before the reset");
  const clicked = Date.now();
  await main_page.getByRole("button", { name: "Reset background" }).click();
  // While the new background is gathered (20 frames) nothing is detected; then points again.
  const after_click = await until(async () => {
    const frames = (await recorded(live)).frames.filter((f) => f.at > clicked && f.valid !== null);
    const gap = frames.findIndex((f) => f.points.length === 0);
    return gap >= 0 && frames.slice(gap).some((f) => f.points.length > 0) ? frames : null;
  }, "a gap without points and points again", WAIT);
  const empty = after_click.filter((f) => f.points.length === 0);
  assert.ok(empty.length >= 1);
  // The 20 gathering frames, whose numbers lie 19 apart (the bound keeps its one frame to spare).
  const span = Math.max(...empty.map((f) => f.fno)) - Math.min(...empty.map((f) => f.fno));
  assert.ok(span <= 20, `the gap spans at most the 20 gathering frames (${span})`);
  await set_config(initial);
});
