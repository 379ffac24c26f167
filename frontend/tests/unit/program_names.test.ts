// The page's copies of the program's names agree with the program's own: the enumerations'
// names, the camera commands the page sends, the callbacks it posts, the members of the state
// event, and the names each enumeration member of the state event may hold. The program prints its names
// (tests/program_names.cpp), which CTest passes as ORVALE_PROGRAM_NAMES.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { env } from "node:process";
import { CALLBACK_NAMES } from "../../src/callbacks";
import type { CamArg } from "../../src/main_page";
import { AUTO_MODES, FRAME_RATES, TRIGGER_MODES, TRIGGER_SELECTORS, initial_server_state, state_event } from "../../src/state";

interface ProgramNames {
  enumerations: Record<string, string[]>;
  commands: string[];
  callbacks: string[];
  state_event: unknown;
  /** Every name that each enumeration member of the state event may hold, by the member's path ("a.b"). */
  state_enumerations: Record<string, string[]>;
}

const program = env.ORVALE_PROGRAM_NAMES;
const skip = program ? false : "ORVALE_PROGRAM_NAMES does not name the program that prints its names";

function program_names(): ProgramNames {
  const r = spawnSync(program as string, [], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout) as ProgramNames;
}

type KeysOfUnion<T> = T extends unknown ? keyof T : never;
// Every command the page sends, once; the type check holds this list to CamArg exactly.
const page_commands = Object.keys({
  SetIsRecording: true,
  SetFormatStr: true,
  SetGainAuto: true,
  SetGain: true,
  SetExposureAuto: true,
  SetExposureTime: true,
  SetTriggerMode: true,
  CamArgSetIsTracking: true,
  SetIsSavingTracking: true,
  CamArgSetExpConfig: true,
} satisfies Record<KeysOfUnion<CamArg>, true>);

// The member names of a value, nested objects included: what a decoder relies on, not the values.
function members(v: unknown): unknown {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return null;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(v).sort()) out[key] = members((v as Record<string, unknown>)[key]);
  return out;
}

test("the page's enumerations name the program's values, each once", { skip }, () => {
  const names = program_names();
  const page: Record<string, readonly string[]> = {
    AutoMode: AUTO_MODES,
    FrameRate: FRAME_RATES,
    TriggerMode: TRIGGER_MODES,
    TriggerSelector: TRIGGER_SELECTORS,
  };
  assert.deepEqual(Object.keys(names.enumerations).sort(), Object.keys(page).sort());
  for (const [name, values] of Object.entries(page)) {
    assert.deepEqual([...values].sort(), [...names.enumerations[name]].sort(), name);
  }
});

test("every camera command the page sends is one the program reads", { skip }, () => {
  const names = program_names();
  for (const command of page_commands) assert.ok(names.commands.includes(command), `${command} in ${names.commands.join(", ")}`);
});

test("the page posts the callbacks the program acts on, no other", { skip }, () => {
  const names = program_names();
  assert.deepEqual([...CALLBACK_NAMES].sort(), [...names.callbacks].sort());
});

test("the page decodes the program's state event and has every member of it", { skip }, () => {
  const names = program_names();
  const decoded = state_event(names.state_event);
  assert.ok(decoded.ok, JSON.stringify(decoded));
  const program_state = (names.state_event as { frontdesk: unknown }).frontdesk;
  assert.deepEqual(members(program_state), members(initial_server_state));
});

/** A copy of `v` with the member at `path` (names joined by ".") set to `value`. */
function with_member(v: unknown, path: string, value: unknown): unknown {
  const copy = JSON.parse(JSON.stringify(v)) as Record<string, unknown>;
  const names = path.split(".");
  let at = copy;
  for (const name of names.slice(0, -1)) at = at[name] as Record<string, unknown>;
  at[names[names.length - 1]] = value;
  return copy;
}

test("every name the program may put in an enumeration member of its state event decodes on the page", { skip }, () => {
  const names = program_names();
  const enumerations = Object.entries(names.state_enumerations);
  assert.ok(enumerations.length > 0, "the program lists the enumeration members of its state");
  const program_state = (names.state_event as { frontdesk: unknown }).frontdesk;
  for (const [path, values] of enumerations) {
    assert.ok(values.length > 0, path);
    for (const value of values) {
      const decoded = state_event({ frontdesk: with_member(program_state, path, value) });
      assert.ok(decoded.ok, `${path}: ${value}: ${JSON.stringify(decoded)}`);
      assert.deepEqual(decoded.value, with_member(program_state, path, value), `${path}: ${value}`);
    }
  }
});
