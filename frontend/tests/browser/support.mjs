// Test support for the browser tests: the frontdesk_harness process driven over its
// standard input, and Debian's chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { createServer, request } from "node:http";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const HARNESS = process.env.FRONTDESK_HARNESS;
export const ARTIFACTS = process.env.FRONTEND_ARTIFACTS ?? join(tmpdir(), "frontend-artifacts");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const JWT_SECRET = "browser-test-secret";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/// Polls `probe` until it returns something truthy or `ms` pass. The default leaves room for a
/// machine busy with other tests: beside one busy loop per CPU a click's callback has taken over
/// 10 s to reach the harness. Nothing waits for a probe that is meant to fail.
export async function until(probe, what = "condition", ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

/// Hands each whole line that `stream` (a child process's output) delivers to `on_line`, without
/// its line feed, in order. A chunk may end anywhere, even inside a character: the rest waits for
/// the next chunk. A last line without its line feed was cut off when the writer ended and is left
/// out.
export function on_lines(stream, on_line) {
  let rest = "";
  stream.setEncoding("utf8");
  stream.on("data", (text) => {
    const lines = (rest + text).split("\n");
    rest = lines.pop();
    for (const line of lines) on_line(line);
  });
}

/// Follows the child process `proc`: `text` gathers its standard error, and `ended` resolves
/// with { code, signal } once it has ended and its output has been read to the end ("exit" may
/// come before the last of it, such as a sanitizer's report).
export function follow_child(proc) {
  const child = { text: "" };
  proc.stderr.setEncoding("utf8");
  proc.stderr.on("data", (text) => (child.text += text));
  child.ended = new Promise((r) => proc.on("close", (code, signal) => r({ code, signal })));
  return child;
}

/// One frontdesk_harness process. Commands are answered in order, one line each; the
/// callback and connection notices that come in between are recorded.
export class Harness {
  static async start({ port = 0, args = [] } = {}) {
    if (!HARNESS) throw new Error("FRONTDESK_HARNESS is not set");
    const h = new Harness();
    h.proc = spawn(HARNESS, ["--addr", `127.0.0.1:${port}`, "--jwt-secret", JWT_SECRET, ...args], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, ORVALE_LOG: process.env.ORVALE_LOG ?? "error" },
    });
    h.child = follow_child(h.proc);
    h.exited = h.child.ended;
    on_lines(h.proc.stdout, (line) => h.on_line(line));
    const url = await Promise.race([
      new Promise((r) => (h.on_listening = r)),
      h.exited.then(() => {
        throw new Error(`harness ended before listening: ${h.stderr}`);
      }),
    ]);
    h.url = url.endsWith("/") ? url : `${url}/`;
    h.port = Number(new URL(h.url).port);
    return h;
  }

  constructor() {
    this.callbacks = [];
    this.connections = [];
    this.pending = [];
  }

  /// The process's standard error so far.
  get stderr() {
    return this.child.text;
  }

  on_line(line) {
    const msg = JSON.parse(line);
    if ("listening" in msg) this.on_listening(msg.listening);
    else if ("callback" in msg) this.callbacks.push(msg.callback);
    else if ("connection" in msg) this.connections.push(msg.connection);
    else this.pending.shift()?.(msg);
  }

  async command(name, arg) {
    const answer = new Promise((r) => this.pending.push(r));
    this.proc.stdin.write(arg === undefined ? `${name}\n` : `${name} ${JSON.stringify(arg)}\n`);
    const msg = await answer;
    if ("error" in msg) throw new Error(`harness ${name}: ${msg.error}`);
    return msg;
  }

  set_state(fields) {
    return this.command("state", fields);
  }
  async frame(description = {}) {
    return (await this.command("frame", description)).fno;
  }
  async get_state() {
    return (await this.command("get-state")).state;
  }

  /// The callbacks named `name` received so far.
  named(name) {
    return this.callbacks.filter((c) => c.name === name);
  }

  /// Ends the process; an exit other than status 0 (a sanitizer's report, say) is an error.
  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end("quit\n");
      const killer = setTimeout(() => this.proc.kill("SIGKILL"), 3000);
      await this.exited;
      clearTimeout(killer);
    }
    if (this.proc.exitCode !== 0) {
      throw new Error(`harness ended with status ${this.proc.exitCode} (${this.proc.signalCode}):\n${this.stderr}`);
    }
  }

  async kill() {
    this.proc.kill("SIGKILL");
    await this.exited;
  }
}

/// Chromium headless with a fresh profile that is removed again by `close`.
export async function launch_browser() {
  const profile = mkdtempSync(join(tmpdir(), "orvale-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1280, height: 900 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/// Records every POST to "callback" that a page makes, with its exact body and type.
export function record_posts(page) {
  const posts = [];
  page.on("request", (req) => {
    if (req.method() === "POST" && new URL(req.url()).pathname === "/callback") {
      posts.push({ body: req.postData(), type: req.headers()["content-type"] });
    }
  });
  return posts;
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, name), fullPage: true });
}

/// Records the page's network log: requests that failed or were aborted, answers with
/// an error status, and the callback requests that completed.
export function record_network(page) {
  const log = { failed: [], error_status: [], callbacks: 0, callbacks_finished: 0 };
  const is_callback = (req) => req.method() === "POST" && new URL(req.url()).pathname === "/callback";
  page.on("request", (req) => {
    if (is_callback(req)) log.callbacks += 1;
  });
  page.on("requestfinished", (req) => {
    if (is_callback(req)) log.callbacks_finished += 1;
  });
  page.on("requestfailed", (req) => log.failed.push(`${req.method()} ${req.url()}: ${req.failure()?.errorText}`));
  page.on("response", (res) => {
    if (res.status() >= 400) log.error_status.push(`${res.status()} ${res.url()}`);
  });
  return log;
}

/// The nodes of Chromium's own accessibility tree for the page, as { role, name, live }.
export async function accessibility_nodes(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("Accessibility.enable");
    const { nodes } = await cdp.send("Accessibility.getFullAXTree");
    return nodes
      .filter((n) => !n.ignored)
      .map((n) => ({
        role: n.role?.value ?? "",
        name: n.name?.value ?? "",
        live: n.properties?.find((p) => p.name === "live")?.value?.value ?? null,
      }));
  } finally {
    await cdp.detach();
  }
}

/// WCAG's relative luminance of an sRGB colour [r, g, b] (0..255).
function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/// WCAG's contrast ratio of two sRGB colours.
export function contrast_ratio(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

/// The colour that the computed style `property` of the element at `selector` paints
/// and the colour behind it (the element's own and its ancestors' backgrounds, blended
/// down to the first opaque one), both as [r, g, b].
export function painted_colours(page, selector, property) {
  return page.evaluate(
    ([selector, property]) => {
      const parse = (text) => {
        const m = text.match(/rgba?\(([^)]*)\)/);
        if (!m) throw new Error(`unexpected colour ${text}`);
        const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
        return { rgb: [r, g, b], a };
      };
      const over = (top, below) => top.rgb.map((c, i) => c * top.a + below[i] * (1 - top.a));
      const el = document.querySelector(selector);
      if (!el) throw new Error(`no element ${selector}`);
      // For a background the colour behind it starts at the parent.
      const layers = [];
      for (let e = property === "background-color" ? el.parentElement : el; e; e = e.parentElement) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        layers.push(bg);
        if (bg.a === 1) break;
      }
      let behind = [255, 255, 255];
      for (const layer of layers.reverse()) behind = over(layer, behind);
      return { fg: over(parse(getComputedStyle(el).getPropertyValue(property)), behind), bg: behind };
    },
    [selector, property],
  );
}

/// Checks that keyboard focus visibly marks each focusable control of `page`: a
/// screenshot around the control before and after it gets the focus must differ in
/// at least `min_pixels` pixels whose colours contrast by 3:1 or more. `helper` is a
/// blank page used to decode the screenshots.
export async function assert_focus_visible(page, helper, min_pixels = 40) {
  await page.mouse.move(0, 0);
  const ids = await page.evaluate(() =>
    Array.from(document.querySelectorAll("input, textarea, button, select, a[href], [tabindex]")).map((e) => e.id),
  );
  if (ids.length === 0 || ids.some((id) => id === "")) throw new Error(`every control needs an id: ${ids}`);
  const results = [];
  for (const id of ids) {
    const control = page.locator(`#${id}`);
    await control.scrollIntoViewIfNeeded();
    // A hidden input (switch, radio button) shows its focus on its label's parts.
    const box = await page.evaluate((id) => {
      const e = document.getElementById(id);
      const r = (e.closest("label") ?? e).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    }, id);
    const m = 8;
    const clip = { x: Math.max(0, box.x - m), y: Math.max(0, box.y - m), width: box.width + 2 * m, height: box.height + 2 * m };
    await page.evaluate(() => document.activeElement?.blur());
    const before = await page.screenshot({ clip, animations: "disabled" });
    const visible = await page.evaluate((id) => {
      const e = document.getElementById(id);
      e.focus({ preventScroll: true, focusVisible: true });
      return document.activeElement === e && e.matches(":focus-visible");
    }, id);
    const after = await page.screenshot({ clip, animations: "disabled" });
    await page.evaluate(() => document.activeElement?.blur());
    const changed = await strong_changes(helper, before, after);
    results.push({ id, visible, changed });
  }
  const bad = results.filter((r) => !r.visible || r.changed < min_pixels);
  if (bad.length > 0) throw new Error(`focus not visible: ${JSON.stringify(bad)}`);
  return results;
}

/// Pixels that differ between two same-size PNG images by a contrast of at least 3:1,
/// counted in the helper page (the same formula as `contrast_ratio`).
function strong_changes(helper, png_a, png_b) {
  return helper.evaluate(
    async ([a64, b64]) => {
      const pixels = async (b64) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext("2d");
        ctx.drawImage(bitmap, 0, 0);
        return ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const lin = (c) => {
        const s = c / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      const lum = (d, i) => 0.2126 * lin(d[i]) + 0.7152 * lin(d[i + 1]) + 0.0722 * lin(d[i + 2]);
      const [a, b] = [await pixels(a64), await pixels(b64)];
      let n = 0;
      for (let i = 0; i + 3 < a.length; i += 4) {
        const [hi, lo] = [lum(a, i), lum(b, i)].sort((x, y) => y - x);
        if ((hi + 0.05) / (lo + 0.05) >= 3) n += 1;
      }
      return n;
    },
    [png_a.toString("base64"), png_b.toString("base64")],
  );
}

/// A loopback HTTP proxy in front of `target` (a URL) that logs every request the
/// browser makes, its own requests (such as an icon) included, with the answer's status.
export async function logging_proxy(target) {
  const to = new URL(target);
  const log = [];
  const server = createServer((req, res) => {
    const entry = { method: req.method, path: req.url, status: null };
    log.push(entry);
    const up = request({ host: to.hostname, port: to.port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
      entry.status = answer.statusCode;
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    up.on("error", () => res.destroy());
    req.pipe(up);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    log,
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
