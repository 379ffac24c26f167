// The page's copy of the program's shared state and its decoder.

import * as D from "./decode";

/** How a camera feature is set: by the camera all along, by it once, or by hand; the page offers them in this order. */
export const AUTO_MODES = ["Continuous", "Once", "Off"] as const;
export type AutoMode = (typeof AUTO_MODES)[number];
/** The frame rates that a recording can be limited to. */
export const FRAME_RATES = ["Maximum", "Fps1", "Fps2", "Fps5", "Fps10", "Fps20", "Fps100"] as const;
export type FrameRate = (typeof FRAME_RATES)[number];
/** Whether the camera waits for a trigger, in the order the page offers the choices. */
export const TRIGGER_MODES = ["On", "Off"] as const;
export type TriggerMode = (typeof TRIGGER_MODES)[number];
/** Which event a trigger starts. */
export const TRIGGER_SELECTORS = ["AcquisitionStart", "FrameStart", "FrameBurstStart"] as const;
export type TriggerSelector = (typeof TRIGGER_SELECTORS)[number];

const ranged_value = D.record({
  name: D.string,
  unit: D.string,
  current: D.float,
  min: D.float,
  max: D.float,
});
/** A camera feature's value with its unit and the range the camera allows. */
export type RangedValue = D.Decoded<typeof ranged_value>;

const set_exp_config_result = D.record({ buf: D.string, error_message: D.nullable(D.string) });
/** The tracking configuration the program was last given, and why it refused it (null when it took it). */
export type SetExpConfigResult = D.Decoded<typeof set_exp_config_result>;

const auto_mode = D.enumeration(AUTO_MODES, "Could not parse AutoMode");

/** Reads the state; any missing member or wrong value is an error naming it. */
export const server_state = D.record({
  format_str: D.string,
  camera_name: D.string,
  is_recording: D.bool,
  recording_filename: D.nullable(D.string),
  recording_framerate: D.enumeration(FRAME_RATES, "Could not parse FrameRate"),
  gain: ranged_value,
  gain_auto: auto_mode,
  exposure_time: ranged_value,
  exposure_auto: auto_mode,
  trigger_mode: D.enumeration(TRIGGER_MODES, "Could not parse TriggerMode"),
  trigger_selector: D.enumeration(TRIGGER_SELECTORS, "Could not parse TriggerSelector"),
  image_width: D.int,
  image_height: D.int,
  is_tracking: D.bool,
  do_quit: D.bool,
  measured_fps: D.float,
  is_saving_tracking: D.bool,
  last_set_exp_config: set_exp_config_result,
  actual_exp_config_yaml: D.string,
});
/** The program's shared state as its state events carry it. */
export type ServerState = D.Decoded<typeof server_state>;

const initial_ranged: RangedValue = { current: 1, min: 0, max: 2, name: "name", unit: "unit" };

/** What the page shows until the first state event arrives. */
export const initial_server_state: ServerState = {
  format_str: "",
  camera_name: "",
  is_recording: false,
  recording_filename: null,
  recording_framerate: "Fps5",
  gain: initial_ranged,
  gain_auto: "Off",
  exposure_time: initial_ranged,
  exposure_auto: "Off",
  trigger_mode: "Off",
  trigger_selector: "FrameStart",
  image_width: 640,
  image_height: 480,
  is_tracking: false,
  do_quit: false,
  measured_fps: 0,
  is_saving_tracking: false,
  last_set_exp_config: { buf: "", error_message: null },
  actual_exp_config_yaml: "<uninitialized>",
};

/** A state event: an object whose member `frontdesk` is the state. */
export const state_event: D.Decoder<ServerState> = D.field("frontdesk", server_state);
