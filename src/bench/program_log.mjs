// What the program's log says about frames it let go, for the program benchmark.

/// Frames the program reports dropped in its log text: camera frames the frame-processing
/// thread could not take (lost), camera frames let go while the program started (before any
/// part of it used frames; not lost), and live-view previews (not lost: tracked and recorded).
/// Also the reasons recordings ended early and how often the simulated camera fell behind.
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
