// The parts of node's own test modules that the unit tests use, typed here so that the
// type check covers the tests without a dependency on node's full type package. The
// signatures are node's: the assertions narrow what they check, as node's do.

declare module "node:test" {
  /** Runs `fn` as one test named `name`; a returned promise is awaited. */
  export function test(name: string, fn: () => void | Promise<void>): Promise<void>;
  /** As above; a `skip` text leaves the test out and says why. */
  export function test(name: string, options: { skip?: string | false }, fn: () => void | Promise<void>): Promise<void>;
}

declare module "node:child_process" {
  /** Runs a program to its end and gathers its standard output. */
  export function spawnSync(
    command: string,
    args: readonly string[],
    options: { encoding: "utf8" },
  ): { status: number | null; stdout: string; stderr: string; error?: Error };
}

declare module "node:process" {
  /** The environment of this process. */
  export const env: Record<string, string | undefined>;
}

declare module "node:assert/strict" {
  /** Fails unless `value` is truthy. */
  function ok(value: unknown, message?: string | Error): asserts value;
  /** Fails unless `actual` and `expected` are the same value (`Object.is`). */
  function equal<T>(actual: unknown, expected: T, message?: string | Error): asserts actual is T;
  /** Fails unless `actual` and `expected` have the same members and prototypes, compared deeply. */
  function deepEqual<T>(actual: unknown, expected: T, message?: string | Error): asserts actual is T;

  interface Assert {
    ok: typeof ok;
    equal: typeof equal;
    deepEqual: typeof deepEqual;
  }
  const assert: Assert;
  export default assert;
}
