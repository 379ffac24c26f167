// The events of the page's event stream: frame events for the live view and state events for
// the application, told apart and decoded with the same decoders.

import * as D from "./decode";
import { state_event, type ServerState } from "./state";

/** The valid region of the image when it is a circle, in image pixels. */
export interface Circle {
  center_x: number;
  center_y: number;
  radius: number;
}

/**
 * A frame event. What the page cannot draw is left out rather than refusing the frame: points
 * that are not two numbers, and a valid region that is not a circle. "fno", "ts", "ck" and
 * "name" are echoed back in the acknowledgement exactly as they came.
 */
export interface FrameEvent {
  firehose_frame_data_url: string;
  found_points: Array<[number, number]>;
  valid_circle: Circle | null;
  fno: unknown;
  ts: unknown;
  ck: unknown;
  name: unknown;
}

const circle: D.Decoder<Circle> = D.field("Circle", D.record({ center_x: D.float, center_y: D.float, radius: D.float }));

/** Reads a frame event; it fails only for a value that is no object or whose image is missing or not a text. */
export const frame_event: D.Decoder<FrameEvent> = D.shape({
  firehose_frame_data_url: D.field("firehose_frame_data_url", D.string),
  found_points: D.optional_field("found_points", D.items_taken(D.leading<[number, number]>(D.float, D.float))),
  valid_circle: D.optional_field("valid_display", D.or_else<Circle | null>(circle, null)),
  fno: D.optional_field("fno", D.value),
  ts: D.optional_field("ts", D.value),
  ck: D.optional_field("ck", D.value),
  name: D.optional_field("name", D.value),
});

/**
 * One event of the stream as the page uses it. An event that is no JSON object, a frame event
 * whose image is not a text, and any other object but a state event are ignored.
 */
export type PageEvent =
  | { kind: "Frame"; frame: FrameEvent }
  | { kind: "State"; state: D.Result<ServerState>; camera_name: string | null }
  | { kind: "Ignored" };

const camera_name = D.field("frontdesk", D.field("camera_name", D.string));

/** Tells apart and decodes one event of the stream from its raw text. */
export function page_event(text: string): PageEvent {
  let json: unknown;
  try {
    json = JSON.parse(text);
  } catch {
    return { kind: "Ignored" };
  }
  if (!D.object(json).ok) return { kind: "Ignored" };
  if (D.field("firehose_frame_data_url", D.value)(json).ok) {
    const frame = frame_event(json);
    return frame.ok ? { kind: "Frame", frame: frame.value } : { kind: "Ignored" };
  }
  if (!D.field("frontdesk", D.object)(json).ok) return { kind: "Ignored" };
  // The title follows the camera's name even when the rest of the state does not decode.
  const name = camera_name(json);
  return { kind: "State", state: state_event(json), camera_name: name.ok ? name.value : null };
}
