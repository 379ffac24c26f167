// What the main page and the live view both show and read.

import { h, type VNode } from "snabbdom";
import type { ServerState } from "./state";

/** The parts of the page's model that both views read but neither owns. */
export interface PageFacts {
  server_state: ServerState;
  fail_msg: string;
  event_source_connected: boolean;
}

/** A number in its shortest decimal form (12, 0.5). */
export const num = (n: number): string => String(n);

/** Why the latest state event that did not decode failed; empty until one does. */
export function fail_message(page: PageFacts): VNode {
  return h("div.fail-msg", page.fail_msg);
}

/**
 * "not connected" while the event stream is down; a live region, so that screen
 * readers announce it when it appears.
 */
export function connection_status(page: PageFacts): VNode {
  return h("div.connection-status", { attrs: { role: "status" } }, page.event_source_connected ? "" : "not connected");
}
