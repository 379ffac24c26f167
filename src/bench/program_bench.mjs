// The joined program measured as a user meets it: the orvale executable started by the rig
// (private ROS master, test coordinator, simulated camera), tracking on, recording switched on
// through the page's callback, and one live view in Debian's chromium.
//
// Two modes, run by bench_orvale and soak_orvale (which pass the paths):
//
//   node program_bench.mjs bench --build DIR --frontend DIR --rig FILE
//        [--rates 500,750,1000,1250,1500,2000] [--seconds 3] [--size 1280x1024] [--label TEXT]
//   node program_bench.mjs soak --build DIR --frontend DIR --rig FILE
//        [--minutes 10] [--fps 200] [--rotate-seconds 60] [--size 1280x1024] [--record-dir DIR]
//
// How the figures are made:
// - Frames made and frames lost: the simulated camera appends one record per frame it makes
//   to ORVALE_SIM_FRAME_LOG (its guid, its index among the frames delivered, which is the
//   frame number downstream, or all ones when the camera's ring was full, and its timestamp).
//   Lost = frames the camera dropped because the program had not taken the buffers back, plus
//   the frames the program itself reports dropped ("dropped N camera frames ..." in its log);
//   the frames it let go while it started, before anything used frames, are counted apart.
// - CPU per frame: the process's user + system time (/proc/<pid>/stat, every thread, the
//   simulated camera's producer thread included) over the frames made in the window; beside it
//   the busiest thread's share (/proc/<pid>/task/*/stat) and the simulated camera's own share
//   (its producer thread, named "sim-camera").
// - Page faults per frame: the process's minor and major faults (/proc/<pid>/stat) over the
//   frames made in the window.
// - Camera -> page draw latency: the time the page's drawImage of the frame returned
//   (performance.timeOrigin + performance.now(), wall clock) against the camera's timestamp of
//   the same frame, paired by the frame number that the frame event carries ("fno") and the
//   page echoes in its acknowledgement. Both clocks are the machine's CLOCK_REALTIME.
import { spawn } from "node:child_process";
import { closeSync, existsSync, fdatasyncSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, readlinkSync, rmSync, statSync, statfsSync, writeSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { finished_fmf, log_since, read_fmf, reported_drops } from "./program_log.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mode = process.argv[2];

// The options of each mode, each followed by a value. --build, --frontend and --rig come from
// the wrappers (bench_orvale, soak_orvale); the rest from whoever runs them.
const PATH_OPTIONS = ["build", "frontend", "rig"];
const MODES = {
  bench: {
    options: ["rates", "seconds", "size", "label"],
    usage: `usage: program_bench.mjs bench --build DIR --frontend DIR --rig FILE
                        [--rates 500,750,1000] [--seconds 3] [--size 1280x1024] [--label TEXT]
  (bench_orvale runs it)`,
  },
  disk: {
    options: ["record-dir", "seconds", "fps", "size", "runs", "joined-rates", "joined-seconds"],
    usage: `usage: program_bench.mjs disk --build DIR --frontend DIR --rig FILE
                        [--record-dir /tmp] [--seconds 60] [--fps 500] [--runs 5]
                        [--joined-rates 1000,1500] [--joined-seconds 3] [--size 1280x1024]
  (bench_orvale runs it) Records --seconds at --fps to a folder in --record-dir (a disk-backed
  file system) beside a plain write loop of the same size there, then --runs runs of
  --joined-seconds at each of --joined-rates recording to tmpfs.`,
  },
  early: {
    options: ["record-dir", "seconds", "fps", "size", "runs"],
    usage: `usage: program_bench.mjs early --build DIR --frontend DIR --rig FILE
                        [--record-dir /tmp] [--seconds 10] [--fps 500] [--runs 3] [--size 1280x1024]
  (bench_orvale runs it) Starts the joined program --runs times and switches recording on 1 s
  after it serves, recording --seconds at --fps to a folder in --record-dir; counts the frames
  the camera's ring dropped before and during the recording, and the start-up time.`,
  },
  soak: {
    options: ["minutes", "fps", "rotate-seconds", "size", "record-dir"],
    usage: `usage: soak_orvale [--minutes 10] [--fps 200] [--rotate-seconds 60] [--size 1280x1024]
                   [--record-dir /dev/shm]
  Runs orvale on the simulated camera for --minutes at --fps with tracking on and one live view
  in chromium, stopping and starting the recording every --rotate-seconds into a new folder in
  --record-dir (removed at the end), and prints the program's memory and descriptors at start
  and end and the frames lost.`,
  },
};

/// The options after the mode as a map from name to value; --help prints the mode's usage and
/// ends, and an option the mode does not know ends with status 2.
function parse_options(argv) {
  const spec = MODES[mode];
  if (!spec) {
    console.error("usage: program_bench.mjs bench|soak --build DIR --frontend DIR --rig FILE [options]");
    process.exit(2);
  }
  const known = new Set([...PATH_OPTIONS, ...spec.options]);
  const values = new Map();
  for (let i = 0; i < argv.length; i += 2) {
    const a = argv[i];
    if (a === "--help" || a === "-h") {
      console.log(spec.usage);
      process.exit(0);
    }
    const name = a.startsWith("--") ? a.slice(2) : null;
    if (name === null || !known.has(name)) {
      console.error(`${mode}: unknown option ${JSON.stringify(a)}\n${spec.usage}`);
      process.exit(2);
    }
    if (i + 1 >= argv.length || argv[i + 1] === "--help") {
      console.error(`${mode}: --${name} needs a value\n${spec.usage}`);
      process.exit(2);
    }
    values.set(name, argv[i + 1]);
  }
  return values;
}
const OPTIONS = parse_options(process.argv.slice(3));
function opt(name, fallback) {
  return OPTIONS.get(name) ?? fallback;
}
const BUILD = opt("build");
const FRONTEND = opt("frontend");
const RIG = opt("rig");
const SIZE = opt("size", "1280x1024");
const [WIDTH, HEIGHT] = SIZE.split("x").map(Number);
const FRAME_BYTES = WIDTH * HEIGHT;
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const DROPPED = 0xffffffffffffffffn;

if (!BUILD || !FRONTEND || !RIG) {
  console.error("usage: program_bench.mjs bench|soak --build DIR --frontend DIR --rig FILE [options]");
  process.exit(2);
}
for (const [what, path] of [["chromium", CHROMIUM], ["the rig", RIG], ["playwright-core", join(FRONTEND, "node_modules", "playwright-core")]]) {
  if (!existsSync(path)) {
    console.log(`skipped: ${what} not found at ${path}; no joined-program figures`);
    process.exit(0);
  }
}
const { launch_browser, on_lines, until } = await import(pathToFileURL(join(FRONTEND, "tests", "browser", "support.mjs")).href);

// ---- the simulated camera's frame log ----

/// Reads the records appended since `offset`; returns them and the new offset.
function read_frame_log(path, offset) {
  const size = existsSync(path) ? statSync(path).size : 0;
  const whole = size - ((size - offset) % 24);
  if (whole <= offset) return { records: [], offset };
  const buf = Buffer.alloc(whole - offset);
  const fd = openSync(path, "r");
  try {
    readSync(fd, buf, 0, buf.length, offset);
  } finally {
    closeSync(fd);
  }
  const records = [];
  for (let p = 0; p < buf.length; p += 24) {
    const index = buf.readBigUInt64LE(p + 8);
    records.push({ index: index === DROPPED ? null : Number(index), us: Number(buf.readBigUInt64LE(p + 16)) });
  }
  return { records, offset: whole };
}

// ---- the process ----

const CLK_TCK = 100; // USER_HZ on Linux

/// utime + stime in seconds of a /proc stat line.
function stat_cpu(text) {
  const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;
}

/// minflt + majflt of a /proc stat line.
function stat_faults(text) {
  const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
  return Number(f[7]) + Number(f[9]);
}

function process_cpu(pid) {
  return stat_cpu(readFileSync(`/proc/${pid}/stat`, "utf8"));
}

function process_faults(pid) {
  return stat_faults(readFileSync(`/proc/${pid}/stat`, "utf8"));
}

/// CPU seconds per thread id, and the ids of the simulated camera's producer threads.
function thread_cpu(pid) {
  const out = new Map();
  out.sim = new Set();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
      out.set(tid, stat_cpu(text));
      if (text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")) === "sim-camera") out.sim.add(tid);
    } catch {
      // The thread ended meanwhile.
    }
  }
  return out;
}

/// The thread of the process named `name` (its comm), or undefined.
function thread_named(pid, name) {
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim() === name) return tid;
    } catch {
      // the thread ended meanwhile
    }
  }
  return undefined;
}

/// Page faults of one thread (minor and major).
function thread_faults(pid, tid) {
  return stat_faults(readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8"));
}

/// Peak resident memory in kB (VmHWM).
function peak_rss_kb(pid) {
  const m = /^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

function rss_kb(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}

function descriptors(pid) {
  const fds = readdirSync(`/proc/${pid}/fd`);
  const kinds = {};
  for (const fd of fds) {
    let target = "?";
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const kind = target.startsWith("socket:") ? "socket" : target.startsWith("pipe:") ? "pipe" : target.startsWith("anon_inode:") ? target.slice(11) : "file";
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  return { count: fds.length, kinds };
}

// ---- FMF files (read independently of the program's writer) ----

function fmf_files(dir) {
  return readdirSync(dir).filter((f) => f.endsWith(".fmf")).sort().map((f) => join(dir, f));
}

// ---- the rig ----

async function start_rig({ fps, workdir, frame_log, log_level = "warn" }) {
  const proc = spawn(
    "/usr/bin/python3",
    [RIG, "--build", BUILD, "--size", SIZE, "--fps", String(fps), "--coding", "MONO8", "--workdir", workdir, "--json",
      "--own-node-name"],
    { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ORVALE_SIM_FRAME_LOG: frame_log, DISABLE_VERSION_CHECK: "1", ORVALE_LOG: log_level } },
  );
  const exited = new Promise((r) => proc.on("exit", (code) => r(code)));
  // The first line describes the rig; a later one says why it stopped.
  const lines = [];
  let on_first;
  const first = new Promise((r) => (on_first = r));
  on_lines(proc.stdout, (l) => {
    lines.push(l);
    if (lines.length === 1) on_first(l);
  });
  const info = await Promise.race([
    first.then((l) => JSON.parse(l)),
    exited.then((code) => {
      throw new Error(`the rig ended (status ${code}) before orvale served`);
    }),
  ]);
  if ("stopped" in info) throw new Error(`the rig stopped: ${info.stopped}`);
  const ready_at = Date.now();
  return {
    ...info,
    ready_at,
    alive: () => proc.exitCode === null,
    stopped_line: () => (lines.length > 1 ? lines.at(-1) : null),
    // Stops the rig, then removes its folder (logs, the coordinator's record of every datagram):
    // the figures have been taken from them by then.
    stop: async () => {
      if (proc.exitCode === null) {
        proc.stdin.end(); // stdin EOF stops the rig and its three processes
        const killer = setTimeout(() => proc.kill("SIGKILL"), 20000);
        await exited;
        clearTimeout(killer);
      }
      const dir = dirname(info.sim_state_file);
      if (basename(dir).startsWith("orvale-rig-")) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- the page ----

/// One live view: records, for every frame it draws, the frame number and the wall-clock time
/// of the drawing call.
async function open_live_view(browser, url) {
  const page = await browser.context.newPage();
  await page.addInitScript(() => {
    const t = { draws: [], last_draw: null };
    window.__bench = t;
    // The time taken is when the page's drawImage of the frame returns.
    const real_draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      const r = real_draw.apply(this, args);
      t.last_draw = performance.timeOrigin + performance.now();
      return r;
    };
    // The page acknowledges a frame right after drawing it; the acknowledgement carries "fno".
    const real_fetch = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (url === "callback" && t.last_draw !== null) {
        const body = String(init?.body ?? "");
        if (body.includes('"firehose_callback"')) {
          try {
            const args = JSON.parse(body).args;
            t.draws.push([args.fno, t.last_draw, args.ts]);
          } catch {
            // not ours to judge
          }
          t.last_draw = null;
        }
      }
      return real_fetch(url, init);
    };
  });
  await page.goto(`${url}#live-view`);
  await page.locator("#update-rate").fill("101"); // "maximum": acknowledge at once
  await until(async () => (await page.evaluate(() => window.__bench.draws.length)) > 0, "the first frame drawn", 60000);
  return page;
}

/// Posts a camera command as the page's recording switch does.
async function to_camera(page, arg) {
  const status = await page.evaluate(async (arg) => {
    const r = await fetch("callback", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "to_camera", args: arg }) });
    await r.arrayBuffer();
    return r.status;
  }, arg);
  if (status !== 200) throw new Error(`to_camera ${JSON.stringify(arg)} answered ${status}`);
}

async function draws_since(page, n) {
  return page.evaluate((n) => window.__bench.draws.slice(n), n);
}

// ---- a run: live view and recording on a started rig ----

/// Waits until the program has made its frame storage, which it does in the first seconds
/// after its start (warm storage for every frame its queues can hold): its resident memory has
/// not grown by more than 1 MB for a second. Gives up after `limit_ms`. Returns the seconds
/// from `since` (ms since the epoch) to the end of the growth.
async function storage_made(pid, since, limit_ms = 20000) {
  const end = Date.now() + limit_ms;
  let last = rss_kb(pid);
  let grew_at = Date.now();
  while (Date.now() < end && Date.now() - grew_at < 1000) {
    await sleep(100);
    const now = rss_kb(pid);
    if (now > last + 1024) {
      last = now;
      grew_at = Date.now();
    }
  }
  return (grew_at - since) / 1000;
}

/// Opens the live view on the rig's page, lets the background model gather from the first
/// frames once tracking is on and the program make its frame storage (a warm-up, as a user
/// who opens the page before recording gives it), and switches recording on as the page's
/// switch does; returns the page, once the recording file exists and `settle_ms` more have
/// passed, and the seconds the storage took after the program was ready.
async function start_recording(browser, rig, workdir, settle_ms) {
  const page = await open_live_view(browser, rig.url);
  const opened = Date.now();
  const storage_s = await storage_made(rig.pids.orvale, rig.ready_at);
  await sleep(Math.max(0, opened + 1500 - Date.now()));
  await to_camera(page, { SetIsRecording: true });
  await until(() => fmf_files(workdir).length > 0, "the recording file", 10000);
  await sleep(settle_ms);
  return { page, storage_s };
}

/// Where a measuring window starts: the page's draws so far, and the ends of the camera's frame
/// log and of the program's log.
async function window_start(page, rig, frame_log) {
  const draws = (await draws_since(page, 0)).length;
  const log = read_frame_log(frame_log, 0);
  const orvale_log = log_since(rig.logs.orvale, 0);
  return { draws, log, orvale_log };
}

/// Frames the camera made in a stretch of its frame log, and how many of them it dropped.
/// Frames made and frames the camera's ring dropped, and when in the window (seconds by the
/// camera's clock) the first was dropped: losses that start late and then go on steadily tell
/// of a machine that slowed down (on some virtual machines, memory not touched before is
/// several times slower to fill, which a recording to tmpfs meets after a few gigabytes).
function count_frames(records) {
  const first = records.find((r) => r.index === null);
  return {
    made: records.length,
    dropped: records.filter((r) => r.index === null).length,
    first_drop_s: first && records.length ? (first.us - records[0].us) / 1e6 : null,
  };
}

// ---- figures ----

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

/// Milliseconds since the epoch of an RFC 3339 UTC text with up to 9 fraction digits.
function rfc3339_ms(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?Z$/.exec(String(text));
  if (!m) return NaN;
  return Date.parse(`${m[1]}Z`) + Number(`0.${m[2] ?? "0"}`) * 1000;
}

/// Camera -> draw latencies in ms of the draws whose frame the camera log holds, and the two
/// parts split at the frame event's "ts" (the streaming thread's clock when it sent the event):
/// camera -> sent and sent -> drawn.
function latencies(draws, camera_us) {
  const total = [];
  const to_sent = [];
  const to_draw = [];
  for (const [fno, at, ts] of draws) {
    const us = camera_us.get(fno);
    if (us === undefined) continue;
    total.push(at - us / 1000);
    const sent = rfc3339_ms(ts);
    if (sent < us / 1000 - 0.01) throw new Error(`frame ${fno} was sent before the camera made it: the pairing is wrong`);
    if (Number.isFinite(sent)) {
      to_sent.push(sent - us / 1000);
      to_draw.push(at - sent);
    }
  }
  const sort = (a) => a.sort((x, y) => x - y);
  return { total: sort(total), to_sent: sort(to_sent), to_draw: sort(to_draw) };
}

function fixed(v, digits = 1) {
  return Number.isFinite(v) ? v.toFixed(digits) : "nan";
}

function check_room(dir, bytes, what) {
  const s = statfsSync(dir);
  const free = s.bavail * s.bsize;
  if (free < bytes) {
    throw new Error(`${what} needs about ${(bytes / 1e9).toFixed(1)} GB in ${dir}, which has ${(free / 1e9).toFixed(1)} GB free`);
  }
}

// ---- one measured run at one offered rate ----

/// One measured run. With `plain_after`, a plain write loop of the window's size to the record
/// folder is timed once the recording is closed, while the program still holds its memory: what
/// the storage could take at that moment, beside what the recording took.
async function bench_run(browser, fps, seconds, record_dir = "/dev/shm", plain_after = false) {
  const workdir = mkdtempSync(join(record_dir, "orvale-bench-"));
  const frame_log = join(workdir, "camera-frames.bin");
  let rig = null;
  try {
    // The recording of the window plus the settling second, with room to spare.
    check_room(workdir, 1.1 * fps * FRAME_BYTES * (seconds + 2), `recording ${seconds} s at ${fps} frames/s`);
    rig = await start_rig({ fps, workdir, frame_log });
    const pid = rig.pids.orvale;
    // A recording that ends before the window starts has not held either.
    const before_recording = log_since(rig.logs.orvale, 0).offset;
    const { page, storage_s } = await start_recording(browser, rig, workdir, 500);

    // The window: its ends are read together, the page (slow to answer on a busy machine)
    // before and after.
    const { draws: draws0, log, orvale_log } = await window_start(page, rig, frame_log);
    const cpu0 = process_cpu(pid);
    const faults0 = process_faults(pid);
    // The frame-stream thread takes each frame from the camera's ring.
    const stream_tid = thread_named(pid, "frame-stream");
    if (stream_tid === undefined) throw new Error("the program has no frame-stream thread");
    const stream_faults0 = thread_faults(pid, stream_tid);
    const threads0 = thread_cpu(pid);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    const window = read_frame_log(frame_log, log.offset);
    const cpu1 = process_cpu(pid);
    const faults1 = process_faults(pid);
    const stream_faults1 = thread_faults(pid, stream_tid);
    const peak_rss_mb = peak_rss_kb(pid) / 1024;
    const threads1 = thread_cpu(pid);
    const t1 = Date.now();
    const elapsed = (t1 - t0) / 1000;
    const drops = reported_drops(log_since(rig.logs.orvale, orvale_log.offset).text);
    const draws = (await draws_since(page, draws0)).filter(([, at]) => at <= t1);

    await to_camera(page, { SetIsRecording: false });
    await sleep(300);
    // Later frames still pair with the draws at the end of the window.
    const tail = read_frame_log(frame_log, window.offset);
    await page.close();
    if (!rig.alive()) throw new Error(`the rig stopped during the run: ${rig.stopped_line()}`);

    const { made, dropped: camera_dropped, first_drop_s } = count_frames(window.records);
    const camera_us = new Map();
    for (const r of [...window.records, ...tail.records]) if (r.index !== null) camera_us.set(r.index, r.us);
    const lat = latencies(draws, camera_us);
    const per_thread = [...threads1].map(([tid, c]) => c - (threads0.get(tid) ?? 0)).sort((a, b) => b - a);
    const sim_cpu = threads1.sim.size ? [...threads1.sim].reduce((n, tid) => n + threads1.get(tid) - (threads0.get(tid) ?? 0), 0) : NaN;
    const taken = Math.max(1, made - camera_dropped);
    // The frame thread closes the file (writing its frame count) when it reaches the stop,
    // which may wait behind queued frames.
    let files = [];
    await until(
      () => {
        files = fmf_files(workdir).map((f) => finished_fmf(pid, f));
        return files.length > 0 && files.every((f) => f !== null);
      },
      "the recording's file closed",
      10000,
    ).catch(() => (files = fmf_files(workdir).map(read_fmf)));
    // The camera's rate by its own timestamps: a camera that fell behind and catches up
    // makes frames in bursts.
    const w = window.records;
    const camera_seconds = w.length > 1 ? (w[w.length - 1].us - w[0].us) / 1e6 : elapsed;
    const plain_rate = plain_after ? plain_write_rate(record_dir, fps * (FRAME_BYTES + 8) * seconds) : NaN;
    return {
      plain_rate,
      storage_s,
      fps,
      offered: (made - 1) / camera_seconds,
      lost: camera_dropped + drops.camera,
      camera_dropped,
      first_drop_s,
      program_dropped: drops.camera,
      preview_dropped: drops.preview,
      sim_slow: drops.sim_slow,
      cpu_ms_per_frame: ((cpu1 - cpu0) * 1000) / taken,
      busiest_thread_ms_per_frame: ((per_thread[0] ?? 0) * 1000) / taken,
      sim_ms_per_frame: (sim_cpu * 1000) / taken,
      faults_per_frame: (faults1 - faults0) / taken,
      stream_faults_per_frame: (stream_faults1 - stream_faults0) / taken,
      peak_rss_mb,
      ended: reported_drops(log_since(rig.logs.orvale, before_recording).text).ended,
      sent_p99: percentile(lat.to_sent, 99),
      window_seconds: camera_seconds,
      threads_cpu_percent: per_thread.slice(0, 4).map((c) => (100 * c) / elapsed),
      draws_per_s: draws.filter(([, at]) => at >= t0).length / elapsed,
      lat_p50: percentile(lat.total, 50),
      lat_p99: percentile(lat.total, 99),
      lat_min: lat.total[0],
      lat_n: lat.total.length,
      sent_p50: percentile(lat.to_sent, 50),
      drawn_p50: percentile(lat.to_draw, 50),
      fmf: files,
    };
  } finally {
    await rig?.stop();
    rmSync(workdir, { recursive: true, force: true });
  }
}

async function bench() {
  const rates = opt("rates", "500,750,1000,1250,1500,2000").split(",").map(Number);
  const seconds = Number(opt("seconds", "3"));
  const label = opt("label", "");
  const suffix = `${WIDTH}x${HEIGHT}${label ? `_${label}` : ""}`;
  const browser = await launch_browser();
  let best = null;
  let last = null;
  try {
    for (const fps of rates) {
      let r;
      try {
        r = await bench_run(browser, fps, seconds);
      } catch (e) {
        console.log(`asked ${fps}/s: the run failed: ${e.message}`);
        break;
      }
      last = r;
      const fmf = r.fmf.map((f) => `${f.frames} frames (count ${f.declared}, ${f.increasing ? "timestamps increasing" : "TIMESTAMPS NOT INCREASING"})`).join(", ");
      console.log(
        `asked ${fps}/s: camera made ${fixed(r.offered, 0)}/s, lost ${r.lost} (camera ring ${r.camera_dropped}` +
          (r.first_drop_s === null ? "" : `, the first ${fixed(r.first_drop_s)} s into the window`) +
          `, program ${r.program_dropped}), ` +
          `previews skipped ${r.preview_dropped}, cpu ${fixed(r.cpu_ms_per_frame, 2)} ms/frame (simulated camera ${fixed(r.sim_ms_per_frame, 2)}, busiest thread ${fixed(r.busiest_thread_ms_per_frame, 2)}; ` +
          `top threads ${r.threads_cpu_percent.map((c) => `${fixed(c, 0)}%`).join(" ")}), page faults ${fixed(r.faults_per_frame)}/frame, page drew ${fixed(r.draws_per_s)}/s, ` +
          `camera->draw p50 ${fixed(r.lat_p50)} ms p99 ${fixed(r.lat_p99)} ms min ${fixed(r.lat_min)} ms (${r.lat_n} frames; ` +
          `p50 camera->sent ${fixed(r.sent_p50)} ms, sent->drawn ${fixed(r.drawn_p50)} ms), recorded ${fmf || "nothing"}` +
          (r.sim_slow ? `; the simulated camera could not keep the rate ${r.sim_slow} times` : ""),
      );
      // The rate that counts is the one the camera made (under load the simulated camera
      // may make fewer than asked).
      if (r.lost === 0) {
        if (!best || r.offered > best.offered) best = r;
      } else {
        // A rate that loses frames ends the climb: higher ones would lose more.
        break;
      }
    }
  } finally {
    await browser.close();
  }
  const shown = best ?? last;
  console.log(`bench: program_sustained_fps_${suffix} = ${fixed(best ? best.offered : 0, 0)} frames/s (target >= 500)`);
  if (!shown) return 1;
  console.log(`bench: program_frames_lost_${suffix} = ${shown.lost} frames (target 0; at ${fixed(shown.offered, 0)} frames/s)`);
  console.log(`bench: program_cpu_per_frame_${suffix} = ${fixed(shown.cpu_ms_per_frame, 2)} ms (whole process incl. simulated camera)`);
  console.log(`bench: program_sim_camera_cpu_per_frame_${suffix} = ${fixed(shown.sim_ms_per_frame, 2)} ms (the simulated camera's producer thread)`);
  console.log(`bench: program_busiest_thread_cpu_per_frame_${suffix} = ${fixed(shown.busiest_thread_ms_per_frame, 2)} ms`);
  console.log(`bench: program_page_faults_per_frame_${suffix} = ${fixed(shown.faults_per_frame)} faults (target <= 5)`);
  console.log(`bench: camera_to_page_draw_latency_p50_${suffix} = ${fixed(shown.lat_p50)} ms (target <= 20)`);
  console.log(`bench: camera_to_page_draw_latency_p99_${suffix} = ${fixed(shown.lat_p99)} ms`);
  console.log(`bench: page_draws_per_s_${suffix} = ${fixed(shown.draws_per_s)} draws/s`);
  return 0;
}

// ---- disk recording ----

/// MB/s of a plain sequential write loop of `bytes` in frame-sized writes to a new file in `dir`,
/// timed until the data is on the disk (fdatasync at the end); the file is removed.
function plain_write_rate(dir, bytes) {
  const path = join(mkdtempSync(join(dir, "orvale-plain-")), "plain.raw");
  const chunk = Buffer.alloc(FRAME_BYTES + 8, 7);
  const t0 = process.hrtime.bigint();
  const fd = openSync(path, "wx");
  try {
    for (let done = 0; done < bytes; done += chunk.length) writeSync(fd, chunk);
    fdatasyncSync(fd);
  } finally {
    closeSync(fd);
  }
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  rmSync(join(path, ".."), { recursive: true, force: true });
  return bytes / 1e6 / s;
}

function describe_run(r) {
  const fmf = r.fmf.map((f) => `${f.frames} frames (count ${f.declared})`).join(", ");
  return (
    `camera made ${fixed(r.offered, 0)}/s, lost ${r.lost} (camera ring ${r.camera_dropped}, program ${r.program_dropped}), ` +
    `previews skipped ${r.preview_dropped}, ` +
    `frame-stream thread faults ${fixed(r.stream_faults_per_frame, 2)}/frame, peak rss ${fixed(r.peak_rss_mb, 0)} MB, ` +
    `camera->sent p99 ${fixed(r.sent_p99)} ms, frame storage made ${fixed(r.storage_s)} s after start, recorded ${fmf || "nothing"}` +
    (r.ended.length ? `; recording ended: ${r.ended.join("; ")}` : "")
  );
}

async function disk() {
  const record_dir = opt("record-dir", "/tmp");
  const seconds = Number(opt("seconds", "60"));
  const fps = Number(opt("fps", "500"));
  const runs = Number(opt("runs", "5"));
  const joined_rates = opt("joined-rates", "1000,1500").split(",").map(Number);
  const joined_seconds = Number(opt("joined-seconds", "3"));
  const suffix = `${WIDTH}x${HEIGHT}`;
  const need = (fps * (FRAME_BYTES + 8)) / 1e6;
  const bytes = Math.round(need * 1e6 * seconds);
  // The recording is removed before the plain loop starts.
  check_room(record_dir, 1.1 * bytes, `recording ${seconds} s at ${fps} frames/s, then a plain write loop of the same size`);
  let faults_max = 0;
  const browser = await launch_browser();
  try {
    console.log(`-- disk recording: ${seconds} s at ${fps} frames/s to ${record_dir} (needs ${fixed(need, 0)} MB/s)`);
    const r = await bench_run(browser, fps, seconds, record_dir);
    console.log(`disk: ${describe_run(r)}`);
    // The plain loop runs after the recording: tens of gigabytes written just before it would
    // leave the disk still busy with them (a virtual disk flushes its host's cache later).
    const plain = plain_write_rate(record_dir, bytes);
    console.log(`a plain write loop of the same size there, right after: ${fixed(plain, 0)} MB/s`);
    faults_max = Math.max(faults_max, r.stream_faults_per_frame);
    // The window's frames are all in the file, whole and counted, the recording still on.
    const f = r.fmf[0];
    const made = Math.round(r.offered * r.window_seconds) + 1;
    const complete = r.fmf.length === 1 && f.frames === f.declared && f.frames >= made - r.lost;
    const rate = f ? (f.frames * (FRAME_BYTES + 8)) / 1e6 / r.window_seconds : 0;
    console.log(`bench: disk_recording_frames_lost_${suffix} = ${r.lost + (complete ? 0 : 1)} frames (target 0; ${complete ? "file complete" : "FILE NOT COMPLETE"})`);
    console.log(`bench: disk_recording_ended_early_${suffix} = ${r.ended.length ? 1 : 0} (target 0)`);
    console.log(`bench: disk_recording_write_rate_${suffix} = ${fixed(rate, 0)} MB/s`);
    console.log(`bench: disk_recording_plain_write_rate_${suffix} = ${fixed(plain, 0)} MB/s`);
    console.log(`bench: disk_recording_rate_ratio_${suffix} = ${fixed(Math.min(1, rate / Math.min(plain, need)), 3)} (recorded rate / min(plain loop, camera's need); target >= 0.9)`);
    console.log(`bench: disk_recording_camera_to_sent_p99_${suffix} = ${fixed(r.sent_p99)} ms (target <= 50)`);
    console.log(`bench: disk_recording_peak_rss_mb = ${fixed(r.peak_rss_mb, 0)} MB`);

    const shm_plain = plain_write_rate("/dev/shm", Math.min(bytes, 2e9));
    console.log(`-- joined program recording to tmpfs, ${runs} runs of ${joined_seconds} s (a plain write loop to /dev/shm: ${fixed(shm_plain, 0)} MB/s)`);
    for (const rate of joined_rates) {
      let clean = 0;
      for (let i = 0; i < runs; ++i) {
        let run;
        try {
          run = await bench_run(browser, rate, joined_seconds, "/dev/shm", true);
        } catch (e) {
          console.log(`asked ${rate}/s, run ${i + 1}: the run failed: ${e.message}`);
          continue;
        }
        faults_max = Math.max(faults_max, run.stream_faults_per_frame);
        // A run is clean when the camera lost nothing and the recording held, or ended only
        // where a plain write loop, timed right after in the same run, could not take the rate
        // either.
        const need_mb = (rate * (FRAME_BYTES + 8)) / 1e6;
        const storage_short = run.plain_rate < need_mb;
        if (run.lost === 0 && (run.ended.length === 0 || storage_short)) ++clean;
        console.log(
          `asked ${rate}/s, run ${i + 1}: ${describe_run(run)}; a plain write loop right after: ${fixed(run.plain_rate, 0)} MB/s ` +
            `(needs ${fixed(need_mb, 0)})`,
        );
      }
      console.log(
        `bench: joined_runs_without_loss_at_${rate}_${suffix} = ${clean} (of ${runs}; camera lost nothing and the recording held, or the storage could not take the rate)`,
      );
    }
  } finally {
    await browser.close();
  }
  console.log(`bench: frame_stream_faults_per_frame_max = ${fixed(faults_max, 2)} faults (target 0.0)`);
  return 0;
}

// ---- a recording switched on early ----

/// Seconds from the process's start (/proc/<pid>/stat, in clock ticks after boot) to `at_ms`.
function seconds_since_process_start(pid, at_ms) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8");
  const start_ticks = Number(f.slice(f.lastIndexOf(")") + 2).split(" ")[19]);
  const boot_s = Number(/^btime (\d+)/m.exec(readFileSync("/proc/stat", "utf8"))[1]);
  return at_ms / 1000 - (boot_s + start_ticks / CLK_TCK);
}

/// One run: the rig started, the live view opened at once, recording switched on 1 s after the
/// program served and held for `seconds`.
async function early_run(browser, fps, seconds, record_dir) {
  const workdir = mkdtempSync(join(record_dir, "orvale-early-"));
  const frame_log = join(workdir, "camera-frames.bin");
  let rig = null;
  try {
    rig = await start_rig({ fps, workdir, frame_log, log_level: "info" });
    const pid = rig.pids.orvale;
    const startup_s = seconds_since_process_start(pid, rig.ready_at);
    const page = await open_live_view(browser, rig.url);
    await sleep(Math.max(0, rig.ready_at + 1000 - Date.now()));
    const idle_rss_mb = rss_kb(pid) / 1024;
    const before = read_frame_log(frame_log, 0);
    const stream_tid = thread_named(pid, "frame-stream");
    const stream_faults0 = stream_tid === undefined ? NaN : thread_faults(pid, stream_tid);
    await to_camera(page, { SetIsRecording: true });
    await sleep(seconds * 1000);
    const during = read_frame_log(frame_log, before.offset);
    const stream_faults1 = stream_tid === undefined ? NaN : thread_faults(pid, stream_tid);
    const peak_rss_mb = peak_rss_kb(pid) / 1024;
    await to_camera(page, { SetIsRecording: false });
    await sleep(500);
    await page.close();
    if (!rig.alive()) throw new Error(`the rig stopped during the run: ${rig.stopped_line()}`);
    const log_text = log_since(rig.logs.orvale, 0).text;
    const drops = reported_drops(log_text);
    const storage_line = /frame storage: .*/.exec(log_text)?.[0] ?? "no frame storage line in the log";
    // The frames of the first second after serving (the camera's ring fills and drops while
    // the program starts, before it takes frames at all).
    const b = count_frames(before.records.filter((r) => r.us >= rig.ready_at * 1000));
    const d = count_frames(during.records);
    await rig.stop();
    const files = fmf_files(workdir).map(read_fmf);
    return {
      startup_s,
      idle_rss_mb,
      peak_rss_mb,
      before_dropped: b.dropped,
      during_made: d.made,
      during_dropped: d.dropped,
      program_dropped: drops.camera,
      startup_dropped: drops.startup,
      ended: drops.ended,
      stream_faults_per_frame: (stream_faults1 - stream_faults0) / Math.max(1, d.made - d.dropped),
      storage_line,
      fmf: files,
    };
  } finally {
    await rig?.stop();
    rmSync(workdir, { recursive: true, force: true });
  }
}

async function early() {
  const record_dir = opt("record-dir", "/tmp");
  const seconds = Number(opt("seconds", "10"));
  const fps = Number(opt("fps", "500"));
  const runs = Number(opt("runs", "3"));
  const suffix = `${WIDTH}x${HEIGHT}`;
  check_room(record_dir, 1.1 * fps * (FRAME_BYTES + 8) * (seconds + 1), `recording ${seconds} s at ${fps} frames/s`);
  const browser = await launch_browser();
  let worst = null;
  const startups = [];
  const idle = [];
  try {
    console.log(`-- recording switched on 1 s after the page is served: ${seconds} s at ${fps} frames/s to ${record_dir}, ${runs} runs`);
    for (let i = 0; i < runs; ++i) {
      let r;
      try {
        r = await early_run(browser, fps, seconds, record_dir);
      } catch (e) {
        console.log(`run ${i + 1}: the run failed: ${e.message}`);
        continue;
      }
      const fmf = r.fmf.map((f) => `${f.frames} frames (count ${f.declared})`).join(", ");
      console.log(
        `run ${i + 1}: camera ring dropped ${r.during_dropped} of ${r.during_made} during the recording and ${r.before_dropped} in the second before it, ` +
          `program dropped ${r.program_dropped} (and ${r.startup_dropped} while it started), frame-stream thread faults ${fixed(r.stream_faults_per_frame, 2)}/frame, ` +
          `started in ${fixed(r.startup_s, 2)} s, idle rss ${fixed(r.idle_rss_mb, 0)} MB, peak rss ${fixed(r.peak_rss_mb, 0)} MB, recorded ${fmf || "nothing"}` +
          (r.ended.length ? `; recording ended: ${r.ended.join("; ")}` : "") +
          `\n  ${r.storage_line}`,
      );
      startups.push(r.startup_s);
      idle.push(r.idle_rss_mb);
      if (!worst || r.during_dropped + r.program_dropped > worst.during_dropped + worst.program_dropped) worst = r;
    }
  } finally {
    await browser.close();
  }
  if (!worst) return 1;
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  console.log(
    `bench: early_recording_camera_ring_drops_${suffix} = ${worst.during_dropped + worst.program_dropped} frames ` +
      `(target 0; recording switched on 1 s after the page is served, worst of ${startups.length} runs; ${worst.before_dropped} dropped in the second before it)`,
  );
  console.log(`bench: early_recording_frame_stream_faults_per_frame_${suffix} = ${fixed(worst.stream_faults_per_frame, 2)} faults (target 0.0)`);
  console.log(`bench: startup_to_served_${suffix} = ${fixed(median(startups), 2)} s (the program's start to its page served, median)`);
  console.log(`bench: idle_rss_${suffix} = ${fixed(median(idle), 0)} MB (1 s after the page is served, median)`);
  return 0;
}

// ---- soak ----

async function soak() {
  const minutes = Number(opt("minutes", "10"));
  const fps = Number(opt("fps", "200"));
  const rotate = Number(opt("rotate-seconds", "60"));
  const record_dir = opt("record-dir", "/dev/shm");
  // One finished file is checked and removed while the next one grows. The room is checked
  // before the run's folder is made, so that a refusal leaves nothing behind.
  check_room(record_dir, 2.2 * fps * FRAME_BYTES * rotate, `recording ${rotate} s files at ${fps} frames/s`);
  // The folder is made once the browser runs: a browser that cannot start leaves nothing.
  const browser = await launch_browser();
  const workdir = mkdtempSync(join(record_dir, "orvale-soak-"));
  const frame_log = join(workdir, "camera-frames.bin");
  console.log(`soak: ${minutes} min at ${fps} frames/s, ${WIDTH}x${HEIGHT} MONO8, tracking on, recording rotated every ${rotate} s into ${workdir}, one live view`);
  let rig = null;
  try {
    rig = await start_rig({ fps, workdir, frame_log });
    const pid = rig.pids.orvale;
    const { page } = await start_recording(browser, rig, workdir, 2000);

    const start = await window_start(page, rig, frame_log);
    const rss0 = rss_kb(pid);
    const fd0 = descriptors(pid);
    const t0 = Date.now();
    const end = t0 + minutes * 60000;
    let log = start.log;
    const frames = { made: 0, dropped: 0 };
    /// Adds the frames the camera made since the last call.
    const tally = () => {
      log = read_frame_log(frame_log, log.offset);
      const more = count_frames(log.records);
      frames.made += more.made;
      frames.dropped += more.dropped;
    };
    let files_checked = 0;
    let frames_recorded = 0;
    const bad_files = [];
    console.log(`start: rss ${rss0} kB, descriptors ${fd0.count} ${JSON.stringify(fd0.kinds)}`);
    for (let next = t0 + rotate * 1000; next <= end; next += rotate * 1000) {
      await sleep(next - Date.now());
      if (!rig.alive()) throw new Error(`the rig stopped: ${rig.stopped_line()}`);
      // Rotation: stop and start again, as the page's switch does.
      await to_camera(page, { SetIsRecording: false });
      await to_camera(page, { SetIsRecording: true });
      tally();
      // Every file but the newest is stopped: read it back once the program has closed it (the
      // frames queued before the stop may still be going in), and make room.
      const files = fmf_files(workdir);
      for (const f of files.slice(0, -1)) {
        const info = await until(() => finished_fmf(pid, f), `the program to close ${f}`, 10000);
        files_checked += 1;
        frames_recorded += info.frames;
        if (info.frames !== info.declared || !info.increasing || info.frames === 0) bad_files.push({ f, ...info });
        rmSync(f);
      }
      console.log(
        `t=${((Date.now() - t0) / 1000).toFixed(0)}s rss ${rss_kb(pid)} kB, descriptors ${descriptors(pid).count}, ` +
          `camera made ${frames.made} dropped ${frames.dropped}, files checked ${files_checked}`,
      );
    }
    await sleep(Math.max(0, end - Date.now()));
    const rss1 = rss_kb(pid);
    const fd1 = descriptors(pid);
    tally();
    const drops = reported_drops(log_since(rig.logs.orvale, start.orvale_log.offset).text);
    // A recording that ended before its rotation (the writer fell behind, a write failed) is bad
    // even when its file reads back.
    const ended_early = drops.ended;
    const draws = (await draws_since(page, start.draws)).length;
    const elapsed = (Date.now() - t0) / 1000;
    const lost = frames.dropped + drops.camera;
    console.log(`end: rss ${rss1} kB, descriptors ${fd1.count} ${JSON.stringify(fd1.kinds)}`);
    if (bad_files.length) console.log(`recordings that did not read back: ${JSON.stringify(bad_files)}`);
    for (const why of ended_early) console.log(`a recording ended early: ${why}`);
    console.log(`soak: rss_start = ${rss0} kB`);
    console.log(`soak: rss_end = ${rss1} kB`);
    console.log(`soak: rss_growth = ${fixed((100 * (rss1 - rss0)) / rss0, 2)} % (target < 1)`);
    console.log(`soak: descriptors_start = ${fd0.count}`);
    console.log(`soak: descriptors_end = ${fd1.count}`);
    console.log(`soak: camera_frames_per_s = ${fixed(frames.made / elapsed)} frames/s`);
    console.log(`soak: frames_lost = ${lost} frames (target 0; camera ring ${frames.dropped}, program ${drops.camera})`);
    console.log(
      `soak: recordings_checked = ${files_checked} files, ${frames_recorded} frames, ${bad_files.length + ended_early.length} bad (${ended_early.length} ended early)`,
    );
    console.log(`soak: page_draws_per_s = ${fixed(draws / elapsed)} draws/s`);
    if (drops.sim_slow) console.log(`the simulated camera could not keep ${fps} frames/s ${drops.sim_slow} times`);
    return lost === 0 && bad_files.length === 0 && ended_early.length === 0 ? 0 : 1;
  } finally {
    await browser.close();
    await rig?.stop();
    rmSync(workdir, { recursive: true, force: true });
  }
}

try {
  process.exitCode =
    mode === "bench" ? await bench() : mode === "disk" ? await disk() : mode === "early" ? await early() : await soak();
} catch (e) {
  console.error(`${mode}: ${e instanceof Error ? e.message : String(e)}`);
  process.exitCode = 1;
}
