import { test } from "node:test";
import assert from "node:assert/strict";
import { from_decoded_state, type Msg } from "../../src/app";
import { page_event } from "../../src/events";
import { parse_number } from "../../src/main_page";
import { initial_server_state } from "../../src/state";

/** The page's message for a state event's raw text, as the page makes it. */
function from_event_source_data(text: string): Msg {
  const ev = page_event(text);
  assert.equal(ev.kind, "State", text);
  if (ev.kind !== "State") throw new Error("not a state event");
  return from_decoded_state(ev.state);
}

const good = { ...initial_server_state, camera_name: "cam-1", format_str: "x%Y.fmf" };
const event = (patch: Record<string, unknown>) => JSON.stringify({ frontdesk: { ...good, ...patch } });

test("a complete state event decodes", () => {
  const msg = from_event_source_data(event({ recording_filename: "a.fmf", last_set_exp_config: { buf: "b", error_message: "bad" } }));
  assert.equal(msg.kind, "NewServerState");
  if (msg.kind !== "NewServerState") return;
  assert.equal(msg.state.camera_name, "cam-1");
  assert.equal(msg.state.recording_filename, "a.fmf");
  assert.deepEqual(msg.state.last_set_exp_config, { buf: "b", error_message: "bad" });
});

test("state events that do not decode give a text naming the value and the problem", () => {
  const { measured_fps: _, ...without_fps } = good;
  const cases: Array<[string, string, string]> = [
    [event({ gain_auto: "Sometimes" }), "json.frontdesk.gain_auto", "Could not parse AutoMode"],
    [event({ exposure_auto: "off" }), "json.frontdesk.exposure_auto", "Could not parse AutoMode"],
    [event({ recording_framerate: "Fps3" }), "json.frontdesk.recording_framerate", "Could not parse FrameRate"],
    [event({ trigger_mode: "on" }), "json.frontdesk.trigger_mode", "Could not parse TriggerMode"],
    [event({ trigger_selector: "X" }), "json.frontdesk.trigger_selector", "Could not parse TriggerSelector"],
    [event({ measured_fps: null }), "json.frontdesk.measured_fps", "Expecting a FLOAT"],
    [event({ image_width: 640.5 }), "json.frontdesk.image_width", "Expecting an INT"],
    [event({ gain: { ...good.gain, unit: 3 } }), "json.frontdesk.gain.unit", "Expecting a STRING"],
    [event({ is_tracking: "true" }), "json.frontdesk.is_tracking", "Expecting a BOOL"],
    [event({ last_set_exp_config: { buf: "" } }), "json.frontdesk.last_set_exp_config", "field named `error_message`"],
    [JSON.stringify({ frontdesk: without_fps }), "json.frontdesk", "field named `measured_fps`"],
  ];
  for (const [text, at, message] of cases) {
    const msg = from_event_source_data(text);
    assert.equal(msg.kind, "FailedDecode", text);
    if (msg.kind !== "FailedDecode") continue;
    assert.ok(msg.text.startsWith(`Problem with the value at ${at}:`), msg.text);
    assert.ok(msg.text.endsWith(message), msg.text);
  }
});

test("only whole decimal numbers are numbers", () => {
  const cases: Array<[string, number | null]> = [
    ["1", 1], ["2.5", 2.5], ["-3", -3], ["+4.25", 4.25], ["1e3", 1000], ["1.5E-2", 0.015], ["7.", 7], [".5", 0.5],
    ["", null], [" 1", null], ["1 ", null], ["abc", null], ["1,5", null], ["0x10", null], ["1e", null],
    ["Infinity", null], ["NaN", null], ["1e999", null], ["-", null], [".", null],
  ];
  for (const [text, want] of cases) assert.equal(parse_number(text), want, JSON.stringify(text));
});
