// Builds the browser page into a directory of files with content-hashed names and,
// on request, the C++ source of the table that embeds them (gzip-compressed) into
// the program.
//
//   node build.mjs --out <dir> [--cpp <file.cpp>] [--fonts-dir <dir>] [--icons-dir <dir>]
//                  [--python <python3 with fontTools>]

import { build } from "esbuild";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync, constants as zc } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i < 0) return fallback;
  const v = process.argv[i + 1];
  if (v === undefined) throw new Error(`${name} needs a value`);
  return v;
}

const out_dir = arg("--out");
if (!out_dir) throw new Error("usage: node build.mjs --out <dir> [--cpp <file.cpp>]");
const cpp_file = arg("--cpp");
const fonts_dir = arg("--fonts-dir", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF");
const icons_dir = arg("--icons-dir", "/usr/share/fonts/truetype/material-design-icons-iconfont");
const python = arg("--python", "/usr/bin/python3");

// The key prefix of the embedded table: a relative directory path ending in "/".
const SERVE_PATH_PREFIX = "frontend/build/";

const short_hash = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 8);

/** path inside the build directory -> bytes */
const files = new Map();

// Fonts: a text face in three weights and the icon font, from the system's font packages.
// The text faces are cut down to Latin, Greek (the unit "μsec") and common punctuation,
// which takes them from about 300 kB to 60 kB each; other characters fall back to the
// browser's sans-serif face.
const TEXT_UNICODES = "U+0020-007E,U+00A0-017F,U+0370-03FF,U+2000-206F,U+20AC,U+2122,U+2190-2193,U+2212";
const fonts = [
  { file: join(fonts_dir, "Roboto-Light.ttf"), family: "Roboto", weight: 300, subset: true },
  { file: join(fonts_dir, "Roboto-Regular.ttf"), family: "Roboto", weight: 400, subset: true },
  { file: join(fonts_dir, "Roboto-Medium.ttf"), family: "Roboto", weight: 500, subset: true },
  { file: join(icons_dir, "MaterialIcons-Regular.ttf"), family: "Material Icons", weight: 400, subset: false },
];

function subset_font(file) {
  const tmp = mkdtempSync(join(tmpdir(), "orvale-font-"));
  try {
    const out = join(tmp, "subset.ttf");
    execFileSync(python, ["-m", "fontTools.subset", file, `--unicodes=${TEXT_UNICODES}`, "--layout-features=*", `--output-file=${out}`], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    return readFileSync(out);
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
}

let font_css = "";
for (const f of fonts) {
  const bytes = f.subset ? subset_font(f.file) : readFileSync(f.file);
  const base = f.file.split("/").pop().replace(/\.ttf$/, "");
  const path = `static/media/${base}.${short_hash(bytes)}.ttf`;
  files.set(path, bytes);
  font_css +=
    `@font-face{font-family:"${f.family}";font-style:normal;font-weight:${f.weight};` +
    `src:url("../media/${path.split("/").pop()}") format("truetype")}\n`;
}

const result = await build({
  entryPoints: [join(here, "src/main.ts")],
  bundle: true,
  minify: true,
  format: "iife",
  target: ["es2020"],
  write: false,
  outdir: "/bundle",
  legalComments: "none",
  logLevel: "warning",
});
const out = (ext) => {
  const f = result.outputFiles.find((o) => o.path.endsWith(ext));
  if (!f) throw new Error(`the bundle has no ${ext} output`);
  return Buffer.from(f.contents);
};
const js = out(".js");
const css = Buffer.concat([Buffer.from(font_css), out(".css")]);
const js_path = `static/js/main.${short_hash(js)}.js`;
const css_path = `static/css/main.${short_hash(css)}.css`;
files.set(js_path, js);
files.set(css_path, css);

const index = readFileSync(join(here, "src/index.html"), "utf8").replace("{{CSS}}", `/${css_path}`).replace("{{JS}}", `/${js_path}`);
files.set("index.html", Buffer.from(index));

files.set(
  "asset-manifest.json",
  Buffer.from(
    JSON.stringify(
      { files: { "main.css": `/${css_path}`, "main.js": `/${js_path}`, "index.html": "/index.html" }, entrypoints: [css_path, js_path] },
      null,
      2,
    ) + "\n",
  ),
);

// A cache worker for offline use; the page does not register it.
const precache = [...files.keys()].filter((p) => p !== "asset-manifest.json").map((p) => `/${p}`);
const cache_name = `orvale-${short_hash(Buffer.from(precache.join("\n")))}`;
files.set(
  "service-worker.js",
  Buffer.from(`// Generated: caches the page's files for offline use.
const CACHE = ${JSON.stringify(cache_name)};
const FILES = ${JSON.stringify(precache)};
self.addEventListener("install", (e) => e.waitUntil(caches.open(CACHE).then((c) => c.addAll(FILES))));
self.addEventListener("activate", (e) =>
  e.waitUntil(caches.keys().then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))));
self.addEventListener("fetch", (e) => {
  const url = new URL(e.request.url);
  if (e.request.method !== "GET" || !FILES.includes(url.pathname)) return;
  e.respondWith(caches.match(e.request).then((hit) => hit || fetch(e.request)));
});
`),
);

rmSync(out_dir, { recursive: true, force: true });
for (const [path, bytes] of files) {
  mkdirSync(dirname(join(out_dir, path)), { recursive: true });
  writeFileSync(join(out_dir, path), bytes);
}

if (cpp_file) {
  const entries = [...files.entries()]
    .sort(([a], [b]) => (a < b ? -1 : 1))
    .map(([path, bytes]) => ({ key: SERVE_PATH_PREFIX + path, raw: bytes.length, gz: gzipSync(bytes, { level: zc.Z_BEST_COMPRESSION }) }));
  writeFileSync(cpp_file, table_source(entries));
  const gz = entries.reduce((s, e) => s + e.gz.length, 0);
  const raw = entries.reduce((s, e) => s + e.raw, 0);
  console.log(`frontend: ${entries.length} files, ${gz} bytes compressed (${raw} bytes uncompressed)`);
}

// 32-bit FNV-1a over the UTF-8 bytes of `key`, started from a seeded basis; the C++
// side computes the same function.
function fnv1a(seed, key) {
  let h = (0x811c9dc5 ^ seed) >>> 0;
  for (const b of Buffer.from(key, "utf8")) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

// Finds a seed that sends every key to its own slot of a table of twice the size.
function perfect_hash(keys) {
  const size = Math.max(1, keys.length * 2);
  for (let seed = 0; seed < 1 << 20; ++seed) {
    const slots = new Array(size).fill(-1);
    let ok = true;
    for (let i = 0; i < keys.length && ok; ++i) {
      const s = fnv1a(seed, keys[i]) % size;
      if (slots[s] >= 0) ok = false;
      else slots[s] = i;
    }
    if (ok) return { seed, size, slots };
  }
  throw new Error("no perfect hash seed found");
}

function table_source(entries) {
  const { seed, size, slots } = perfect_hash(entries.map((e) => e.key));
  const bytes_list = (buf) => {
    const parts = [];
    for (let i = 0; i < buf.length; i += 32) parts.push(Array.from(buf.subarray(i, i + 32)).join(","));
    return parts.join(",\n");
  };
  let s = `// Generated by frontend/build.mjs from the page's sources: do not edit.
#include "frontend/files.h"

#include <array>
#include <cstdint>

namespace frontend {
namespace {

`;
  entries.forEach((e, i) => {
    s += `// ${e.key}: ${e.raw} bytes, ${e.gz.length} compressed\nconstexpr std::uint8_t file_${i}[] = {\n${bytes_list(e.gz)}};\n\n`;
  });
  s += `constexpr std::array<frontdesk::EmbeddedFile, ${entries.length}> entries{{\n`;
  entries.forEach((e, i) => {
    s += `    {${JSON.stringify(e.key)}, frontdesk::Compression::Gzip, file_${i}},\n`;
  });
  s += `}};

// Slot of each key under fnv1a(seed, key) % size; -1 for an empty slot.
constexpr std::uint32_t seed = ${seed}u;
constexpr std::array<int, ${size}> slots{${slots.join(", ")}};

constexpr std::uint32_t fnv1a(std::uint32_t basis_seed, std::string_view key) {
    std::uint32_t h = 0x811c9dc5u ^ basis_seed;
    for (char c : key) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 0x01000193u;
    }
    return h;
}

class Table final : public frontdesk::EmbeddedFileMap {
public:
    const frontdesk::EmbeddedFile* get(std::string_view key) const override {
        const int i = slots[fnv1a(seed, key) % slots.size()];
        if (i < 0 || entries[static_cast<std::size_t>(i)].key != key) return nullptr;
        return &entries[static_cast<std::size_t>(i)];
    }
};

}  // namespace

const frontdesk::EmbeddedFileMap& embedded_files() {
    static const Table table;
    return table;
}

std::span<const frontdesk::EmbeddedFile> embedded_file_list() { return entries; }

}  // namespace frontend
`;
  return s;
}
