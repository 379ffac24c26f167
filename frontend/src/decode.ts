// JSON decoders that turn an untrusted JSON value into a typed one or an error text.
//
// A failure names the path of the offending value (json.a.b), shows that value and
// says what was expected, for example:
//
//   Problem with the value at json.frontdesk.gain_auto:
//
//       "Sometimes"
//
//   Could not parse AutoMode

/** A decoded value, or what was wrong with the input. */
export type Result<T> = { ok: true; value: T } | { ok: false; error: DecodeError };

/** Why a value did not decode: the value, where it sat, and what was expected there. */
export interface DecodeError {
  /** Member names and item indices from the outer value to the offending one. */
  path: string[];
  value: unknown;
  message: string;
}

/** Turns an untrusted JSON value into a `T`, or says why it cannot. */
export type Decoder<T> = (value: unknown) => Result<T>;

/** The type of the values that a decoder gives: a decoded record's type is written once, as its decoder. */
export type Decoded<T> = T extends Decoder<infer V> ? V : never;

const ok = <T>(value: T): Result<T> => ({ ok: true, value });
const err = <T>(value: unknown, message: string): Result<T> => ({ ok: false, error: { path: [], value, message } });

function is_object(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** A string; anything else fails with "Expecting a STRING". */
export const string: Decoder<string> = (v) => (typeof v === "string" ? ok(v) : err(v, "Expecting a STRING"));
/** A boolean; anything else fails with "Expecting a BOOL". */
export const bool: Decoder<boolean> = (v) => (typeof v === "boolean" ? ok(v) : err(v, "Expecting a BOOL"));
/** Any number; anything else fails with "Expecting a FLOAT". */
export const float: Decoder<number> = (v) => (typeof v === "number" ? ok(v) : err(v, "Expecting a FLOAT"));
/** A number without a fraction; anything else fails with "Expecting an INT". */
export const int: Decoder<number> = (v) =>
  typeof v === "number" && Number.isInteger(v) ? ok(v) : err(v, "Expecting an INT");
/** An object (not null, not an array), its members left undecoded; anything else fails with "Expecting an OBJECT". */
export const object: Decoder<Record<string, unknown>> = (v) => (is_object(v) ? ok(v) : err(v, "Expecting an OBJECT"));
/** Any value, taken as it is (for values the page only echoes back). */
export const value: Decoder<unknown> = (v) => ok(v);

/** `inner`'s value, or `fallback` when `inner` fails. */
export function or_else<T>(inner: Decoder<T>, fallback: T): Decoder<T> {
  return (v) => {
    const r = inner(v);
    return r.ok ? r : ok(fallback);
  };
}

/**
 * The items of an array that `inner` takes, in order; items it refuses are left out, and
 * anything but an array is an empty list.
 */
export function items_taken<T>(inner: Decoder<T>): Decoder<T[]> {
  return (v) => {
    if (!Array.isArray(v)) return ok([]);
    const out: T[] = [];
    for (const item of v) {
      const r = inner(item);
      if (r.ok) out.push(r.value);
    }
    return ok(out);
  };
}

/**
 * The first `decoders.length` items of an array, each decoded by its own decoder; more items
 * are ignored.
 */
export function leading<T extends unknown[]>(...decoders: { [K in keyof T]: Decoder<T[K]> }): Decoder<T> {
  return (v) => {
    if (!Array.isArray(v) || v.length < decoders.length) return err(v, `Expecting an ARRAY of at least ${decoders.length} items`);
    const out: unknown[] = [];
    for (let i = 0; i < decoders.length; ++i) {
      const r = decoders[i](v[i]);
      if (!r.ok) return { ok: false, error: { ...r.error, path: [String(i), ...r.error.path] } };
      out.push(r.value);
    }
    return ok(out as T);
  };
}

/** null becomes `null`, anything else goes through `inner`. */
export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v) => {
    if (v === null) return ok(null);
    const r = inner(v);
    if (r.ok) return r;
    return err(v, `${r.error.message}, or null`);
  };
}

/** A string that must be one of `names`; any other string fails with `message`. */
export function enumeration<T extends string>(names: readonly T[], message: string): Decoder<T> {
  return (v) => {
    const s = string(v);
    if (!s.ok) return s;
    return (names as readonly string[]).includes(s.value) ? ok(s.value as T) : err(v, message);
  };
}

/** The member `name` of an object, decoded by `inner`; a missing member is an error. */
export function field<T>(name: string, inner: Decoder<T>): Decoder<T> {
  return (v) => {
    if (!is_object(v)) return err(v, `Expecting an OBJECT with a field named \`${name}\``);
    if (!Object.prototype.hasOwnProperty.call(v, name)) {
      return err(v, `Expecting an OBJECT with a field named \`${name}\``);
    }
    const r = inner(v[name]);
    if (r.ok) return r;
    return { ok: false, error: { ...r.error, path: [name, ...r.error.path] } };
  };
}

/**
 * The member `name` of an object decoded by `inner`, which is given `undefined` when the
 * member is absent.
 */
export function optional_field<T>(name: string, inner: Decoder<T>): Decoder<T> {
  return (v) => {
    if (!is_object(v)) return err(v, `Expecting an OBJECT with a field named \`${name}\``);
    return field(name, inner)(Object.prototype.hasOwnProperty.call(v, name) ? v : { ...v, [name]: undefined });
  };
}

type Fields<T> = { [K in keyof T]: Decoder<T[K]> };

/** One value decoded by every decoder of `parts`, the results gathered under the same names. */
export function shape<T>(parts: Fields<T>): Decoder<T> {
  return (v) => {
    const out: Partial<T> = {};
    for (const key of Object.keys(parts) as Array<keyof T & string>) {
      const r = parts[key](v);
      if (!r.ok) return r;
      out[key] = r.value;
    }
    return ok(out as T);
  };
}

/** An object with every member of `fields` (other members are ignored). */
export function record<T>(fields: Fields<T>): Decoder<T> {
  const parts: Partial<Fields<T>> = {};
  for (const key of Object.keys(fields) as Array<keyof T & string>) parts[key] = field(key, fields[key]);
  return shape(parts as Fields<T>);
}

function show(value: unknown): string {
  const text = JSON.stringify(value, null, 4) ?? String(value);
  return text.split("\n").map((line) => "    " + line).join("\n");
}

/** The text of a failure as the page shows it: the path, the offending value indented, and the problem. */
export function error_to_string(e: DecodeError): string {
  const at = ["json", ...e.path].join(".");
  return `Problem with the value at ${at}:\n\n${show(e.value)}\n\n${e.message}`;
}

