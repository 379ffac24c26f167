// The tests' and the benchmark's readers of what another process is still writing: a log or
// CSV file, a child's output, an FMF recording. Each takes whole records only and leaves a
// record not yet ended for its next read. Every case lays the writer's pieces down itself, so
// that no case depends on timing; none needs a build or a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { EventEmitter } from "node:events";
import { appendFileSync, closeSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PassThrough } from "node:stream";
import { follow_child, on_lines } from "../../../../frontend/tests/browser/support.mjs";
import { finished_fmf, log_since } from "../../../bench/program_log.mjs";
import { whole_lines } from "./rig.mjs";

function scratch(t) {
  const dir = mkdtempSync(join(tmpdir(), "orvale-readers-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Lets the streams hand on what was written to them.
const settle = () => new Promise((r) => setImmediate(r));

test("a file still being written: each read takes the whole lines, the cut one at the next read", async (t) => {
  const cases = [
    {
      name: "the CSV file's rows (whole_lines)",
      lines: ["# CSV file saved by orvale", "1700000000.100,17,100.5,200.5", "1700000000.100,17,300.0,40.5", "1700000000.150,18,101.5,201.5", "1700000000.200,19,102.5,202.5"],
      // Cut in the middle of a coordinate.
      cut: 24,
      reader: (path) => {
        let seen = 0;
        return () => {
          const lines = whole_lines(path);
          const fresh = lines.slice(seen);
          seen = lines.length;
          return fresh.map((l) => `${l}\n`).join("");
        };
      },
    },
    {
      name: "the program's log in the benchmark (log_since)",
      lines: ["I orvale: serving", "W orvale: dropped 2 camera frames", "I orvale: recording to \"/m/a.fmf\"", "I orvale: dropped 41 camera frames at start-up", "E orvale: recording to \"/m/a.fmf\" stopped: fmf::FMFError: no space — disk full"],
      // Cut before " at start-up": the part read alone tells of frames lost.
      cut: "I orvale: dropped 41 camera frames".length,
      reader: (path) => {
        let offset = 0;
        return () => {
          const read = log_since(path, offset);
          offset = read.offset;
          return read.text;
        };
      },
    },
  ];
  for (const c of cases) {
    const path = join(scratch(t), "file");
    const text = (lines) => lines.map((l) => `${l}\n`).join("");
    writeFileSync(path, text(c.lines.slice(0, 3)) + c.lines[3].slice(0, c.cut));
    const read = c.reader(path);
    assert.equal(read(), text(c.lines.slice(0, 3)), `${c.name}: the first read`);
    appendFileSync(path, `${c.lines[3].slice(c.cut)}\n${c.lines[4]}\n`);
    assert.equal(read(), text(c.lines.slice(3)), `${c.name}: the read after the rest was written`);
    assert.equal(read(), "", `${c.name}: a read with nothing new`);
  }
});

test("a child's output split anywhere: whole lines in order, the line cut by its end left out", async () => {
  const out = new PassThrough();
  const lines = [];
  on_lines(out, (l) => lines.push(l));
  // "µ" is two bytes in UTF-8; a chunk ends between them.
  const bytes = Buffer.from('{"listening":"http://127.0.0.1:5/"}\n{"callback":{"name":"µ"}}\n{"fno":3}\n{"fno":', "utf8");
  const mu = bytes.indexOf(0xc2) + 1;
  const steps = [
    [bytes.subarray(0, 20), []],
    [bytes.subarray(20, mu), ['{"listening":"http://127.0.0.1:5/"}']],
    [bytes.subarray(mu), ['{"listening":"http://127.0.0.1:5/"}', '{"callback":{"name":"µ"}}', '{"fno":3}']],
  ];
  for (const [chunk, want] of steps) {
    out.write(chunk);
    await settle();
    assert.deepEqual(lines, want);
  }
  // The writer ends in the middle of its last line.
  out.end();
  await settle();
  assert.deepEqual(lines, ['{"listening":"http://127.0.0.1:5/"}', '{"callback":{"name":"µ"}}', '{"fno":3}']);
});

test("a child's standard error: whole characters, and all of it once the child has ended", async () => {
  const proc = new EventEmitter();
  proc.stderr = new PassThrough();
  const child = follow_child(proc);
  let ended = null;
  child.ended.then((e) => (ended = e));
  const report = Buffer.from("==1==ERROR: leak of 16 bytes in µ_alloc\nSUMMARY: 16 bytes leaked\n", "utf8");
  const mu = report.indexOf(0xc2) + 1;
  proc.stderr.write(report.subarray(0, mu));
  await settle();
  // The process has ended; the rest of its report is still in the pipe.
  proc.emit("exit", 1, null);
  await settle();
  assert.equal(ended, null, "ended before the rest of the output was read");
  proc.stderr.end(report.subarray(mu));
  await settle();
  proc.emit("close", 1, null);
  await settle();
  assert.deepEqual(ended, { code: 1, signal: null });
  assert.equal(child.text, report.toString("utf8"));
});

test("an FMF file the program holds open is not finished, even when its count matches its whole chunks", async (t) => {
  const path = join(scratch(t), "movie.fmf");
  const [width, height] = [4, 2];
  const chunk = width * height + 8;
  const format = "MONO8";
  const count_at = 8 + format.length + 20;
  const header = Buffer.alloc(8 + format.length + 28);
  header.writeUInt32LE(3, 0);
  header.writeUInt32LE(format.length, 4);
  header.write(format, 8, "latin1");
  header.writeUInt32LE(8, 8 + format.length);
  header.writeUInt32LE(height, 8 + format.length + 4);
  header.writeUInt32LE(width, 8 + format.length + 8);
  header.writeBigUInt64LE(BigInt(chunk), 8 + format.length + 12);
  const frame = (n) => {
    const b = Buffer.alloc(chunk, n);
    b.writeDoubleLE(1700000000 + n, 0);
    return b;
  };
  const count = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(n));
    return b;
  };
  // This process writes as the program does: the header, two frames, the count of two that the
  // writer stores while recording, and the first half of the third frame.
  const fd = openSync(path, "w");
  try {
    writeSync(fd, header);
    writeSync(fd, frame(1));
    writeSync(fd, frame(2));
    writeSync(fd, count(2), 0, 8, count_at);
    writeSync(fd, frame(3), 0, chunk / 2, header.length + 2 * chunk);
    assert.equal(finished_fmf(process.pid, path), null);
    // The rest of the third frame, the final count, the close.
    writeSync(fd, frame(3), chunk / 2, chunk / 2, header.length + 2 * chunk + chunk / 2);
    writeSync(fd, count(3), 0, 8, count_at);
    assert.equal(finished_fmf(process.pid, path), null);
  } finally {
    closeSync(fd);
  }
  assert.deepEqual(finished_fmf(process.pid, path), {
    version: 3,
    format,
    bits: 8,
    width,
    height,
    declared: 3,
    frames: 3,
    increasing: true,
    bytes: header.length + 3 * chunk,
  });
});
