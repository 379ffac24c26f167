// Test support for the browser tests: the frontdesk_harness process driven over its
// standard input, and Debian's chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const HARNESS = process.env.FRONTDESK_HARNESS;
export const ARTIFACTS = process.env.FRONTEND_ARTIFACTS ?? join(tmpdir(), "frontend-artifacts");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const JWT_SECRET = "browser-test-secret";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/// Polls `probe` until it returns something truthy or `ms` pass.
export async function until(probe, what = "condition", ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

/// One frontdesk_harness process. Commands are answered in order, one line each; the
/// callback and connection notices that come in between are recorded.
export class Harness {
  static async start({ port = 0 } = {}) {
    if (!HARNESS) throw new Error("FRONTDESK_HARNESS is not set");
    const h = new Harness();
    h.proc = spawn(HARNESS, ["--addr", `127.0.0.1:${port}`, "--jwt-secret", JWT_SECRET], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, ORVALE_LOG: process.env.ORVALE_LOG ?? "error" },
    });
    h.stderr = "";
    h.proc.stderr.on("data", (d) => (h.stderr += d));
    h.exited = new Promise((r) => h.proc.on("exit", r));
    createInterface({ input: h.proc.stdout }).on("line", (line) => h.on_line(line));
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
