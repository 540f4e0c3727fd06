// Every failure reaches the user as one message text. Host calls fail in several shapes: a plain
// text from a desktop command, an Error from fetch, an object from the office API.

function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

/**
 * The message of a failure: a non-blank text as it is; else an Error's message; else an object's
 * non-blank "message" or "error" field; else the fallback, which defaults to the value as text.
 */
export function errorText(failure: unknown, fallback: string = String(failure)): string {
  if (typeof failure === 'string') return nonBlank(failure) ? failure : fallback;
  if (failure instanceof Error) return nonBlank(failure.message) ? failure.message : fallback;
  if (failure !== null && typeof failure === 'object') {
    const { message, error } = failure as { message?: unknown; error?: unknown };
    if (nonBlank(message)) return message;
    if (nonBlank(error)) return error;
  }
  return fallback;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * Runs `operation` up to `attempts` times and answers its first success. Every failure, the last
 * one included, is followed by a wait of `delayMs`; when all failed, fails with the last
 * failure's text (or `fallback`).
 */
export async function withRetries<T>(
  operation: () => Promise<T>,
  attempts: number,
  delayMs: number,
  fallback: string,
): Promise<T> {
  let last: unknown = undefined;
  for (let attempt = 0; attempt < attempts; attempt++) {
    try {
      return await operation();
    } catch (failure) {
      last = failure;
      await sleep(delayMs);
    }
  }
  throw new Error(errorText(last, fallback));
}
