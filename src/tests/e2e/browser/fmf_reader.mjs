// A reader of FMF version 3 movie files written from the byte layout alone (it shares no
// code with the program's writer), for checking what a recording left on disk.
//
// Layout, little-endian: u32 version (3), u32 n, n bytes of format text, u32 bits per pixel,
// u32 height, u32 width, u64 bytes per chunk, u64 frame count; then chunks of an f64
// timestamp (seconds since 1970) and the image rows, top row first.

const FORMATS = new Set(["MONO8", "RAW8:RGGB", "RAW8:BGGR", "RAW8:GBRG", "RAW8:GRBG"]);

function u64(buf, at) {
  const v = buf.readBigUInt64LE(at);
  if (v > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error(`64-bit field at ${at} too large: ${v}`);
  return Number(v);
}

/// Reads `buf` (a Buffer holding the whole file). Returns the header fields, the number of
/// whole chunks in the file, the bytes after them (a chunk cut short), and for each whole
/// chunk its timestamp and a view of its pixels. Throws on a malformed header.
export function read_fmf(buf) {
  const need = (n, what) => {
    if (buf.length < n) throw new Error(`file ends in the ${what} (${buf.length} bytes)`);
  };
  need(8, "header");
  const version = buf.readUInt32LE(0);
  if (version !== 3) throw new Error(`version ${version}, not 3`);
  const n = buf.readUInt32LE(4);
  if (n > 64) throw new Error(`format text of ${n} bytes`);
  need(8 + n + 28, "header");
  const format = buf.toString("latin1", 8, 8 + n);
  if (!FORMATS.has(format)) throw new Error(`unknown format text ${JSON.stringify(format)}`);
  let at = 8 + n;
  const bits_per_pixel = buf.readUInt32LE(at);
  const height = buf.readUInt32LE(at + 4);
  const width = buf.readUInt32LE(at + 8);
  const chunk_bytes = u64(buf, at + 12);
  const frame_count = u64(buf, at + 20);
  const header_bytes = at + 28;
  if (bits_per_pixel !== 8) throw new Error(`${bits_per_pixel} bits per pixel`);
  if (chunk_bytes !== width * height + 8) {
    throw new Error(`${chunk_bytes} bytes per chunk for ${width}x${height}`);
  }
  const body = buf.length - header_bytes;
  const whole = Math.floor(body / chunk_bytes);
  const frames = [];
  for (let i = 0; i < whole; ++i) {
    const start = header_bytes + i * chunk_bytes;
    frames.push({
      timestamp: buf.readDoubleLE(start),
      pixels: buf.subarray(start + 8, start + chunk_bytes),
    });
  }
  return {
    version,
    format,
    bits_per_pixel,
    width,
    height,
    chunk_bytes,
    frame_count,
    header_bytes,
    frames,
    trailing_bytes: body - whole * chunk_bytes,
  };
}
