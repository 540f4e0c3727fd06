// The desktop window's side of every bridge call (loaded only in the desktop window, on first
// use). Arguments go out as JSON text and answers come back as JSON text; see pageBridge.ts.

import { kNotInDesktop, type DesktopWindow, type PickFileOptions, type SaveDialogOptions } from './desktopTypes';
import { errorText } from './errors';
import { pageBridge, type PageBridge } from './pageBridge';

export const kNoAnswer = 'No answer from the host program.';
export const kUnreadableAnswer = 'The host program answered with something unreadable.';
const kRefused = 'The host program refused the call.';

/** Event with which the window shell reports each resize of the window. */
export const kWindowResizedEvent = 'pavlet://window-resized';

function bridge(): PageBridge {
  const b = pageBridge();
  if (!b) throw new Error(kNotInDesktop);
  return b;
}

/**
 * Reads one answer of the bridge. The shell resolves a call it never answered with nothing at
 * all, so nothing is a failure, never a success; JSON text is parsed.
 */
export function readAnswer(answer: unknown): unknown {
  if (answer === undefined || answer === null) throw new Error(kNoAnswer);
  if (typeof answer !== 'string') return answer;
  try {
    return JSON.parse(answer);
  } catch {
    throw new Error(kUnreadableAnswer);
  }
}

export async function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  let answer: unknown;
  try {
    answer = await bridge().invoke(command, JSON.stringify(args ?? {}));
  } catch (failure) {
    throw new Error(errorText(failure, kRefused));
  }
  return readAnswer(answer) as T;
}

export async function listenHostEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return bridge().listen(event, (payloadJson) => {
    let payload: unknown;
    try {
      payload = typeof payloadJson === 'string' ? JSON.parse(payloadJson) : payloadJson;
    } catch {
      return; // an unreadable payload is dropped; the event carries nothing the page can use
    }
    handler(payload as T);
  });
}

function windowCommand<T>(command: string): Promise<T> {
  return invokeCommand<T>(`plugin:window|${command}`, { label: bridge().window });
}

export async function currentWindow(): Promise<DesktopWindow> {
  return {
    isFullscreen: async () => (await windowCommand<unknown>('is_fullscreen')) === true,
    isMaximized: async () => (await windowCommand<unknown>('is_maximized')) === true,
    onResized: (handler) => bridge().listen(kWindowResizedEvent, () => handler()),
    startDragging: async () => void (await windowCommand('start_dragging')),
    minimize: async () => void (await windowCommand('minimize')),
    toggleMaximize: async () => void (await windowCommand('toggle_maximize')),
    close: async () => void (await windowCommand('close')),
  };
}

/** A picker answers a path, a list of paths (the first one counts) or null when cancelled. */
export function firstPath(answer: unknown): string | null {
  if (Array.isArray(answer)) answer = answer[0];
  return typeof answer === 'string' ? answer : null;
}

export async function pickDirectory(title: string): Promise<string | null> {
  return firstPath(await invokeCommand('plugin:dialog|open', { title, directory: true, multiple: false }));
}

/**
 * The path a file dialog answered, as the page can use it: a text as it is; a list's first entry;
 * an object's text "path"; a "file://" address as its path, percent-decoded (with the leading "/"
 * dropped before a drive letter, "file:///C:/a.png" being "C:/a.png"). Null for nothing or an
 * empty path.
 */
export function pickedPath(answer: unknown): string | null {
  if (Array.isArray(answer)) answer = answer[0];
  if (answer !== null && typeof answer === 'object' && typeof (answer as { path?: unknown }).path === 'string') {
    answer = (answer as { path: string }).path;
  }
  if (typeof answer !== 'string') return null;
  let path = answer;
  if (path.startsWith('file://')) {
    try {
      path = decodeURIComponent(new URL(path).pathname);
      if (/^\/[A-Za-z]:\//.test(path)) path = path.slice(1);
    } catch {
      path = path.slice('file://'.length);
    }
  }
  return path === '' ? null : path;
}

export async function pickFile(options: PickFileOptions): Promise<string | null> {
  const path = pickedPath(
    await invokeCommand('plugin:dialog|open', {
      title: options.title,
      filters: options.filters ?? [],
      directory: false,
      multiple: false,
    }),
  );
  if (path !== null) pickedPaths.add(path);
  return path;
}

export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return firstPath(
    await invokeCommand('plugin:dialog|save', {
      title: options.title,
      defaultPath: options.defaultPath,
      filters: options.filters ?? [],
    }),
  );
}

export async function openUrl(url: string): Promise<void> {
  await invokeCommand('plugin:opener|open_url', { url });
}

export async function getAppVersion(): Promise<string> {
  return bridge().version;
}

// The local files the user picked in this page's dialogs: the only ones the page may show through
// the shell's asset scheme. A path written into a shared document by someone else never is.
const pickedPaths = new Set<string>();

export const kNotPicked = 'Only a file picked on this page can be shown.';

/** The address under which the window's web view loads a local file this page picked. */
export async function toAssetUrl(path: string): Promise<string> {
  if (!pickedPaths.has(path)) throw new Error(kNotPicked);
  return `pavlet-asset://localhost/${encodeURIComponent(path)}`;
}
