// Turning a frame event's image into something the live view can draw.

/** A decoded frame: drawn at the canvas's top-left corner, then released. */
export interface FrameImage {
  draw(ctx: CanvasRenderingContext2D): void;
  release(): void;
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

/**
 * The image at `url`, decoded into an image bitmap, which is released as soon as it is
 * drawn; rejects when it does not decode. Frames come as base64 data URLs, which are decoded
 * here directly: that is several times faster than fetching them.
 */
export async function load_frame_image(url: string): Promise<FrameImage> {
  const m = /^data:([^,;]*)(?:;[^,;]*)*;base64,/.exec(url.slice(0, 256));
  const blob = m ? new Blob([base64_bytes(url.slice(m[0].length))], { type: m[1] }) : await (await fetch(url)).blob();
  const bitmap = await createImageBitmap(blob);
  return { draw: (ctx) => ctx.drawImage(bitmap, 0, 0), release: () => bitmap.close() };
}
