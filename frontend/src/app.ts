// The page's application: the server's state and the event stream's condition, with the main
// page and the live view nested as modules of their own, each with its model and messages.

import { h, type VNode } from "snabbdom";
import type { Cmd, Dispatch, Program } from "./runtime";
import * as K from "./kit";
import { error_to_string, type Result } from "./decode";
import { type ServerState, initial_server_state } from "./state";
import { follow_server, initial_main, main_view, update_main, type MainModel, type MainMsg } from "./main_page";
import { initial_live, live_view, update_live, type LiveModel, type LiveMsg } from "./live_view";

/** The whole page's model: what both views read, and each view's own. */
export interface Model {
  server_state: ServerState;
  /** Why the latest state event that did not decode failed; empty until one does. */
  fail_msg: string;
  event_source_connected: boolean;
  /** Whether this window shows the live view rather than the main page. */
  is_live_preview: boolean;
  main: MainModel;
  live: LiveModel;
}

/** The page's messages: the event stream's, and those of each view wrapped as its own kind. */
export type Msg =
  | { kind: "NewServerState"; state: ServerState }
  | { kind: "FailedDecode"; text: string }
  | { kind: "EventSourceConnected"; connected: boolean }
  | { kind: "Main"; msg: MainMsg }
  | { kind: "Live"; msg: LiveMsg };

/** The model before the first state event, showing the live view when `is_live_preview`. */
export function initial_model(is_live_preview: boolean): Model {
  return {
    server_state: initial_server_state,
    fail_msg: "",
    event_source_connected: false,
    is_live_preview,
    main: initial_main(initial_server_state),
    live: initial_live,
  };
}

/** The message for one decoded state event. */
export function from_decoded_state(r: Result<ServerState>): Msg {
  return r.ok ? { kind: "NewServerState", state: r.value } : { kind: "FailedDecode", text: error_to_string(r.error) };
}

/** A nested module's commands, their messages wrapped as this page's. */
function lift<Inner>(cmds: Cmd<Inner>[], wrap: (msg: Inner) => Msg): Cmd<Msg>[] {
  return cmds.map((cmd) => (ctx) => cmd({ dispatch: (msg) => ctx.dispatch(wrap(msg)), send_port: ctx.send_port }));
}

const as_main = (msg: MainMsg): Msg => ({ kind: "Main", msg });
const as_live = (msg: LiveMsg): Msg => ({ kind: "Live", msg });

/** The page's update function: the next model and the commands to run. */
export function update(msg: Msg, model: Model): [Model, Cmd<Msg>[]] {
  switch (msg.kind) {
    case "NewServerState":
      return [{ ...model, server_state: msg.state, main: follow_server(model.main, model.server_state, msg.state) }, []];
    case "FailedDecode":
      return [{ ...model, fail_msg: msg.text }, []];
    case "EventSourceConnected":
      return [{ ...model, event_source_connected: msg.connected }, []];
    case "Main": {
      const [main, cmds] = update_main(msg.msg, model.main, model.server_state);
      return [{ ...model, main }, lift(cmds, as_main)];
    }
    case "Live": {
      const [live, cmds] = update_live(msg.msg, model.live);
      return [{ ...model, live }, lift(cmds, as_live)];
    }
  }
}

/** The whole page for `model`; its handlers dispatch through `dispatch`. */
export function view(model: Model, dispatch: Dispatch<Msg>): VNode {
  const content = model.is_live_preview
    ? live_view(model.live, model, (msg) => dispatch(as_live(msg)))
    : main_view(model.main, model, (msg) => dispatch(as_main(msg)));
  return h("div#root", [K.layout(content)]);
}

/** The page as a program for the runtime. */
export function program(is_live_preview: boolean): Program<Model, Msg> {
  return { init: initial_model(is_live_preview), update, view };
}
