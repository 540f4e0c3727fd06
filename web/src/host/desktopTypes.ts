// What the desktop bridge's two halves share: the page side (desktop.ts), which every page loads,
// and the window side (desktopImpl.ts), which only the desktop window loads on first use.

export type DesktopPlatform = 'macos' | 'windows' | 'linux';

export interface DesktopWindow {
  isFullscreen(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  /** Calls `handler` on every resize of the window; gives back the function that stops it. */
  onResized(handler: () => void): () => void;
  /** Lets the window shell move the window with the pointer that is pressed now. */
  startDragging(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface PickFileOptions {
  title?: string;
  filters?: FileFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export const kNotInDesktop = 'This works only in the Pavlet desktop window.';
