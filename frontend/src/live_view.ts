// The live view: the camera image with the found points, its update rate and rotation.

import { h, type VNode } from "snabbdom";
import type { Cmd, Dispatch } from "./runtime";
import * as K from "./kit";
import { connection_status, fail_message, num, type PageFacts } from "./view_parts";

/** What the live view keeps of its own. */
export interface LiveModel {
  rotate_image: boolean;
  /** The update rate in tenths of a frame per second; above 100 is the maximum. */
  framerate10: number;
}

/** The live view's messages: the update-rate slider moved, the rotation switch toggled. */
export type LiveMsg = { kind: "SliderChange"; value: number } | { kind: "ToggleRotateState"; value: boolean };

/** Not rotated, ten frames per second. */
export const initial_live: LiveModel = { rotate_image: false, framerate10: 100 };

const port = (name: string, value: unknown): Cmd<LiveMsg> => ({ send_port }) => send_port(name, value);

/** The live view's update; a new rate also goes out through the "set_max_framerate" port, in frames per second. */
export function update_live(msg: LiveMsg, model: LiveModel): [LiveModel, Cmd<LiveMsg>[]] {
  switch (msg.kind) {
    case "SliderChange":
      return [{ ...model, framerate10: msg.value }, [port("set_max_framerate", msg.value / 10)]];
    case "ToggleRotateState":
      return [{ ...model, rotate_image: msg.value }, []];
  }
}

/** The live view: its controls, the texts the glue writes, and the canvas it draws frames on. */
export function live_view(model: LiveModel, page: PageFacts, dispatch: Dispatch<LiveMsg>): VNode[] {
  const s = page.server_state;
  const rate = model.framerate10 <= 100 ? `update rate: ${num(model.framerate10 / 10)} frames per second` : "update rate: maximum";
  return [
    fail_message(page),
    h("div.pad2", [
      K.heading4("Live preview"),
      K.grid([
        K.cell(6, [
          h("div#update-rate-text", rate),
          K.slider({
            id: "update-rate",
            min: 1,
            max: 101,
            step: 1,
            value: model.framerate10,
            label: "Update rate",
            value_text: model.framerate10 <= 100 ? `${num(model.framerate10 / 10)} frames per second` : "maximum",
            on_value: (value) => dispatch({ kind: "SliderChange", value }),
          }),
          K.switch_("rotate-image", "Rotate image 180 deg", model.rotate_image, () =>
            dispatch({ kind: "ToggleRotateState", value: !model.rotate_image }),
          ),
        ]),
      ]),
    ]),
    connection_status(page),
    h("div.live-texts", [
      h("div#camname-text", s.camera_name),
      // These two are written by the page's glue code only, never by the view.
      h("div#mousepos-text"),
      h("div#firehose-text"),
    ]),
    h("canvas#firehose-canvas", {
      attrs: { width: s.image_width, height: s.image_height, role: "img", "aria-label": "Live camera image" },
      class: { "rotate-180": model.rotate_image },
    }),
  ];
}
