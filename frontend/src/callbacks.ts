// The callbacks that the page posts to the program: their names, and the body of each post.

/** The name of every callback the page posts; the page posts no other. */
export const CALLBACK_NAMES = ["to_camera", "reset_background", "firehose_callback"] as const;

export type CallbackName = (typeof CALLBACK_NAMES)[number];

/** The JSON body of a POST to "callback". */
export function callback_body(name: CallbackName, args: unknown): string {
  return JSON.stringify({ name, args });
}
