// The files that the page's switches make, read back by the tests' own readers: the FMF
// recording, the CSV file with its JPEG snapshot, and a recording directory that turns
// read-only or full while the program records.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch_browser, until } from "../../../../frontend/tests/browser/support.mjs";
import { read_fmf } from "./fmf_reader.mjs";
import { Rig, find_sim_frame, holds_open, image_is_sim_frame, record_events_script, watch_failures, whole_lines } from "./rig.mjs";

const outcome = watch_failures();

const WIDTH = 640;
const HEIGHT = 480;
const FPS = 30;
const CHUNK = WIDTH * HEIGHT + 8;
const WAIT = 60000;
// What the frame thread says as it closes a CSV file.
const SAVING_STOPPED = "stopping data saving.";

let rig, browser, page, files_dir, csv_dir;

const text = () => page.locator("main").innerText();
const state = async () => (await page.evaluate(() => window.__orvale)).state;

before(async () => {
  // In memory where there is room for it: beside a process that writes 2 GB files to the disk,
  // each synced, the disk held a recording's writer back for up to 1.8 s, and one 2 s behind
  // ends the recording by design. These cases are about the files, not the disk's pace.
  files_dir = mkdtempSync(join(existsSync("/dev/shm") ? "/dev/shm" : tmpdir(), "orvale-e2e-files-"));
  csv_dir = join(files_dir, "csv");
  rig = await Rig.start({ size: `${WIDTH}x${HEIGHT}`, fps: FPS, args: ["--csv-save-dir", csv_dir], no_dac_override: true });
  browser = await launch_browser();
  await browser.context.addInitScript(record_events_script);
  page = await browser.context.newPage();
  await page.goto(rig.url);
  await until(async () => (await state())?.is_tracking, "the first state event with tracking on", WAIT);
});

after(async () => {
  await browser?.close();
  await rig?.stop({ keep: outcome.failed });
  if (files_dir) {
    spawnSync("chmod", ["-R", "u+w", files_dir]);
    rmSync(files_dir, { recursive: true, force: true });
  }
});

/// Types the FMF file-name template into its field and leaves the field, as a user does.
async function set_template(template) {
  const field = page.getByLabel("Filename template");
  await field.fill(template);
  await field.press("Tab");
  await until(async () => (await state()).format_str === template, "the new template in the state", WAIT);
}

/// Switches recording on and returns the file's name as the page shows it.
async function start_recording() {
  await page.getByLabel("Record FMF").click();
  await until(() => page.getByLabel("Record FMF").isChecked(), "the recording switch on", WAIT);
  // The switch may show on one state event before the frame thread has opened the file and
  // published its name.
  const name = await until(async () => (await state()).recording_filename, "the recording file's name in the state", WAIT);
  assert.ok((await text()).includes(`recording to ${name}`));
  return name;
}

/// Waits until orvale has closed the recording's file `name`, after storing its final count.
const closed = (name) => until(() => !holds_open(rig.orvale_pid, name), `orvale to close ${name}`, WAIT);

/// Switches recording off and waits until the file is finished. The page shows the recording
/// off at once; the frames queued before the stop still go into the file, which the recording
/// thread then closes with its final count.
async function stop_recording(name) {
  await page.getByLabel("Record FMF").click();
  await until(async () => !(await page.getByLabel("Record FMF").isChecked()), "the recording switch off", WAIT);
  await until(async () => (await state()).recording_filename === null, "no recording file in the state", WAIT);
  await closed(name);
}

// A MONO8 file's header is 41 bytes.
const HEADER = 8 + "MONO8".length + 28;
const chunks_in = (path) => Math.max(0, Math.floor((statSync(path).size - HEADER) / CHUNK));

/// Checks what a recording left: the header, whole chunks counted in the header, timestamps
/// increasing within the time the test recorded, and the simulated camera's frames in order.
function check_recording(path, { started, ended, min_frames, cut_short = false }) {
  const fmf = read_fmf(readFileSync(path));
  assert.deepEqual([fmf.format, fmf.bits_per_pixel, fmf.width, fmf.height, fmf.chunk_bytes], ["MONO8", 8, WIDTH, HEIGHT, CHUNK]);
  assert.equal(fmf.frame_count, fmf.frames.length, "the header counts the whole chunks");
  if (!cut_short) assert.equal(fmf.trailing_bytes, 0);
  assert.ok(fmf.trailing_bytes < CHUNK);
  assert.ok(fmf.frames.length >= min_frames, `${fmf.frames.length} frames, at least ${min_frames}`);
  const ts = fmf.frames.map((f) => f.timestamp);
  for (let i = 1; i < ts.length; ++i) assert.ok(ts[i] > ts[i - 1], `timestamp ${i} (${ts[i]}) after ${ts[i - 1]}`);
  assert.ok(ts[0] >= started / 1000 - 2 && ts[ts.length - 1] <= ended / 1000 + 2, `timestamps ${ts[0]}..${ts.at(-1)} within the recording`);
  // The pixels are the camera's frames, rows in order: the first and the last recorded
  // frame are frames of the simulated camera, the last one later by at least the frames
  // between them.
  const first = find_sim_frame((n) => image_is_sim_frame(fmf.frames[0].pixels, WIDTH, HEIGHT, n), 0, 2000000);
  assert.notEqual(first, null, "the first chunk holds a frame of the simulated camera");
  const last = find_sim_frame((n) => image_is_sim_frame(fmf.frames.at(-1).pixels, WIDTH, HEIGHT, n), first, first + 2000000);
  assert.notEqual(last, null, "the last chunk holds a later frame of the simulated camera");
  assert.ok(last - first >= fmf.frames.length - 1, `camera frames ${first}..${last} for ${fmf.frames.length} chunks`);
  return fmf;
}

test("the recording switch makes an FMF file that reads back frame by frame", async () => {
  const dir = join(files_dir, "movies");
  mkdirSync(dir);
  await set_template(join(dir, "movie%Y%m%d_%H%M%S.fmf"));
  const started = Date.now();
  const name = await start_recording();
  assert.match(name, new RegExp(`^${dir}/movie\\d{8}_\\d{6}(_\\d+)?\\.fmf$`));
  await until(() => existsSync(name) && chunks_in(name) >= 2 * FPS, "two seconds of frames", WAIT);
  await stop_recording(name);
  check_recording(name, { started, ended: Date.now(), min_frames: 2 * FPS });
});

test("the CSV switch makes a CSV file of the tracked points and its JPEG snapshot", async () => {
  const started = Date.now();
  await page.getByLabel("Record CSV file").click();
  await until(() => page.getByLabel("Record CSV file").isChecked(), "the CSV switch on", WAIT);
  const csv = await until(() => existsSync(csv_dir) && readdirSync(csv_dir).find((f) => f.endsWith(".csv")), "the CSV file", WAIT);
  const path = join(csv_dir, csv);
  // The frame thread is writing the file: a row still being written is not counted.
  await until(() => whole_lines(path).filter((l) => /^\d/.test(l)).length >= 30, "30 rows", WAIT);
  const stops = rig.log("orvale").split(SAVING_STOPPED).length;
  await page.getByLabel("Record CSV file").click();
  await until(async () => !(await page.getByLabel("Record CSV file").isChecked()), "the CSV switch off", WAIT);
  const ended = Date.now();
  // The switch shows off at once; the frame thread says so as it closes the file, after its
  // last row.
  await until(() => rig.log("orvale").split(SAVING_STOPPED).length > stops, "the CSV file closed", WAIT);

  const stem = csv.slice(0, -".csv".length);
  assert.match(stem, /^tarvik\d{8}_\d{6}$/);
  assert.deepEqual(readdirSync(csv_dir).sort(), [`${stem}.csv`, `${stem}.jpg`]);

  const config = await page.getByLabel("Current object detection configuration").inputValue();
  const lines = readFileSync(path, "utf8").split("\n");
  assert.equal(lines.pop(), "", "the file ends with a line feed");
  assert.match(lines[0], /^# CSV file saved by orvale \([0-9a-f]{40}\)\.$/);
  const yaml = config.split("\n").map((l) => `# ${l}`);
  assert.deepEqual(lines.slice(1, 3 + yaml.length + 1), ["# -- start of yaml config --", ...yaml, "# -- end of yaml config --", "timestamp,frame,x_px,y_px"]);
  const rows = lines.slice(3 + yaml.length + 1);
  let previous = { t: 0, frame: -1 };
  const per_frame = new Map();
  for (const row of rows) {
    const m = /^(\d+\.\d{3}),(\d+),(-?\d+\.\d),(-?\d+\.\d)$/.exec(row);
    assert.ok(m, `row ${JSON.stringify(row)}`);
    const [t, frame, x, y] = m.slice(1).map(Number);
    assert.ok(frame >= previous.frame && t >= previous.t, `row ${row} after ${JSON.stringify(previous)}`);
    assert.ok(t >= started / 1000 - 2 && t <= ended / 1000 + 2, `time ${t} within the saving`);
    assert.ok(x >= 0 && x < WIDTH && y >= 0 && y < HEIGHT, `point ${x},${y} in the image`);
    per_frame.set(frame, (per_frame.get(frame) ?? 0) + 1);
    previous = { t, frame };
  }
  assert.ok([...per_frame.values()].every((n) => n <= 5), "at most max_num_points rows per frame");

  // The snapshot is a whole JPEG of the camera's image size; Chromium decodes it.
  const jpeg = readFileSync(join(csv_dir, `${stem}.jpg`));
  assert.deepEqual([jpeg[0], jpeg[1], jpeg.at(-2), jpeg.at(-1)], [0xff, 0xd8, 0xff, 0xd9]);
  const size = await page.evaluate(async (b64) => {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/jpeg;base64,${b64}`)).blob());
    return [bitmap.width, bitmap.height];
  }, jpeg.toString("base64"));
  assert.deepEqual(size, [WIDTH, HEIGHT]);
});

/// The frame numbers that the program keeps drawing in a live view: proof that frames flow.
async function frames_flow(live) {
  const fno = async () => Number(/(\d+)/.exec(await live.locator("#firehose-text").innerText())?.[1] ?? -1);
  const now = await until(async () => ((await fno()) >= 0 ? fno() : null), "a drawn frame", WAIT);
  await until(async () => (await fno()) > now + 3, "frames drawn after the fault", WAIT);
}

test("a recording directory made read-only mid-recording: the file is kept, a new start fails, the program goes on", async () => {
  const dir = join(files_dir, "read-only");
  mkdirSync(dir);
  const live = await browser.context.newPage();
  await live.goto(`${rig.url}#live-view`);
  await set_template(join(dir, "movie%Y%m%d_%H%M%S.fmf"));
  const started = Date.now();
  const name = await start_recording();
  await until(() => existsSync(name) && chunks_in(name) >= FPS, "a second of frames", WAIT);

  chmodSync(dir, 0o555);
  // The open file stays writable: the recording goes on into it.
  const at_fault = chunks_in(name);
  await until(() => chunks_in(name) >= at_fault + FPS, "frames written after the directory turned read-only", WAIT);
  await stop_recording(name);
  const ended = Date.now();

  // A new recording cannot make its file: the switch falls back to off and the log says why.
  await page.getByLabel("Record FMF").click();
  await until(() => rig.log("orvale").includes("could not start recording"), "the failed start in the log", WAIT);
  await until(async () => !(await page.getByLabel("Record FMF").isChecked()) && !(await text()).includes("recording to"), "the switch off again", WAIT);
  assert.deepEqual(readdirSync(dir), [name.split("/").at(-1)], "no new file");

  assert.ok(rig.orvale_alive(), "orvale runs on");
  await frames_flow(live);
  check_recording(name, { started, ended, min_frames: 2 * FPS });
  await live.close();
});

test("a recording directory that fills up mid-recording: recording stops, the program goes on, the file reads back", async (t) => {
  const dir = join(files_dir, "full");
  mkdirSync(dir);
  // Room for the header and about a second of frames.
  const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${Math.ceil((FPS * CHUNK) / 4096) * 4096}`, "tmpfs", dir]);
  if (mounted.status !== 0) {
    t.skip("mounting a small file system needs root");
    return;
  }
  const live = await browser.context.newPage();
  try {
    await live.goto(`${rig.url}#live-view`);
    await set_template(join(dir, "movie%Y%m%d_%H%M%S.fmf"));
    const started = Date.now();
    await page.getByLabel("Record FMF").click();
    const name = await until(async () => (await state()).recording_filename, "the recording's name", WAIT);
    // The disk fills within a second or so: the program stops the recording and says so.
    await until(async () => !(await state()).is_recording, "the recording to stop by itself", WAIT);
    const ended = Date.now();
    await until(() => rig.log("orvale").includes("stopped: fmf::FMFError"), "the failed write in the log", WAIT);
    // The program says so before it closes the file, storing its final count as it does.
    await closed(name);
    assert.equal(await page.getByLabel("Record FMF").isChecked(), false);
    assert.ok(rig.orvale_alive(), "orvale runs on");
    await frames_flow(live);
    check_recording(name, { started, ended, min_frames: 5, cut_short: true });
  } finally {
    await live.close();
    spawnSync("umount", ["-l", dir]);
  }
});
