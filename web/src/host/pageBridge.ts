// The page interface that the desktop window shell puts on the page's global object before any
// script runs. Everything crosses it as JSON text, because the bridge does not keep the key
// order of objects: calls carry their arguments as JSON text, answers and event payloads come
// back as JSON text, and a refused call rejects with the command's plain message text.

/** Name of the global that holds the page interface; its presence is what `isDesktop` tests. */
export const kPageBridgeGlobal = '__PAVLET_DESKTOP__';

export interface PageBridge {
  /**
   * Calls a desktop command ("list_offices", ...) or a shell command ("plugin:window|minimize",
   * ...) with its arguments as JSON text. Resolves with the answer as JSON text; rejects with the
   * failure's plain text (or an Error carrying it).
   */
  invoke(command: string, argsJson: string): Promise<unknown>;
  /**
   * Subscribes to a host event ("pavlet://office-requested", the window's resizes, ...); the
   * handler receives the payload as JSON text. Gives back the function that ends the
   * subscription.
   */
  listen(event: string, handler: (payloadJson: string) => void): () => void;
  /** The label of the window the page runs in ("main"). */
  window: string;
  /** The program's version. */
  version: string;
}

/** The page interface, or undefined when the page does not run in the desktop window. */
export function pageBridge(): PageBridge | undefined {
  const candidate = (globalThis as Record<string, unknown>)[kPageBridgeGlobal];
  return candidate !== null && typeof candidate === 'object' ? (candidate as PageBridge) : undefined;
}
