import { test } from "node:test";
import assert from "node:assert/strict";
import { initial_model, update, type Model, type Msg } from "../../src/app";
import { initial_server_state, type ServerState } from "../../src/state";

function run(model: Model, msgs: Msg[]): Model {
  for (const m of msgs) model = update(m, model)[0];
  return model;
}
const state = (format_str: string): Msg => ({ kind: "NewServerState", state: { ...initial_server_state, format_str } as ServerState });

test("the file-name template follows the server's value when it changes", () => {
  let m = run(initial_model(false), [state("a.fmf")]);
  assert.equal(m.local_name, "a.fmf");
  m = run(m, [{ kind: "SetNameLocal", text: "typed" }, state("a.fmf")]);
  assert.equal(m.local_name, "typed", "an unchanged server value leaves the edit alone");
  m = run(m, [state("b.fmf")]);
  assert.equal(m.local_name, "b.fmf");
});

test("a template being typed is not replaced by the server's, one merely focused is", () => {
  let m = run(initial_model(false), [state("a.fmf"), { kind: "NameFieldFocus" }, state("b.fmf")]);
  assert.equal(m.local_name, "b.fmf");
  m = run(m, [{ kind: "SetNameLocal", text: "mine.fmf" }, state("c.fmf")]);
  assert.equal(m.local_name, "mine.fmf");
  m = run(m, [{ kind: "SetNameOnServer" }, state("d.fmf")]);
  assert.equal(m.local_name, "d.fmf", "after leaving the field the server's value is followed again");
});

test("callbacks and ports are commands; local edits are not", () => {
  const m = initial_model(false);
  const cmds = (msg: Msg) => update(msg, m)[1].length;
  assert.equal(cmds({ kind: "ChangeLocalGainMsg", value: 3 }), 0);
  assert.equal(cmds({ kind: "BadUserInput" }), 0);
  assert.equal(cmds({ kind: "SetExpConfig", text: "x" }), 0);
  assert.equal(cmds({ kind: "ToggleRecordState", value: true }), 1);
  assert.equal(cmds({ kind: "ResetBackground" }), 1);
  const ports: Array<[string, unknown]> = [];
  const [next, c] = update({ kind: "SliderChange", value: 55 }, m);
  for (const cmd of c) cmd({ dispatch: () => {}, send_port: (n, v) => ports.push([n, v]) });
  assert.equal(next.framerate10, 55);
  assert.deepEqual(ports, [["set_max_framerate", 5.5]]);
});
