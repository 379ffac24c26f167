import { test } from "node:test";
import assert from "node:assert/strict";
import { initial_model, update, type Model, type Msg } from "../../src/app";
import { field_error, type EditField } from "../../src/main_page";
import { initial_server_state, type ServerState } from "../../src/state";

function run(model: Model, msgs: Msg[]): Model {
  for (const m of msgs) model = update(m, model)[0];
  return model;
}
const with_state = (fields: Partial<ServerState>): Msg => ({ kind: "NewServerState", state: { ...initial_server_state, ...fields } });
const state = (format_str: string): Msg => with_state({ format_str });
const focus = (field: EditField): Msg => ({ kind: "Main", msg: { kind: "FieldFocus", field } });
const input = (field: EditField, text: string): Msg => ({ kind: "Main", msg: { kind: "FieldInput", field, text } });
const blur = (field: EditField): Msg => ({ kind: "Main", msg: { kind: "FieldBlur", field } });

/** The camera commands that a message sends, as the JSON bodies of their callbacks. */
async function sent(model: Model, msg: Msg): Promise<unknown[]> {
  const bodies: unknown[] = [];
  const real = globalThis.fetch;
  globalThis.fetch = (async (_url: unknown, init?: { body?: string }) => {
    bodies.push(JSON.parse(init?.body ?? "null"));
    return new Response("");
  }) as typeof fetch;
  try {
    for (const cmd of update(msg, model)[1]) cmd({ dispatch: () => {}, send_port: () => {} });
  } finally {
    globalThis.fetch = real;
  }
  return bodies;
}

test("the file-name template follows the server's value when it changes", () => {
  let m = run(initial_model(false), [state("a.fmf")]);
  assert.equal(m.main.local_name, "a.fmf");
  m = run(m, [focus("name"), input("name", "typed"), blur("name"), state("a.fmf")]);
  assert.equal(m.main.local_name, "typed", "an unchanged server value leaves the edit alone");
  m = run(m, [state("b.fmf")]);
  assert.equal(m.main.local_name, "b.fmf");
});

test("a template being typed is not replaced by the server's, one merely focused is", () => {
  let m = run(initial_model(false), [state("a.fmf"), focus("name"), state("b.fmf")]);
  assert.equal(m.main.local_name, "b.fmf");
  m = run(m, [input("name", "mine.fmf"), state("c.fmf")]);
  assert.equal(m.main.local_name, "mine.fmf");
  m = run(m, [blur("name"), state("d.fmf")]);
  assert.equal(m.main.local_name, "d.fmf", "after leaving the field the server's value is followed again");
});

test("callbacks and ports are commands; local edits are not", () => {
  const m = initial_model(false);
  const cmds = (msg: Msg) => update(msg, m)[1].length;
  assert.equal(cmds(input("gain", "3")), 0);
  assert.equal(cmds(input("gain", "abc")), 0);
  assert.equal(cmds(input("config", "x")), 0);
  assert.equal(cmds({ kind: "Main", msg: { kind: "ToggleRecordState", value: true } }), 1);
  assert.equal(cmds({ kind: "Main", msg: { kind: "ResetBackground" } }), 1);
  const ports: Array<[string, unknown]> = [];
  const [next, c] = update({ kind: "Live", msg: { kind: "SliderChange", value: 55 } }, m);
  for (const cmd of c) cmd({ dispatch: () => {}, send_port: (n, v) => ports.push([n, v]) });
  assert.equal(next.live.framerate10, 55);
  assert.deepEqual(ports, [["set_max_framerate", 5.5]]);
});

test("leaving a field sends its text only when the user changed it", async () => {
  const start = run(initial_model(false), [
    with_state({ format_str: "a.fmf", gain: { ...initial_server_state.gain, current: 12 }, actual_exp_config_yaml: "cfg" }),
  ]);
  const cases: Array<[string, Msg[], EditField, unknown[]]> = [
    ["name entered and left", [focus("name")], "name", []],
    ["gain entered and left", [focus("gain")], "gain", []],
    ["exposure entered and left", [focus("exposure")], "exposure", []],
    ["config entered and left", [focus("config")], "config", []],
    ["gain typed back to what it was", [focus("gain"), input("gain", "123"), input("gain", "12")], "gain", []],
    ["gain typed", [focus("gain"), input("gain", "2.5")], "gain", [{ name: "to_camera", args: { SetGain: 2.5 } }]],
    ["exposure typed", [focus("exposure"), input("exposure", "-1e3")], "exposure", [{ name: "to_camera", args: { SetExposureTime: -1000 } }]],
    ["exposure letters", [focus("exposure"), input("exposure", "1e3x")], "exposure", []],
    ["gain emptied", [focus("gain"), input("gain", "")], "gain", []],
    ["name typed", [focus("name"), input("name", "b.fmf")], "name", [{ name: "to_camera", args: { SetFormatStr: "b.fmf" } }]],
    ["config typed", [focus("config"), input("config", "x: 1")], "config", [{ name: "to_camera", args: { CamArgSetExpConfig: "x: 1" } }]],
  ];
  for (const [what, msgs, field, want] of cases) {
    assert.deepEqual(await sent(run(start, msgs), blur(field)), want, what);
  }
});

test("a number field shows text that is not a number as an error until it is left", () => {
  let m = run(initial_model(false), [with_state({ gain: { ...initial_server_state.gain, current: 12 } })]);
  assert.equal(m.main.local_gain, "12");
  for (const [text, error] of [["1e3x", "not a number"], ["", "not a number"], [" 1", "not a number"], ["1.5e-3", null]] as const) {
    assert.equal(field_error(run(m, [focus("gain"), input("gain", text)]).main, "gain"), error, text);
  }
  m = run(m, [focus("gain"), input("gain", "abc")]);
  assert.equal(m.main.local_gain, "abc", "what is typed stays as typed");
  m = run(m, [blur("gain")]);
  assert.equal(m.main.local_gain, "12", "refilled from the state on leaving");
  assert.equal(field_error(m.main, "gain"), null);
  assert.equal(field_error(run(m, [input("name", "abc")]).main, "name"), null, "only the number fields hold numbers");
});

test("the number fields and the configuration editor follow the server until typed in", () => {
  const gain = (current: number, yaml = "cfg-1") =>
    with_state({ gain: { ...initial_server_state.gain, current }, exposure_time: { ...initial_server_state.exposure_time, current: current * 10 }, actual_exp_config_yaml: yaml });
  let m = run(initial_model(false), [gain(3)]);
  assert.deepEqual([m.main.local_gain, m.main.local_exposure_time, m.main.current_exp_config], ["3", "30", "cfg-1"]);
  m = run(m, [focus("gain"), gain(4)]);
  assert.equal(m.main.local_gain, "4", "focused but not typed in: follows");
  m = run(m, [input("gain", "7"), gain(5)]);
  assert.equal(m.main.local_gain, "7", "typed in: kept");
  assert.equal(m.main.local_exposure_time, "50");
  m = run(m, [blur("gain"), gain(6, "cfg-2")]);
  assert.deepEqual([m.main.local_gain, m.main.current_exp_config], ["6", "cfg-2"]);

  // Once the user has sent a configuration, the editor keeps it.
  m = run(m, [focus("config"), input("config", "mine"), blur("config"), gain(6, "cfg-3")]);
  assert.equal(m.main.current_exp_config, "mine");
});

test("the initial values are shown but never sent", async () => {
  const m = initial_model(false);
  assert.deepEqual([m.main.local_gain, m.main.local_exposure_time, m.main.current_exp_config], ["1", "1", "<uninitialized>"]);
  for (const field of ["name", "gain", "exposure", "config"] as const) {
    assert.deepEqual(await sent(run(m, [focus(field)]), blur(field)), [], field);
  }
});
