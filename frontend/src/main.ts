// The page's glue: starts the application, owns the event source, draws frame events
// on the live view's canvas and acknowledges them, and shows the mouse position.

import "./kit.css";
import "./page.css";
import { start } from "./runtime";
import { callback_body } from "./callbacks";
import { from_decoded_state, program, type Model, type Msg } from "./app";
import { page_event, type FrameEvent } from "./events";
import { AckPacer } from "./pacing";
import { load_frame_image, type FrameImage } from "./frame_image";

const LIVE_WINDOW_NAME = "Orvale_Live_Preview";

function show_unsupported(root: HTMLElement): void {
  // Built from nodes, not markup, like everything else on the page.
  const heading = document.createElement("h4");
  heading.textContent = "EventSource not supported in this browser";
  const p = document.createElement("p");
  const link = (href: string, text: string) => {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = text;
    return a;
  };
  p.append(
    "This page needs server-sent events (",
    link("https://html.spec.whatwg.org/multipage/server-sent-events.html", "the description"),
    "); see ",
    link("https://caniuse.com/eventsource", "which browsers support them"),
    ".",
  );
  root.replaceChildren(heading, p);
}

function stroke_circle(ctx: CanvasRenderingContext2D, x: number, y: number, r: number): void {
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.closePath();
  ctx.stroke();
}

function draw_frame(ev: FrameEvent, img: FrameImage): void {
  const canvas = document.getElementById("firehose-canvas") as HTMLCanvasElement | null;
  const ctx = canvas?.getContext("2d");
  if (!ctx) return;
  img.draw(ctx);
  ctx.strokeStyle = "#7FFF7f";
  ctx.lineWidth = 10;
  for (const [x, y] of ev.found_points) stroke_circle(ctx, x, y, 5);
  const c = ev.valid_circle;
  if (c) stroke_circle(ctx, c.center_x, c.center_y, c.radius);
  const text = document.getElementById("firehose-text");
  if (text) text.textContent = `frame: ${String(ev.fno)}`;
}

function post_ack(ev: FrameEvent): void {
  const body = callback_body("firehose_callback", { fno: ev.fno, ts: ev.ts, ck: ev.ck, name: ev.name });
  // The (empty) answer is read so that the request completes; a failed acknowledgement
  // is not retried.
  fetch("callback", { method: "POST", headers: { "Content-Type": "application/json;charset=UTF-8" }, body })
    .then((r) => r.arrayBuffer())
    .catch(() => {});
}

/**
 * Draws a frame event on the canvas, then acknowledges it through `pacer`. Each frame is
 * decoded into an image that is released as soon as it is drawn: decoded frames kept by an
 * image element for the page's lifetime make the renderer's memory grow by the size of every
 * frame shown.
 */
async function show_frame(ev: FrameEvent, pacer: AckPacer<FrameEvent>): Promise<void> {
  let img: FrameImage;
  try {
    img = await load_frame_image(ev.firehose_frame_data_url);
  } catch {
    // An image that does not load is neither drawn nor acknowledged.
    return;
  }
  try {
    draw_frame(ev, img);
  } finally {
    img.release();
  }
  pacer.acknowledge(ev);
}

function on_mouse_move(e: MouseEvent): void {
  const canvas = e.target as HTMLCanvasElement;
  const rect = canvas.getBoundingClientRect();
  if (rect.width === 0 || rect.height === 0) return;
  let x = ((e.clientX - rect.left) * canvas.width) / rect.width;
  let y = ((e.clientY - rect.top) * canvas.height) / rect.height;
  if (canvas.classList.contains("rotate-180")) {
    x = canvas.width - x;
    y = canvas.height - y;
  }
  const text = document.getElementById("mousepos-text");
  if (text) text.textContent = `mouse: ${Math.floor(x + 0.5)},${Math.floor(y + 0.5)}`;
}

function main(): void {
  const root = document.getElementById("root");
  if (!root) return;
  const is_live_preview = window.location.hash === "#live-view";
  if (typeof window.EventSource === "undefined") {
    show_unsupported(root);
    return;
  }
  const app = start<Model, Msg>(root, program(is_live_preview));
  const pacer = new AckPacer<FrameEvent>(post_ack);

  app.subscribe("show_live_view", () => {
    window.open("#live-view", LIVE_WINDOW_NAME, "resizable=yes,scrollbars=yes");
  });
  app.subscribe("set_max_framerate", (rate) => {
    if (typeof rate === "number") pacer.set_rate(rate);
  });

  document.addEventListener("mousemove", (e) => {
    if (e.target instanceof HTMLCanvasElement && e.target.id === "firehose-canvas") on_mouse_move(e);
  });

  const source = new EventSource("orvale-events");
  source.onopen = () => app.dispatch({ kind: "EventSourceConnected", connected: true });
  source.onerror = () => app.dispatch({ kind: "EventSourceConnected", connected: false });
  source.onmessage = (e: MessageEvent) => {
    const ev = page_event(String(e.data));
    switch (ev.kind) {
      case "Frame":
        if (is_live_preview) void show_frame(ev.frame, pacer);
        return;
      case "State":
        if (ev.camera_name !== null) document.title = ev.camera_name;
        app.dispatch(from_decoded_state(ev.state));
        return;
      case "Ignored":
        return;
    }
  };
}

main();
