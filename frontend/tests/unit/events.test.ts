import { test } from "node:test";
import assert from "node:assert/strict";
import { page_event } from "../../src/events";
import { initial_server_state } from "../../src/state";

const frame = (patch: Record<string, unknown>) =>
  JSON.stringify({
    firehose_frame_data_url: "data:image/jpeg;base64,AA==",
    found_points: [[1, 2]],
    valid_display: "Everything",
    fno: 7,
    ts: "2020-01-01T00:00:00Z",
    ck: 3,
    name: null,
    ...patch,
  });

test("frame events keep what can be drawn and echo the rest as it came", () => {
  const cases: Array<[string, string, { points: unknown; circle: unknown; echo: unknown[] }]> = [
    ["a whole frame", frame({}), { points: [[1, 2]], circle: null, echo: [7, "2020-01-01T00:00:00Z", 3, null] }],
    [
      "points that are not two numbers are left out",
      frame({ found_points: [[1, 2, 9], [1], ["x", 2], null, [3.5, 4]] }),
      { points: [[1, 2], [3.5, 4]], circle: null, echo: [7, "2020-01-01T00:00:00Z", 3, null] },
    ],
    ["points that are no list", frame({ found_points: "x" }), { points: [], circle: null, echo: [7, "2020-01-01T00:00:00Z", 3, null] }],
    [
      "a circle",
      frame({ valid_display: { Circle: { center_x: 1, center_y: 2, radius: 3 } } }),
      { points: [[1, 2]], circle: { center_x: 1, center_y: 2, radius: 3 }, echo: [7, "2020-01-01T00:00:00Z", 3, null] },
    ],
    ["a circle without its radius", frame({ valid_display: { Circle: { center_x: 1, center_y: 2 } } }), { points: [[1, 2]], circle: null, echo: [7, "2020-01-01T00:00:00Z", 3, null] }],
    [
      "members absent",
      JSON.stringify({ firehose_frame_data_url: "data:," }),
      { points: [], circle: null, echo: [undefined, undefined, undefined, undefined] },
    ],
  ];
  for (const [name, text, want] of cases) {
    const ev = page_event(text);
    assert.equal(ev.kind, "Frame", name);
    if (ev.kind !== "Frame") continue;
    assert.deepEqual(ev.frame.found_points, want.points, name);
    assert.deepEqual(ev.frame.valid_circle, want.circle, name);
    assert.deepEqual([ev.frame.fno, ev.frame.ts, ev.frame.ck, ev.frame.name], want.echo, name);
  }
});

test("events that are neither a frame with an image text nor a state are ignored", () => {
  for (const text of ["not json", "[1]", "null", frame({ firehose_frame_data_url: 5 }), JSON.stringify({ frontdesk: 1 }), "{}"]) {
    assert.equal(page_event(text).kind, "Ignored", text);
  }
});

test("a state event that does not decode still names the camera", () => {
  const ev = page_event(JSON.stringify({ frontdesk: { ...initial_server_state, camera_name: "cam-2", gain_auto: "Sometimes" } }));
  assert.equal(ev.kind, "State");
  if (ev.kind !== "State") return;
  assert.equal(ev.camera_name, "cam-2");
  assert.equal(ev.state.ok, false);
});
