// Support for the whole-program browser tests: the rig (ROS master, test coordinator and
// orvale on the simulated camera) started as a child process, what the tests read about the
// running program from /proc, the simulated camera's state file and spot paths, and a
// recorder of the frame events that a page receives.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync } from "node:fs";
import { afterEach } from "node:test";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { follow_child, on_lines } from "../../../../frontend/tests/browser/support.mjs";
import { holds_open } from "../../../bench/program_log.mjs";

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const BUILD = process.env.ORVALE_BUILD_DIR ?? join(REPO, "build");
const RIG = join(REPO, "testing/orvale-rig/rig.py");

/// One running rig. `info` is the JSON line the rig prints once orvale serves its page.
export class Rig {
  /// Starts the rig and resolves once orvale serves its page (or rejects when the rig ends
  /// before that, with its standard error).
  /// With `no_dac_override` the rig and its processes run without the capability to
  /// override file permissions, so that a directory made read-only is read-only to orvale
  /// also when the tests run as root.
  static async start({ size = "640x480", fps = 30, ros = true, args = [], env = {}, workdir, no_dac_override = false } = {}) {
    if (!existsSync(RIG)) throw new Error(`${RIG} is missing`);
    // A ROS node name of orvale's own: no master of another test knows it.
    const argv = [RIG, "--build", BUILD, "--size", size, "--fps", String(fps), "--json", "--own-node-name"];
    if (!ros) argv.push("--no-ros");
    if (workdir) argv.push("--workdir", workdir);
    if (args.length > 0) argv.push("--", ...args);
    const rig = new Rig();
    // stdin stays open: the rig stops everything when it reaches end of file, so a test
    // process that dies takes the rig down with it.
    // Only root has the capability (and may drop it); other users obey permissions anyway.
    const command = no_dac_override && process.getuid() === 0
      ? ["/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "/usr/bin/python3"]
      : ["/usr/bin/python3"];
    rig.proc = spawn(command[0], [...command.slice(1), ...argv], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, ORVALE_LOG: "info", DISABLE_VERSION_CHECK: "1", ...env },
    });
    rig.child = follow_child(rig.proc);
    rig.exited = rig.child.ended;
    rig.lines = [];
    const first = new Promise((r) => (rig.on_first = r));
    on_lines(rig.proc.stdout, (line) => {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        return;
      }
      rig.lines.push(msg);
      if (rig.lines.length === 1) rig.on_first(msg);
    });
    const info = await Promise.race([
      first,
      rig.exited.then(({ code }) => {
        throw new Error(`the rig ended (status ${code}) before orvale served its page:\n${rig.stderr}`);
      }),
    ]);
    if ("stopped" in info) {
      // The rig ends right after this line; its standard error (why it stopped) is whole then.
      await rig.exited;
      throw new Error(`the rig stopped at once: ${info.stopped}\n${rig.stderr}`);
    }
    rig.info = info;
    return rig;
  }

  /// The rig's standard error so far.
  get stderr() {
    return this.child.text;
  }

  get url() {
    return this.info.url;
  }
  get port() {
    return this.info.port;
  }
  get workdir() {
    return this.info.workdir;
  }
  get sim_state_file() {
    return this.info.sim_state_file;
  }
  get orvale_pid() {
    return this.info.pids.orvale;
  }

  /// The log of "orvale", "coordinator" or "master" so far.
  log(name) {
    const path = this.info.logs?.[name];
    return path && existsSync(path) ? readFileSync(path, "utf8") : "";
  }

  /// True while orvale runs (the rig stops when it ends).
  orvale_alive() {
    return this.proc.exitCode === null && existsSync(`/proc/${this.orvale_pid}`);
  }

  /// The rig's own folder: logs, the coordinator's record, the simulator's state.
  get dir() {
    return dirname(this.info.sim_state_file);
  }

  /// Stops the rig by closing its standard input; it stops the three processes itself. Then
  /// removes the rig's folder, or with `keep` leaves it and names it on standard error.
  async stop({ keep = false } = {}) {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end();
      const killer = setTimeout(() => this.proc.kill("SIGKILL"), 15000);
      await this.exited;
      clearTimeout(killer);
    }
    if (keep) {
      console.error(`rig: logs kept in ${this.dir}`);
    } else if (basename(this.dir).startsWith("orvale-rig-")) {
      rmSync(this.dir, { recursive: true, force: true });
    }
  }
}

/// Watches the tests of the calling file (call it once, at the top level): `failed` turns true
/// once one of them has failed, so that the file's rig keeps its logs only then.
export function watch_failures() {
  const seen = { failed: false };
  afterEach((t) => {
    if (t.passed !== true) seen.failed = true;
  });
  return seen;
}

/// The lines of the file `path` that its writer has ended, without their line feeds; a last line
/// still being written is left for a later read.
export function whole_lines(path) {
  const text = readFileSync(path, "utf8");
  return text.slice(0, text.lastIndexOf("\n") + 1).split("\n").slice(0, -1);
}

/// The simulated camera's state as the running program last set it (the whole file is
/// replaced at every change, so a read never sees half of it).
export function sim_camera(rig, guid = 1) {
  if (!existsSync(rig.sim_state_file)) return null;
  const state = JSON.parse(readFileSync(rig.sim_state_file, "utf8"));
  return state.cameras.find((c) => c.guid === guid) ?? null;
}

/// The descriptors that process `pid` holds open.
export function open_descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

export { holds_open };

const TCP_STATES = {
  "01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
  "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING",
};

/// The TCP connections on local port `port` whose sockets process `pid` holds, listening
/// sockets left out, as their state names.
export function open_connections(pid, port) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  const states = [];
  for (const table of ["tcp", "tcp6"]) {
    const path = `/proc/${pid}/net/${table}`;
    if (!existsSync(path)) continue;
    for (const line of readFileSync(path, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const local_port = parseInt(f[1].split(":")[1], 16);
      const state = TCP_STATES[f[3]] ?? f[3];
      if (local_port === port && state !== "LISTEN" && inodes.has(f[9])) states.push(state);
    }
  }
  return states;
}

// The simulated camera's spots (testing/sim-dc1394/src/state.cpp): the centre of each moves
// on a fixed path of the frame number, in fractions of the image; drawn in this order.
const SPOTS = [
  { cx: 0.2, cy: 0.3, ax: 0.11, ay: 0.13, wx: 0.029, wy: 0.0302, phase: 0.0, value: 250 },
  { cx: 0.5, cy: 0.3, ax: 0.11, ay: 0.13, wx: -0.034, wy: -0.0354, phase: 1.3, value: 240 },
  { cx: 0.8, cy: 0.3, ax: 0.11, ay: 0.13, wx: 0.025, wy: 0.0261, phase: 2.1, value: 255 },
  { cx: 0.33, cy: 0.7, ax: 0.12, ay: 0.13, wx: -0.022, wy: -0.0229, phase: 0.7, value: 5 },
  { cx: 0.67, cy: 0.7, ax: 0.12, ay: 0.13, wx: 0.031, wy: 0.0323, phase: 2.9, value: 15 },
];
// Their radius in pixels, whatever the image size.
const SPOT_RADIUS = 4;

/// The spots of the simulated camera's frame `n` (its own count of frames made) in an image
/// of `width` by `height`: centre, radius and grey value of each, in drawing order.
export function sim_spots(n, width, height) {
  const radius = SPOT_RADIUS;
  return SPOTS.map((s) => ({
    x: (s.cx + s.ax * Math.sin(s.wx * n + s.phase)) * width,
    y: (s.cy + s.ay * Math.cos(s.wy * n + s.phase)) * height,
    radius,
    value: s.value,
  }));
}

/// The simulated camera counts the frames it makes, the program the frames it receives;
/// the two differ by the frames made before capture and those dropped on the way. Finds the
/// camera frame, at or after `from` and before `to`, for which `fits` holds; null if none.
export function find_sim_frame(fits, from, to) {
  for (let n = from; n < to; ++n) if (fits(n)) return n;
  return null;
}

/// Script for `page.addInitScript`: keeps, in `window.__orvale`, the frame events (frame
/// number, points, valid region, arrival time) and the last state event that the page's
/// own event source receives. The page itself is not changed.
export function record_events_script() {
  const Original = window.EventSource;
  const rec = { frames: [], state: null, states: 0 };
  window.__orvale = rec;
  window.EventSource = class extends Original {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        let d;
        try {
          d = JSON.parse(e.data);
        } catch {
          return;
        }
        if (d && typeof d === "object" && "firehose_frame_data_url" in d) {
          rec.frames.push({ fno: d.fno, points: d.found_points, valid: d.valid_display, at: Date.now() });
          if (rec.frames.length > 4000) rec.frames.splice(0, 1000);
        } else if (d && typeof d === "object" && d.frontdesk) {
          rec.state = d.frontdesk;
          rec.states += 1;
        }
      });
    }
  };
}

/// True when the 8-bit grey image `pixels` (rows of `width`, no padding) is the simulated
/// camera's frame `n`: around every spot each pixel holds the value of the last spot drawn
/// over it, or the noise (grey 56 to 71) where none is. A few pixels on the spots' edges may
/// differ in the last bit of the sine and cosine.
export function image_is_sim_frame(pixels, width, height, n) {
  const spots = sim_spots(n, width, height);
  const expected = (x, y) => {
    let v = null;
    for (const s of spots) if ((x - s.x) ** 2 + (y - s.y) ** 2 <= s.radius ** 2) v = s.value;
    return v;
  };
  const matches = (x, y) => {
    const v = expected(x, y);
    const p = pixels[y * width + x];
    return v === null ? p >= 56 && p <= 71 : p === v;
  };
  // The pixels under the spots' centres first: that rules out all but a few frames quickly.
  const centres = spots.map((s) => [Math.round(s.x), Math.round(s.y)]).filter(([x, y]) => x >= 0 && y >= 0 && x < width && y < height);
  if (!centres.every(([x, y]) => expected(x, y) !== null && matches(x, y))) return false;
  let wrong = 0;
  for (const s of spots) {
    const r = Math.ceil(s.radius) + 2;
    for (let y = Math.max(0, Math.floor(s.y) - r); y <= Math.min(height - 1, Math.floor(s.y) + r); ++y) {
      for (let x = Math.max(0, Math.floor(s.x) - r); x <= Math.min(width - 1, Math.floor(s.x) + r); ++x) {
        if (!matches(x, y)) ++wrong;
      }
    }
  }
  return wrong <= 4;
}
