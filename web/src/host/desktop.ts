// The page side of the desktop bridge. `isDesktop` and `desktopPlatform` answer at once; every
// other function loads the module that talks to the window shell on its first use, so a browser
// never loads it (each of them refuses in a browser without loading anything).

import { kNotInDesktop, type DesktopPlatform, type DesktopWindow, type PickFileOptions, type SaveDialogOptions } from './desktopTypes';
import { pageBridge } from './pageBridge';

export { kNotInDesktop };
export type { DesktopPlatform, DesktopWindow, FileFilter, PickFileOptions, SaveDialogOptions } from './desktopTypes';

export function isDesktop(): boolean {
  return pageBridge() !== undefined;
}

export function desktopPlatform(userAgent: string = globalThis.navigator?.userAgent ?? ''): DesktopPlatform | null {
  if (!isDesktop()) return null;
  if (userAgent.includes('Mac OS X')) return 'macos';
  if (userAgent.includes('Windows')) return 'windows';
  return 'linux';
}

type Impl = typeof import('./desktopImpl');

function impl(): Promise<Impl> {
  if (!isDesktop()) return Promise.reject(new Error(kNotInDesktop));
  return import('./desktopImpl');
}

/** Runs a desktop command; answers its result, or fails with the command's message text. */
export async function invokeCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await impl()).invokeCommand<T>(command, args);
}

/** Subscribes to a host event; the handler gets the payload only. Gives back the unsubscribe. */
export async function listenHostEvent<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return (await impl()).listenHostEvent<T>(event, handler);
}

export async function currentWindow(): Promise<DesktopWindow> {
  return (await impl()).currentWindow();
}

export async function pickDirectory(title: string): Promise<string | null> {
  return (await impl()).pickDirectory(title);
}

export async function pickFile(options: PickFileOptions): Promise<string | null> {
  return (await impl()).pickFile(options);
}

export async function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return (await impl()).saveDialog(options);
}

export async function openUrl(url: string): Promise<void> {
  return (await impl()).openUrl(url);
}

export async function getAppVersion(): Promise<string> {
  return (await impl()).getAppVersion();
}

export async function toAssetUrl(path: string): Promise<string> {
  return (await impl()).toAssetUrl(path);
}
