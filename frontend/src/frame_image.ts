// Turning a frame event's image into something the live view can draw.
//
// JPEG frames are decoded by a WebAssembly build of libjpeg shipped with the page: in headless
// Chromium the browser's own decoder (createImageBitmap) takes about three times as long for a
// 1280x1024 frame, and that time is most of the camera-to-screen delay. Where WebAssembly is
// not available, or for any other image type, the browser decodes.

import decode_wasm, { init as init_wasm } from "@jsquash/jpeg/decode.js";
import decoder_bytes from "@jsquash/jpeg/codec/dec/mozjpeg_dec.wasm";

/// A decoded frame: drawn at the canvas's top-left corner, then released.
export interface FrameImage {
  draw(ctx: CanvasRenderingContext2D): void;
  release(): void;
}

// The decoder's module takes a compiled module as its first argument; its declared type
// lists only the options.
const init_with_module = init_wasm as unknown as (module: WebAssembly.Module, options: object) => Promise<void>;

let wasm_ready: Promise<boolean> | null = null;

/// Whether the WebAssembly decoder runs here; it is compiled once, on the first frame.
function wasm_decoder(): Promise<boolean> {
  wasm_ready ??= (async () => {
    try {
      if (typeof WebAssembly === "undefined") return false;
      // The file name is never fetched: the module comes compiled from the page's own bytes.
      await init_with_module(await WebAssembly.compile(decoder_bytes), { locateFile: (f: string) => f });
      return true;
    } catch {
      return false;
    }
  })();
  return wasm_ready;
}

// The browser's own base64 decoder where it has one (several times faster than a loop over
// the characters, which is the fallback).
const with_from_base64 = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array<ArrayBuffer> };

function base64_bytes(text: string): Uint8Array<ArrayBuffer> {
  if (with_from_base64.fromBase64) return with_from_base64.fromBase64(text);
  const chars = atob(text);
  const bytes = new Uint8Array(chars.length);
  for (let i = 0; i < chars.length; ++i) bytes[i] = chars.charCodeAt(i);
  return bytes;
}

async function browser_decoded(blob: Blob): Promise<FrameImage> {
  const bitmap = await createImageBitmap(blob);
  return { draw: (ctx) => ctx.drawImage(bitmap, 0, 0), release: () => bitmap.close() };
}

/// The image at `url`, decoded; rejects when it does not decode. Frames come as base64 data
/// URLs, which are decoded here directly: that is several times faster than fetching them.
export async function load_frame_image(url: string): Promise<FrameImage> {
  const m = /^data:([^,;]*)(?:;[^,;]*)*;base64,/.exec(url.slice(0, 256));
  if (!m) return browser_decoded(await (await fetch(url)).blob());
  const bytes = base64_bytes(url.slice(m[0].length));
  if (m[1] === "image/jpeg" && (await wasm_decoder())) {
    const image = await decode_wasm(bytes.buffer);
    return { draw: (ctx) => ctx.putImageData(image, 0, 0), release: () => {} };
  }
  return browser_decoded(new Blob([bytes], { type: m[1] }));
}
