import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { errorText, withRetries } from '@/host/errors';

describe('errorText', () => {
  it.each<[string, unknown, string | undefined, string]>([
    ['a text as it is', 'Host not ready.', 'x', 'Host not ready.'],
    ['a blank text gives the fallback', '   ', 'x', 'x'],
    ['an empty text gives the fallback', '', 'x', 'x'],
    ["an Error's message", new Error('Failed to fetch'), 'x', 'Failed to fetch'],
    ['an Error without a message gives the fallback', new Error(''), 'x', 'x'],
    ['an object with an error code', { error: 'too_large' }, 'x', 'too_large'],
    ['message before error', { message: 'm', error: 'e' }, 'x', 'm'],
    ['a blank message falls to error', { message: ' ', error: 'e' }, 'x', 'e'],
    ['a non-text error field gives the fallback', { error: 413 }, 'x', 'x'],
    ['null gives the fallback', null, 'x', 'x'],
    ['the fallback defaults to the text form', 42, undefined, '42'],
  ])('%s', (_name, failure, fallback, expected) => {
    expect(fallback === undefined ? errorText(failure) : errorText(failure, fallback)).toBe(expected);
  });
});

describe('withRetries', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('answers the first success and waits the delay after each failure before it', async () => {
    let calls = 0;
    const op = vi.fn(async () => {
      calls++;
      if (calls < 3) throw new Error(`try ${calls}`);
      return 'ok';
    });
    let result: string | undefined;
    void withRetries(op, 5, 100, 'fallback').then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(0);
    expect(op).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(99);
    expect(op).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(op).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(100);
    expect(op).toHaveBeenCalledTimes(3);
    expect(result).toBe('ok');
    await vi.advanceTimersByTimeAsync(1000);
    expect(op).toHaveBeenCalledTimes(3);
  });

  it('waits after the last failure too, then fails with its text', async () => {
    let calls = 0;
    const op = async () => {
      calls++;
      throw new Error(`failure ${calls}`);
    };
    let failure: unknown;
    void withRetries(op, 3, 150, 'fallback').catch((e) => (failure = e));
    await vi.advanceTimersByTimeAsync(3 * 150 - 1);
    expect(calls).toBe(3);
    expect(failure).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect((failure as Error).message).toBe('failure 3');
  });

  it.each<[string, unknown, number]>([
    ['a failure without any text', new Error(''), 2],
    ['a failure that is no text at all', 503, 2],
    ['no attempt at all', undefined, 0],
  ])('uses the fallback for %s', async (_name, thrown, attempts) => {
    const p = withRetries(() => Promise.reject(thrown), attempts, 10, 'Host servers not ready');
    const seen = p.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(20);
    expect(await seen).toBe('Host servers not ready');
  });
});
