// Memory and drawing rate of the live view under a continuous stream: the live view in
// Debian's chromium at the maximum update rate, against frontdesk_harness streaming
// synthetic frames. Prints `bench:` lines: the renderer's private memory (Private_Clean +
// Private_Dirty of /proc/<pid>/smaps_rollup) after one and after all minutes, its growth
// over the last minute, its peak, and the frames drawn per second.
//
//   FRONTDESK_HARNESS=<build>/testing/frontdesk-harness/frontdesk_harness \
//     node tests/bench/bench_live_view.mjs [--seconds 120] [--width 1280] [--height 1024] [--fps 100]
import { readFileSync, readdirSync } from "node:fs";
import { Harness, launch_browser, until } from "../browser/support.mjs";

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : Number(process.argv[i + 1]);
}
const seconds = arg("--seconds", 120);
const width = arg("--width", 1280);
const height = arg("--height", 1024);
const fps = arg("--fps", 100);
const SAMPLE_MS = 5000;

/// Pids of chromium renderer processes started below this process.
function renderers() {
  const parent = new Map();
  const renderer = new Set();
  for (const d of readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, "utf8");
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      // Chromium's child processes rewrite their command line as one text.
      const cmdline = readFileSync(`/proc/${d}/cmdline`, "utf8");
      if (/(^|[\s\0])--type=renderer([\s\0]|$)/.test(cmdline) && !cmdline.includes("--top-chrome-webui")) renderer.add(Number(d));
    } catch {
      // The process ended meanwhile.
    }
  }
  const below_us = (pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = parent.get(p) ?? 0, ++n) if (p === process.pid) return true;
    return false;
  };
  return [...renderer].filter(below_us);
}

/// Private memory of a process in MB.
function private_mb(pid) {
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  let kb = 0;
  for (const m of rollup.matchAll(/^Private_(?:Clean|Dirty):\s+(\d+) kB/gm)) kb += Number(m[1]);
  return kb / 1024;
}

const harness = await Harness.start({ args: ["--width", String(width), "--height", String(height)] });
const browser = await launch_browser();
try {
  await harness.set_state({ camera_name: "bench" });
  const before = new Set(renderers());
  const page = await browser.context.newPage();
  // Splits each frame's round trip into the page's part (frame event to acknowledgement)
  // and the rest (acknowledgement to the next frame event: server and network).
  await page.addInitScript(() => {
    const t = { frame_at: null, ack_at: null, page_ms: 0, rest_ms: 0, n: 0 };
    window.__bench = t;
    const Real = window.EventSource;
    window.EventSource = class extends Real {
      constructor(...args) {
        super(...args);
        this.addEventListener("message", (e) => {
          if (!String(e.data).startsWith('{"firehose_frame_data_url"') && !String(e.data).includes("firehose_frame_data_url")) return;
          t.frame_at = performance.now();
          if (t.ack_at !== null) t.rest_ms += t.frame_at - t.ack_at;
        });
      }
    };
    const real_fetch = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (url === "callback" && String(init?.body).includes("firehose_callback") && t.frame_at !== null) {
        t.ack_at = performance.now();
        t.page_ms += t.ack_at - t.frame_at;
        t.n += 1;
      }
      return real_fetch(url, init);
    };
  });
  await page.goto(`${harness.url}#live-view`);
  await until(async () => (await page.locator("#camname-text").innerText()) === "bench", "the first state");
  await page.locator("#update-rate").fill("101");
  const conns = harness.connections.filter((c) => c.event === "Connected");
  const ck = conns[conns.length - 1].key;
  await harness.command("stream", {
    fps,
    points: [[100, 100], [640, 512]],
    valid: { Circle: { center_x: Math.round(width / 2), center_y: Math.round(height / 2), radius: Math.round(Math.min(width, height) / 3) } },
  });
  await until(async () => (await page.locator("#firehose-text").innerText()) !== "", "the first frame", 60000);

  // The live view's renderer is the one that holds the most memory once frames flow
  // (chromium may keep a spare renderer, and the page may take over one started before).
  await new Promise((r) => setTimeout(r, 2000));
  const all = renderers();
  if (all.length === 0) throw new Error("no renderer process found for the live view");
  const pid = all.reduce((a, b) => (private_mb(b) > private_mb(a) ? b : a));
  console.log(`renderers (private MB): ${all.map((p) => `${p}${before.has(p) ? " (before)" : ""}: ${private_mb(p).toFixed(1)}`).join(", ")}; measuring ${pid}`);

  const drawn = () => harness.callbacks.filter((c) => c.name === "firehose_callback" && c.args.ck === ck).length;
  const t0 = Date.now();
  const d0 = drawn();
  const samples = [];
  for (let t = SAMPLE_MS; t <= seconds * 1000; t += SAMPLE_MS) {
    await new Promise((r) => setTimeout(r, t0 + t - Date.now()));
    samples.push({ t: t / 1000, mb: private_mb(pid), drawn: drawn() - d0 });
    console.log(`t=${t / 1000}s renderer ${pid} private ${samples.at(-1).mb.toFixed(1)} MB, ${samples.at(-1).drawn} frames drawn`);
  }
  await harness.command("stream");

  const at = (s) => samples.reduce((best, x) => (Math.abs(x.t - s) < Math.abs(best.t - s) ? x : best));
  const last = samples.at(-1);
  const minute_before = at(Math.max(SAMPLE_MS / 1000, last.t - 60));
  const tail = samples.filter((x) => x.t >= minute_before.t);
  console.log(`bench: live_view_renderer_private_${at(60).t}s = ${at(60).mb.toFixed(1)} MB`);
  console.log(`bench: live_view_renderer_private_${last.t}s = ${last.mb.toFixed(1)} MB`);
  console.log(`bench: live_view_renderer_private_growth_last_minute = ${(last.mb - minute_before.mb).toFixed(1)} MB`);
  console.log(
    `bench: live_view_renderer_private_spread_last_minute = ${(Math.max(...tail.map((x) => x.mb)) - Math.min(...tail.map((x) => x.mb))).toFixed(1)} MB`,
  );
  console.log(`bench: live_view_renderer_private_peak = ${Math.max(...samples.map((x) => x.mb)).toFixed(1)} MB`);
  console.log(`bench: live_view_draws_per_second = ${(last.drawn / last.t).toFixed(1)} draws/s`);
  const split = await page.evaluate(() => window.__bench);
  console.log(`bench: live_view_page_time_per_frame = ${(split.page_ms / split.n).toFixed(1)} ms`);
  console.log(`bench: live_view_server_time_per_frame = ${(split.rest_ms / Math.max(1, split.n - 1)).toFixed(1)} ms`);
  console.log(`frames of ${width}x${height} pixels offered at ${fps} per second`);
} finally {
  await browser.close();
  await harness.stop();
}
