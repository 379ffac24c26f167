// Material-style widgets as virtual-DOM helpers; their look lives in kit.css.
//
// Floating labels float by CSS alone (focus or non-empty field), so the kit keeps no
// state of its own. Every text passed in becomes a text node, never markup.

import { h, type VNode } from "snabbdom";

/** What a widget may hold: another node, or a text that becomes a text node. */
export type Child = VNode | string;

/** The page's frame: an empty header bar above the content. */
export function layout(content: Child[]): VNode {
  return h("div.kit-layout", [h("header.kit-layout__header"), h("main.kit-layout__content", content)]);
}

/** A fourth-level heading; `id` lets a group name itself after it. */
export function heading4(text: string, id?: string): VNode {
  return h("h4", id ? { attrs: { id } } : {}, text);
}

/**
 * A group of radio buttons that assistive technology announces under the heading
 * with the id `labelled_by`.
 */
export function radio_group(labelled_by: string, radios: VNode[]): VNode {
  return h("div.radio-row", { attrs: { role: "radiogroup", "aria-labelledby": labelled_by } }, radios);
}

/** A row of cells; `no_spacing` drops the gaps between them. */
export function grid(cells: VNode[], opts: { no_spacing?: boolean } = {}): VNode {
  return h("div.kit-grid", { class: { "kit-grid--no-spacing": !!opts.no_spacing } }, cells);
}

/** A cell of a grid, `columns` of its twelve columns wide (kit.css has widths for 4 and 6). */
export function cell(columns: number, children: Child[]): VNode {
  return h(`div.kit-cell.kit-cell--${columns}-col`, children);
}

/** A switch whose checked state is always the given one: toggling only reports. */
export function switch_(id: string, label: string, checked: boolean, on_toggle: () => void): VNode {
  return h("label.kit-switch", { attrs: { for: id }, class: { "is-checked": checked } }, [
    h("input.kit-switch__input", {
      attrs: { type: "checkbox", id, role: "switch" },
      sync: { checked },
      on: { change: on_toggle },
    }),
    h("span.kit-switch__track"),
    h("span.kit-switch__thumb"),
    h("span.kit-switch__label", label),
  ]);
}

/**
 * A radio button of the group named `group`, showing `label`; like the switch it is checked only
 * when `checked` says so, and choosing it only reports.
 */
export function radio(id: string, group: string, label: string, checked: boolean, on_choose: () => void): VNode {
  return h("label.kit-radio", { attrs: { for: id }, class: { "is-checked": checked } }, [
    h("input.kit-radio__button", {
      attrs: { type: "radio", id, name: group, value: label },
      sync: { checked },
      on: { change: on_choose },
    }),
    h("span.kit-radio__outer"),
    h("span.kit-radio__inner"),
    h("span.kit-radio__label", label),
  ]);
}

/** How a text field behaves beyond its label and value; all optional. */
export interface FieldOpts {
  /**
   * A short text shown under the field, in the error colour, while it is set; the
   * field is then marked invalid for assistive technology too.
   */
  error?: string | null;
  /** Called with the whole text after each edit. */
  on_input?: (text: string) => void;
  on_blur?: () => void;
  on_focus?: () => void;
  /** Makes the field a text area of this many rows. */
  rows?: number;
  readonly?: boolean;
}

/** A text field (or, with `rows`, a text area) with a floating label. */
export function textfield(id: string, label: string, value: string, opts: FieldOpts = {}): VNode {
  const on: Record<string, (e: Event) => void> = {};
  if (opts.on_input) {
    const f = opts.on_input;
    on.input = (e) => f((e.target as HTMLInputElement).value);
  }
  if (opts.on_blur) on.blur = opts.on_blur;
  if (opts.on_focus) on.focus = opts.on_focus;
  // The blank placeholder lets the stylesheet tell an empty field from a filled one.
  const attrs: Record<string, string | number | boolean> = { id, placeholder: " " };
  if (opts.readonly) attrs.readonly = true;
  const error = opts.error ?? null;
  const error_id = `${id}-error`;
  if (error !== null) {
    attrs["aria-invalid"] = "true";
    attrs["aria-describedby"] = error_id;
  }
  const control =
    opts.rows !== undefined
      ? h("textarea.kit-textfield__input", { attrs: { ...attrs, rows: opts.rows }, sync: { value }, on })
      : h("input.kit-textfield__input", { attrs: { ...attrs, type: "text" }, sync: { value }, on });
  return h("div.kit-textfield", { class: { "kit-textfield--textarea": opts.rows !== undefined, "is-invalid": error !== null } }, [
    control,
    h("label.kit-textfield__label", { attrs: { for: id } }, label),
    ...(error !== null ? [h("span.kit-textfield__error", { attrs: { id: error_id } }, error)] : []),
  ]);
}

/** What a range slider shows and reports. */
export interface SliderOpts {
  id: string;
  min: number;
  max: number;
  step: number;
  value: number;
  /** The name that assistive technology reads for the slider. */
  label: string;
  /** The value as assistive technology reads it, in place of the bare number. */
  value_text: string;
  /** Called with the new value while the slider moves and when it is let go. */
  on_value: (v: number) => void;
}

/** A range slider that shows `value` and reports each move through `on_value`. */
export function slider(opts: SliderOpts): VNode {
  const { id, min, max, step, on_value } = opts;
  const handler = (e: Event) => on_value(Number((e.target as HTMLInputElement).value));
  return h("input.kit-slider", {
    attrs: { id, type: "range", min, max, step, "aria-label": opts.label, "aria-valuetext": opts.value_text },
    sync: { value: String(opts.value) },
    on: { input: handler, change: handler },
  });
}

/** A push button; `raised` gives it the filled look of the page's main action. */
export function button(label: string, on_click: () => void, opts: { raised?: boolean; id?: string } = {}): VNode {
  return h(
    "button.kit-button",
    { attrs: { type: "button", ...(opts.id ? { id: opts.id } : {}) }, class: { "kit-button--raised": !!opts.raised }, on: { click: on_click } },
    label,
  );
}

/**
 * A progress bar that either runs without end or stands at zero; `label` is its
 * accessible name.
 */
export function progress(label: string, indeterminate: boolean): VNode {
  return h(
    "div.kit-progress",
    {
      class: { "kit-progress--indeterminate": indeterminate },
      attrs: { role: "progressbar", "aria-label": label, "aria-valuemin": 0, "aria-valuemax": 100, ...(indeterminate ? {} : { "aria-valuenow": 0 }) },
    },
    [h("div.kit-progress__bar")],
  );
}

/** A raised card: a title, the supporting content, and a row of actions. */
export function card(opts: { title: Child[]; supporting: Child[]; actions: Child[]; style?: Record<string, string> }): VNode {
  return h("div.kit-card.kit-shadow--8dp", { style: opts.style ?? {} }, [
    h("div.kit-card__title", opts.title),
    h("div.kit-card__supporting-text", opts.supporting),
    h("div.kit-card__actions", opts.actions),
  ]);
}
