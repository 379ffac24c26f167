// The page's model, messages, update function and views (main page and live view).

import { h, type VNode } from "snabbdom";
import type { Cmd, Dispatch, Program } from "./runtime";
import * as K from "./kit";
import { decode_string } from "./decode";
import { type AutoMode, type RangedValue, type ServerState, type TriggerMode, initial_server_state, state_event } from "./state";

/// The camera commands that the page posts in the "to_camera" callback, each a
/// one-member object named after the command.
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

export interface Model {
  server_state: ServerState;
  fail_msg: string;
  rotate_image: boolean;
  framerate10: number;
  local_name: string;
  local_gain: number;
  local_exposure_time: number;
  event_source_connected: boolean;
  is_live_preview: boolean;
  current_exp_config: string;
  // Whether the file-name field has the focus and whether the user typed in it since
  // it got the focus: a template typed by the user is never replaced by the server's.
  name_focused: boolean;
  name_typed: boolean;
}

export type Msg =
  | { kind: "NewServerState"; state: ServerState }
  | { kind: "FailedDecode"; text: string }
  | { kind: "EventSourceConnected"; connected: boolean }
  | { kind: "ToggleRecordState"; value: boolean }
  | { kind: "NameFieldFocus" }
  | { kind: "SetNameLocal"; text: string }
  | { kind: "SetNameOnServer" }
  | { kind: "SetOnServer"; arg: CamArg }
  | { kind: "ChangeLocalGainMsg"; value: number }
  | { kind: "ChangeLocalExposureTimeMsg"; value: number }
  | { kind: "BadUserInput" }
  | { kind: "ToggleTracking"; value: boolean }
  | { kind: "ToggleTrackingSave"; value: boolean }
  | { kind: "SetExpConfig"; text: string }
  | { kind: "SetExpConfigOnServer" }
  | { kind: "ResetBackground" }
  | { kind: "ShowLiveView" }
  | { kind: "CallbackDone" }
  | { kind: "SliderChange"; value: number }
  | { kind: "ToggleRotateState"; value: boolean };

export function initial_model(is_live_preview: boolean): Model {
  return {
    server_state: initial_server_state,
    fail_msg: "",
    rotate_image: false,
    framerate10: 100,
    local_name: "",
    local_gain: 1,
    local_exposure_time: 1,
    event_source_connected: false,
    is_live_preview,
    current_exp_config: "TODO FIXME INVALID",
    name_focused: false,
    name_typed: false,
  };
}

/// The message for one state event's raw text.
export function from_event_source_data(text: string): Msg {
  const r = decode_string(state_event, text);
  return r.ok ? { kind: "NewServerState", state: r.value } : { kind: "FailedDecode", text: r.error };
}

/// A whole decimal number (optional sign, digits with an optional fraction, optional
/// exponent) without white space; anything else, empty text included, is no number.
export function parse_number(text: string): number | null {
  if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text)) return null;
  const v = Number(text);
  // A value too large for a double would go out as JSON null, which the program refuses.
  return Number.isFinite(v) ? v : null;
}

function post_callback(name: string, args: unknown): Cmd<Msg> {
  return ({ dispatch }) => {
    const done = () => dispatch({ kind: "CallbackDone" });
    fetch("callback", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name, args }),
    }).then(done, done);
  };
}

const to_camera = (arg: CamArg): Cmd<Msg> => post_callback("to_camera", arg);
const port = (name: string, value: unknown): Cmd<Msg> => ({ send_port }) => send_port(name, value);

export function update(msg: Msg, model: Model): [Model, Cmd<Msg>[]] {
  switch (msg.kind) {
    case "NewServerState": {
      const changed = msg.state.format_str !== model.server_state.format_str;
      const follow = changed && !(model.name_focused && model.name_typed);
      return [{ ...model, server_state: msg.state, local_name: follow ? msg.state.format_str : model.local_name }, []];
    }
    case "FailedDecode":
      return [{ ...model, fail_msg: msg.text }, []];
    case "EventSourceConnected":
      return [{ ...model, event_source_connected: msg.connected }, []];
    case "ToggleRecordState":
      return [model, [to_camera({ SetIsRecording: msg.value })]];
    case "NameFieldFocus":
      return [{ ...model, name_focused: true, name_typed: false }, []];
    case "SetNameLocal":
      return [{ ...model, local_name: msg.text, name_typed: true }, []];
    case "SetNameOnServer":
      return [{ ...model, name_focused: false, name_typed: false }, [to_camera({ SetFormatStr: model.local_name })]];
    case "SetOnServer":
      return [model, [to_camera(msg.arg)]];
    case "ChangeLocalGainMsg":
      return [{ ...model, local_gain: msg.value }, []];
    case "ChangeLocalExposureTimeMsg":
      return [{ ...model, local_exposure_time: msg.value }, []];
    case "BadUserInput":
      return [model, []];
    case "ToggleTracking":
      return [model, [to_camera({ CamArgSetIsTracking: msg.value })]];
    case "ToggleTrackingSave":
      return [model, [to_camera({ SetIsSavingTracking: msg.value })]];
    case "SetExpConfig":
      return [{ ...model, current_exp_config: msg.text }, []];
    case "SetExpConfigOnServer":
      return [model, [to_camera({ CamArgSetExpConfig: model.current_exp_config })]];
    case "ResetBackground":
      return [model, [post_callback("reset_background", null)]];
    case "ShowLiveView":
      return [model, [port("show_live_view", null)]];
    case "CallbackDone":
      return [model, []];
    case "SliderChange":
      return [{ ...model, framerate10: msg.value }, [port("set_max_framerate", msg.value / 10)]];
    case "ToggleRotateState":
      return [{ ...model, rotate_image: msg.value }, []];
  }
}

const bool_text = (b: boolean): string => (b ? "True" : "False");
const num = (n: number): string => String(n);

function fail_message(model: Model): VNode {
  return h("div.fail-msg", model.fail_msg);
}

function ranged_text(v: RangedValue): VNode {
  return h("div.ranged-value", [
    h("span.pad5", `${num(v.current)} ${v.unit}`),
    h("span.pad5", `min: ${num(v.min)}`),
    h("span.pad5", `max: ${num(v.max)}`),
  ]);
}

const AUTO_CHOICES: AutoMode[] = ["Continuous", "Once", "Off"];

interface AutoFeature {
  id: string;
  heading: string;
  group: string;
  mode: AutoMode;
  value: RangedValue;
  local: number;
  set_auto: (m: AutoMode) => CamArg;
  set_value: (v: number) => CamArg;
  change_local: (v: number) => Msg;
}

function auto_feature_cell(f: AutoFeature, dispatch: Dispatch<Msg>): VNode {
  const field_id = `${f.id}-field`;
  return K.cell(4, [
    K.heading4(f.heading),
    h("div", `Auto: ${f.mode}`),
    h(
      "div.radio-row",
      AUTO_CHOICES.map((m) =>
        K.radio(`${f.id}-auto-${m.toLowerCase()}`, f.group, m, f.mode === m, () =>
          dispatch({ kind: "SetOnServer", arg: f.set_auto(m) }),
        ),
      ),
    ),
    ranged_text(f.value),
    K.textfield(field_id, f.value.name, num(f.local), {
      on_input: (text) => {
        const v = parse_number(text);
        dispatch(v === null ? { kind: "BadUserInput" } : f.change_local(v));
      },
      on_blur: () => dispatch({ kind: "SetOnServer", arg: f.set_value(f.local) }),
    }),
  ]);
}

function main_view(model: Model, dispatch: Dispatch<Msg>): VNode[] {
  const s = model.server_state;
  const trigger_choices: TriggerMode[] = ["On", "Off"];
  const on_server = s.last_set_exp_config.buf === model.current_exp_config;
  return [
    fail_message(model),
    h("div.pad10", [
      K.switch_("record-fmf", "Record FMF", s.is_recording, () => dispatch({ kind: "ToggleRecordState", value: !s.is_recording })),
      K.progress(s.is_recording),
      ...(s.recording_filename !== null ? [h("div.recording-to", `recording to ${s.recording_filename}`)] : []),
      K.textfield("filename-template", "Filename template", model.local_name, {
        on_focus: () => dispatch({ kind: "NameFieldFocus" }),
        on_input: (text) => dispatch({ kind: "SetNameLocal", text }),
        on_blur: () => dispatch({ kind: "SetNameOnServer" }),
      }),
    ]),
    K.grid(
      [
        auto_feature_cell(
          {
            id: "gain",
            heading: "Gain",
            group: "GainAutoGroup",
            mode: s.gain_auto,
            value: s.gain,
            local: model.local_gain,
            set_auto: (m) => ({ SetGainAuto: m }),
            set_value: (v) => ({ SetGain: v }),
            change_local: (value) => ({ kind: "ChangeLocalGainMsg", value }),
          },
          dispatch,
        ),
        auto_feature_cell(
          {
            id: "exposure",
            heading: "Exposure Time",
            group: "ExposureAutoGroup",
            mode: s.exposure_auto,
            value: s.exposure_time,
            local: model.local_exposure_time,
            set_auto: (m) => ({ SetExposureAuto: m }),
            set_value: (v) => ({ SetExposureTime: v }),
            change_local: (value) => ({ kind: "ChangeLocalExposureTimeMsg", value }),
          },
          dispatch,
        ),
        K.cell(4, [
          K.heading4("Trigger Mode"),
          h(
            "div.radio-row",
            trigger_choices.map((m) =>
              K.radio(`trigger-mode-${m.toLowerCase()}`, "TriggerModeGroup", m, s.trigger_mode === m, () =>
                dispatch({ kind: "SetOnServer", arg: { SetTriggerMode: m } }),
              ),
            ),
          ),
        ]),
      ],
      { no_spacing: true },
    ),
    h("div.connection-status", model.event_source_connected ? "" : "not connected"),
    h("div.object-detection", [
      K.heading4("Object Detection"),
      K.switch_("enable-tracking", "Enable object detection", s.is_tracking, () =>
        dispatch({ kind: "ToggleTracking", value: !s.is_tracking }),
      ),
      K.switch_("record-csv", "Record CSV file", s.is_saving_tracking, () =>
        dispatch({ kind: "ToggleTrackingSave", value: !s.is_saving_tracking }),
      ),
      K.card({
        style: { margin: "10px", width: "80%", minHeight: "100px" },
        title: [h("span", "Object detection configuration")],
        supporting: [
          K.textfield("edit-config", "Edit object detection configuration", model.current_exp_config, {
            rows: 5,
            on_input: (text) => dispatch({ kind: "SetExpConfig", text }),
            on_blur: () => dispatch({ kind: "SetExpConfigOnServer" }),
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
    ]),
    K.button(`Show Live View (${num(s.measured_fps)} fps)`, () => dispatch({ kind: "ShowLiveView" }), {
      raised: true,
      id: "show-live-view",
    }),
  ];
}

function live_view(model: Model, dispatch: Dispatch<Msg>): VNode[] {
  const s = model.server_state;
  const rate = model.framerate10 <= 100 ? `update rate: ${num(model.framerate10 / 10)} frames per second` : "update rate: maximum";
  return [
    fail_message(model),
    h("div.pad2", [
      K.heading4("Live preview"),
      K.grid([
        K.cell(6, [
          h("div#update-rate-text", rate),
          K.slider("update-rate", 1, 101, 1, model.framerate10, (value) => dispatch({ kind: "SliderChange", value })),
          K.switch_("rotate-image", "Rotate image 180 deg", model.rotate_image, () =>
            dispatch({ kind: "ToggleRotateState", value: !model.rotate_image }),
          ),
        ]),
      ]),
    ]),
    h("div.live-texts", [
      h("div#camname-text", s.camera_name),
      // These two are written by the page's glue code only, never by the view.
      h("div#mousepos-text"),
      h("div#firehose-text"),
    ]),
    h("canvas#firehose-canvas", {
      attrs: { width: s.image_width, height: s.image_height },
      class: { "rotate-180": model.rotate_image },
    }),
  ];
}

export function view(model: Model, dispatch: Dispatch<Msg>): VNode {
  return h("div#root", [K.layout(model.is_live_preview ? live_view(model, dispatch) : main_view(model, dispatch))]);
}

export function program(is_live_preview: boolean): Program<Model, Msg> {
  return { init: initial_model(is_live_preview), update, view };
}
