// What the program leaves on disk while it runs, read for the program benchmark: its log (what
// it says about frames it let go) and its FMF recordings.
import { closeSync, openSync, readFileSync, readSync, readdirSync, readlinkSync, realpathSync, statSync } from "node:fs";

/// Frames the program reports dropped in its log text: camera frames the frame-processing
/// thread could not take (lost), camera frames let go while the program started (before any
/// part of it used frames; not lost), and live-view previews (not lost: tracked and recorded).
/// Also the reasons recordings ended early and how often the simulated camera fell behind.
/// The text holds whole lines (see `log_since`): a cut line could read as another message.
export function reported_drops(log_text) {
  const sum = (re) => [...log_text.matchAll(re)].reduce((n, m) => n + Number(m[1]), 0);
  return {
    camera: sum(/dropped (\d+) camera frames(?! at start-up)/g),
    startup: sum(/dropped (\d+) camera frames at start-up/g),
    preview: sum(/dropped (\d+) preview frames/g),
    ended: [...log_text.matchAll(/recording to .* stopped: (.*)/g)].map((m) => m[1]),
    sim_slow: [...log_text.matchAll(/orvale-sim: .*cannot keep/g)].length,
  };
}

/// The log's text from byte `offset` through its last line feed, and the offset after it. The
/// program may be in the middle of a line: that line is left for the next read, which starts
/// where this one ends.
export function log_since(path, offset) {
  const bytes = readFileSync(path);
  const end = bytes.lastIndexOf(0x0a) + 1;
  if (end <= offset) return { text: "", offset };
  return { text: bytes.subarray(offset, end).toString("utf8"), offset: end };
}

/// Header, frame count and timestamps of an FMF version 3 file (read independently of the
/// program's writer). The frames are the whole chunks in the file.
export function read_fmf(path) {
  const fd = openSync(path, "r");
  try {
    const head = Buffer.alloc(4096);
    readSync(fd, head, 0, head.length, 0);
    const version = head.readUInt32LE(0);
    const len = head.readUInt32LE(4);
    const format = head.subarray(8, 8 + len).toString("latin1");
    let p = 8 + len;
    const bits = head.readUInt32LE(p);
    const height = head.readUInt32LE(p + 4);
    const width = head.readUInt32LE(p + 8);
    const chunk = Number(head.readBigUInt64LE(p + 12));
    const declared = Number(head.readBigUInt64LE(p + 20));
    const start = p + 28;
    const size = statSync(path).size;
    const frames = Math.floor((size - start) / chunk);
    const ts = Buffer.alloc(8);
    let increasing = true;
    let last = -Infinity;
    // Every timestamp is read: 8 bytes at the start of each chunk.
    for (let i = 0; i < frames; ++i) {
      readSync(fd, ts, 0, 8, start + i * chunk);
      const t = ts.readDoubleLE(0);
      if (!(t > last)) increasing = false;
      last = t;
    }
    return { version, format, bits, width, height, declared, frames, increasing, bytes: size };
  } finally {
    closeSync(fd);
  }
}

/// Whether process `pid` holds the file `path` open (a process that has ended holds nothing).
export function holds_open(pid, path) {
  const target = realpathSync(path);
  let fds;
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`) === target;
    } catch {
      return false; // closed meanwhile
    }
  });
}

/// The FMF file `path` read back (as `read_fmf`) once process `pid` has closed it, storing its
/// final frame count as it does; null while it holds the file open. While the file is open, the
/// frames queued before a stop may still be going in, and the count in the header, which the
/// writer also stores every few milliseconds, can match the whole chunks in the file for a
/// moment: only the close tells a finished file.
export function finished_fmf(pid, path) {
  return holds_open(pid, path) ? null : read_fmf(path);
}
