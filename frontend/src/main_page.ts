// The main page: recording, the camera's features, object detection and the button that
// opens the live view. Its edit fields follow the server's values except while typed in.

import { h, type VNode } from "snabbdom";
import { callback_body, type CallbackName } from "./callbacks";
import type { Cmd, Dispatch } from "./runtime";
import * as K from "./kit";
import { AUTO_MODES, TRIGGER_MODES, type AutoMode, type RangedValue, type ServerState, type TriggerMode } from "./state";
import { connection_status, fail_message, num, type PageFacts } from "./view_parts";

/**
 * The camera commands that the page posts in the "to_camera" callback, each a
 * one-member object named after the command.
 */
export type CamArg =
  | { SetIsRecording: boolean }
  | { SetFormatStr: string }
  | { SetGainAuto: AutoMode }
  | { SetGain: number }
  | { SetExposureAuto: AutoMode }
  | { SetExposureTime: number }
  | { SetTriggerMode: TriggerMode }
  | { CamArgSetIsTracking: boolean }
  | { SetIsSavingTracking: boolean }
  | { CamArgSetExpConfig: string };

/**
 * The text fields whose edits go to the camera when the user leaves them: the
 * file-name template, gain, exposure time and the tracking configuration.
 */
export type EditField = "name" | "gain" | "exposure" | "config";
const EDIT_FIELDS: EditField[] = ["name", "gain", "exposure", "config"];

/**
 * The edit field that has the keyboard focus: its text when the user entered it (or
 * as last taken from the server's state since), and whether the user typed in it.
 * Leaving a field sends its text only when the user changed it, so moving through
 * the page never sends anything.
 */
export interface Editing {
  field: EditField;
  entered: string;
  typed: boolean;
}

/**
 * What the main page keeps of its own: the texts of the four edit fields and which one is
 * being edited. Each text follows the server's value whenever that value changes, except
 * while the user is typing in the field.
 */
export interface MainModel {
  local_name: string;
  local_gain: string;
  local_exposure_time: string;
  current_exp_config: string;
  /** The field that has the keyboard focus, if any. */
  editing: Editing | null;
  /**
   * Once the user has sent a configuration of their own, the editor keeps it (the
   * server's text stays in view beside it) instead of following the server's.
   */
  config_edited: boolean;
}

/** The main page's messages: the user's actions, and the end of a callback. */
export type MainMsg =
  | { kind: "ToggleRecordState"; value: boolean }
  | { kind: "FieldFocus"; field: EditField }
  | { kind: "FieldInput"; field: EditField; text: string }
  | { kind: "FieldBlur"; field: EditField }
  | { kind: "SetOnServer"; arg: CamArg }
  | { kind: "ToggleTracking"; value: boolean }
  | { kind: "ToggleTrackingSave"; value: boolean }
  | { kind: "ResetBackground" }
  | { kind: "ShowLiveView" }
  | { kind: "CallbackDone" };

/** Every edit field showing the server's value, none being edited. */
export function initial_main(s: ServerState): MainModel {
  return {
    local_name: server_text(s, "name"),
    local_gain: server_text(s, "gain"),
    local_exposure_time: server_text(s, "exposure"),
    current_exp_config: server_text(s, "config"),
    editing: null,
    config_edited: false,
  };
}

/** The server's value that an edit field shows while the user is not typing in it. */
function server_text(s: ServerState, field: EditField): string {
  switch (field) {
    case "name":
      return s.format_str;
    case "gain":
      return num(s.gain.current);
    case "exposure":
      return num(s.exposure_time.current);
    case "config":
      return s.actual_exp_config_yaml;
  }
}

/** The text that an edit field shows now. */
export function field_text(model: MainModel, field: EditField): string {
  switch (field) {
    case "name":
      return model.local_name;
    case "gain":
      return model.local_gain;
    case "exposure":
      return model.local_exposure_time;
    case "config":
      return model.current_exp_config;
  }
}

function with_field_text(model: MainModel, field: EditField, text: string): MainModel {
  switch (field) {
    case "name":
      return { ...model, local_name: text };
    case "gain":
      return { ...model, local_gain: text };
    case "exposure":
      return { ...model, local_exposure_time: text };
    case "config":
      return { ...model, current_exp_config: text };
  }
}

/**
 * The error text that a field shows, or null: the gain and exposure fields hold
 * only numbers.
 */
export function field_error(model: MainModel, field: EditField): string | null {
  if (field !== "gain" && field !== "exposure") return null;
  return parse_number(field_text(model, field)) === null ? "not a number" : null;
}

/**
 * Takes the server's values that changed from `prev` to `next` into the fields that follow
 * them.
 */
export function follow_server(model: MainModel, prev: ServerState, next: ServerState): MainModel {
  let m: MainModel = model;
  for (const field of EDIT_FIELDS) {
    const text = server_text(next, field);
    if (text === server_text(prev, field)) continue;
    if (field === "config" && model.config_edited) continue;
    const e = m.editing;
    if (e !== null && e.field === field) {
      if (e.typed) continue;
      m = { ...m, editing: { ...e, entered: text } };
    }
    m = with_field_text(m, field, text);
  }
  return m;
}

/**
 * Leaving a field: its command goes out only when the user changed the text since
 * entering the field, and for the number fields only when the text is a number; a
 * text that is not a number is replaced by the server's value.
 */
function leave_field(model: MainModel, s: ServerState, field: EditField): [MainModel, Cmd<MainMsg>[]] {
  const e = model.editing !== null && model.editing.field === field ? model.editing : null;
  const m: MainModel = { ...model, editing: null };
  const text = field_text(model, field);
  const changed = e !== null && e.typed && text !== e.entered;
  const number = field === "gain" || field === "exposure" ? parse_number(text) : null;
  if ((field === "gain" || field === "exposure") && number === null) {
    return [with_field_text(m, field, server_text(s, field)), []];
  }
  if (!changed) return [m, []];
  switch (field) {
    case "name":
      return [m, [to_camera({ SetFormatStr: text })]];
    case "config":
      return [{ ...m, config_edited: true }, [to_camera({ CamArgSetExpConfig: text })]];
    case "gain":
      return [m, [to_camera({ SetGain: number as number })]];
    case "exposure":
      return [m, [to_camera({ SetExposureTime: number as number })]];
  }
}

/**
 * A whole decimal number (optional sign, digits with an optional fraction, optional
 * exponent) without white space; anything else, empty text included, is no number.
 */
export function parse_number(text: string): number | null {
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return null;
  const v = Number(text);
  // A value too large for a double would go out as JSON null, which the program refuses.
  return Number.isFinite(v) ? v : null;
}

function post_callback(name: CallbackName, args: unknown): Cmd<MainMsg> {
  return ({ dispatch }) => {
    const done = () => dispatch({ kind: "CallbackDone" });
    // The (empty) answer is read so that the request completes.
    fetch("callback", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: callback_body(name, args),
    })
      .then((r) => r.arrayBuffer())
      .then(done, done);
  };
}

const to_camera = (arg: CamArg): Cmd<MainMsg> => post_callback("to_camera", arg);
const port = (name: string, value: unknown): Cmd<MainMsg> => ({ send_port }) => send_port(name, value);

/** `s` is the server's state that the page shows now. */
export function update_main(msg: MainMsg, model: MainModel, s: ServerState): [MainModel, Cmd<MainMsg>[]] {
  switch (msg.kind) {
    case "ToggleRecordState":
      return [model, [to_camera({ SetIsRecording: msg.value })]];
    case "FieldFocus":
      return [{ ...model, editing: { field: msg.field, entered: field_text(model, msg.field), typed: false } }, []];
    case "FieldInput": {
      const e = model.editing;
      const editing =
        e !== null && e.field === msg.field ? { ...e, typed: true } : { field: msg.field, entered: field_text(model, msg.field), typed: true };
      return [{ ...with_field_text(model, msg.field, msg.text), editing }, []];
    }
    case "FieldBlur":
      return leave_field(model, s, msg.field);
    case "SetOnServer":
      return [model, [to_camera(msg.arg)]];
    case "ToggleTracking":
      return [model, [to_camera({ CamArgSetIsTracking: msg.value })]];
    case "ToggleTrackingSave":
      return [model, [to_camera({ SetIsSavingTracking: msg.value })]];
    case "ResetBackground":
      return [model, [post_callback("reset_background", null)]];
    case "ShowLiveView":
      return [model, [port("show_live_view", null)]];
    case "CallbackDone":
      return [model, []];
  }
}

const bool_text = (b: boolean): string => (b ? "True" : "False");

function ranged_text(v: RangedValue): VNode {
  return h("div.ranged-value", [
    h("span.pad5", `${num(v.current)} ${v.unit}`),
    h("span.pad5", `min: ${num(v.min)}`),
    h("span.pad5", `max: ${num(v.max)}`),
  ]);
}

interface AutoFeature {
  id: string;
  heading: string;
  group: string;
  mode: AutoMode;
  value: RangedValue;
  field: EditField;
  set_auto: (m: AutoMode) => CamArg;
}

/** The handlers of an edit field: entering, typing and leaving it. */
function field_handlers(field: EditField, dispatch: Dispatch<MainMsg>): K.FieldOpts {
  return {
    on_focus: () => dispatch({ kind: "FieldFocus", field }),
    on_input: (text) => dispatch({ kind: "FieldInput", field, text }),
    on_blur: () => dispatch({ kind: "FieldBlur", field }),
  };
}

function auto_feature_cell(f: AutoFeature, model: MainModel, dispatch: Dispatch<MainMsg>): VNode {
  const heading_id = `${f.id}-heading`;
  return K.cell(4, [
    K.heading4(f.heading, heading_id),
    h("div", `Auto: ${f.mode}`),
    K.radio_group(
      heading_id,
      AUTO_MODES.map((m) =>
        K.radio(`${f.id}-auto-${m.toLowerCase()}`, f.group, m, f.mode === m, () =>
          dispatch({ kind: "SetOnServer", arg: f.set_auto(m) }),
        ),
      ),
    ),
    ranged_text(f.value),
    K.textfield(`${f.id}-field`, f.value.name, field_text(model, f.field), {
      ...field_handlers(f.field, dispatch),
      error: field_error(model, f.field),
    }),
  ]);
}

/** The recording switch, its progress bar and file, and the file-name template. */
function recording_section(model: MainModel, s: ServerState, dispatch: Dispatch<MainMsg>): VNode {
  return h("div.pad10", [
    K.switch_("record-fmf", "Record FMF", s.is_recording, () => dispatch({ kind: "ToggleRecordState", value: !s.is_recording })),
    K.progress("Recording", s.is_recording),
    ...(s.recording_filename !== null ? [h("div.recording-to", `recording to ${s.recording_filename}`)] : []),
    K.textfield("filename-template", "Filename template", model.local_name, field_handlers("name", dispatch)),
  ]);
}

function trigger_mode_cell(s: ServerState, dispatch: Dispatch<MainMsg>): VNode {
  return K.cell(4, [
    K.heading4("Trigger Mode", "trigger-mode-heading"),
    K.radio_group(
      "trigger-mode-heading",
      TRIGGER_MODES.map((m) =>
        K.radio(`trigger-mode-${m.toLowerCase()}`, "TriggerModeGroup", m, s.trigger_mode === m, () =>
          dispatch({ kind: "SetOnServer", arg: { SetTriggerMode: m } }),
        ),
      ),
    ),
  ]);
}

/** Gain, exposure time and trigger mode side by side. */
function camera_features(model: MainModel, s: ServerState, dispatch: Dispatch<MainMsg>): VNode {
  const gain: AutoFeature = {
    id: "gain",
    heading: "Gain",
    group: "GainAutoGroup",
    mode: s.gain_auto,
    value: s.gain,
    field: "gain",
    set_auto: (m) => ({ SetGainAuto: m }),
  };
  const exposure: AutoFeature = {
    id: "exposure",
    heading: "Exposure Time",
    group: "ExposureAutoGroup",
    mode: s.exposure_auto,
    value: s.exposure_time,
    field: "exposure",
    set_auto: (m) => ({ SetExposureAuto: m }),
  };
  return K.grid([auto_feature_cell(gain, model, dispatch), auto_feature_cell(exposure, model, dispatch), trigger_mode_cell(s, dispatch)], {
    no_spacing: true,
  });
}

/**
 * The tracking switches and the configuration card: the user's configuration beside the one
 * the server runs, whether they are the same and whether the last one sent was valid.
 */
function object_detection_section(model: MainModel, s: ServerState, dispatch: Dispatch<MainMsg>): VNode {
  const on_server = s.last_set_exp_config.buf === model.current_exp_config;
  return h("div.object-detection", [
    K.heading4("Object Detection"),
    K.switch_("enable-tracking", "Enable object detection", s.is_tracking, () => dispatch({ kind: "ToggleTracking", value: !s.is_tracking })),
    K.switch_("record-csv", "Record CSV file", s.is_saving_tracking, () =>
      dispatch({ kind: "ToggleTrackingSave", value: !s.is_saving_tracking }),
    ),
    K.card({
      style: { margin: "10px", width: "80%", minHeight: "100px" },
      title: [h("span", "Object detection configuration")],
      supporting: [
        K.textfield("edit-config", "Edit object detection configuration", model.current_exp_config, {
          rows: 5,
          ...field_handlers("config", dispatch),
        }),
        K.textfield("current-config", "Current object detection configuration", s.actual_exp_config_yaml, {
          rows: 5,
          readonly: true,
        }),
        h("div.on-server", `on server: ${bool_text(on_server)}`),
        h("div.config-valid", `valid: ${bool_text(s.last_set_exp_config.error_message === null)}`),
      ],
      actions: [K.button("Reset background", () => dispatch({ kind: "ResetBackground" }), { id: "reset-background" })],
    }),
  ]);
}

/** The main page: recording, the camera's features, object detection, and the live view's button. */
export function main_view(model: MainModel, page: PageFacts, dispatch: Dispatch<MainMsg>): VNode[] {
  const s = page.server_state;
  return [
    fail_message(page),
    recording_section(model, s, dispatch),
    camera_features(model, s, dispatch),
    connection_status(page),
    object_detection_section(model, s, dispatch),
    K.button(`Show Live View (${num(s.measured_fps)} fps)`, () => dispatch({ kind: "ShowLiveView" }), {
      raised: true,
      id: "show-live-view",
    }),
  ];
}
