// A small model-update-view runtime over the snabbdom virtual DOM.
//
// The application is one model value; the view turns it into a virtual tree whose
// event handlers dispatch messages; the update function returns the next model and
// a list of commands (effects such as HTTP requests or outgoing port values).
// Incoming ports are plain functions that dispatch a message; outgoing ports are
// named channels to which the surrounding script code subscribes.

import {
  init,
  attributesModule,
  classModule,
  eventListenersModule,
  propsModule,
  styleModule,
  type Module,
  type VNode,
} from "snabbdom";

/** Hands a message to the running program, which updates and renders in turn. */
export type Dispatch<Msg> = (msg: Msg) => void;

/** An effect run by the runtime after an update; it may dispatch messages later. */
export type Cmd<Msg> = (ctx: CmdContext<Msg>) => void;

/** What a command can do: dispatch messages and send values out through named ports. */
export interface CmdContext<Msg> {
  dispatch: Dispatch<Msg>;
  send_port: (name: string, value: unknown) => void;
}

/** A page as the runtime runs it: the first model, the update function and the view. */
export interface Program<Model, Msg> {
  init: Model;
  update: (msg: Msg, model: Model) => [Model, Cmd<Msg>[]];
  view: (model: Model, dispatch: Dispatch<Msg>) => VNode;
}

/** A started program's ports: messages go in through `dispatch`, port values come out to subscribers. */
export interface Running<Msg> {
  dispatch: Dispatch<Msg>;
  subscribe: (port: string, listener: (value: unknown) => void) => void;
}

/**
 * Keeps the DOM of form controls in step with the model: `data.sync.checked` is
 * always written (switches and radio buttons show the server's state, not the
 * click), and so is `data.sync.value` when it differs from the control's. Every input
 * event puts the typed text into the model before the next render, so a write only
 * happens when the model chose another text (the server's value taken into a field
 * that the user has not typed in); the caret moves only then.
 */
function sync_element(elm: Node | undefined, data: VNode["data"]): void {
  const sync = data?.sync as { checked?: boolean; value?: string } | undefined;
  if (!sync || !elm) return;
  const input = elm as HTMLInputElement;
  if (sync.checked !== undefined && input.checked !== sync.checked) {
    input.checked = sync.checked;
  }
  if (sync.value !== undefined && input.value !== sync.value) {
    input.value = sync.value;
  }
}

const syncModule: Module = {
  create: (_old, vnode) => sync_element(vnode.elm, vnode.data),
  update: (_old, vnode) => sync_element(vnode.elm, vnode.data),
};

const patch = init([classModule, propsModule, attributesModule, styleModule, eventListenersModule, syncModule]);

/** Starts a program in `root` (which the first render replaces) and returns its ports. */
export function start<Model, Msg>(root: Element, program: Program<Model, Msg>): Running<Msg> {
  let model = program.init;
  const listeners = new Map<string, Array<(value: unknown) => void>>();
  const ctx: CmdContext<Msg> = {
    dispatch: (msg) => dispatch(msg),
    send_port: (name, value) => {
      for (const l of listeners.get(name) ?? []) l(value);
    },
  };
  let current: VNode | Element = root;
  let rendering = false;
  const queue: Msg[] = [];

  function render(): void {
    current = patch(current, program.view(model, dispatch));
  }

  // Messages dispatched while an update or a render is running (for instance by a
  // command that answers at once) are queued and handled in order afterwards.
  function dispatch(msg: Msg): void {
    queue.push(msg);
    if (rendering) return;
    rendering = true;
    try {
      while (queue.length > 0) {
        const next = queue.shift() as Msg;
        const [m, cmds] = program.update(next, model);
        model = m;
        render();
        for (const cmd of cmds) cmd(ctx);
      }
    } finally {
      rendering = false;
    }
  }

  rendering = true;
  render();
  rendering = false;
  return {
    dispatch,
    subscribe: (port, listener) => {
      const list = listeners.get(port) ?? [];
      list.push(listener);
      listeners.set(port, list);
    },
  };
}
