// The room sockets of a page, passed through the test so that it can cut, drop or stall them.
import type { Page, WebSocketRoute } from '@playwright/test';

/**
 * The page's room sockets pass through the test: `cut` closes both ends and refuses new ones
 * until `heal`; `stall` stops all traffic of the current and later sockets without closing any.
 */
export class SocketControl {
  private mode: 'pass' | 'cut' | 'stall' = 'pass';
  private live: { client: WebSocketRoute; server: WebSocketRoute }[] = [];
  sockets = 0;

  static async install(page: Page): Promise<SocketControl> {
    const control = new SocketControl();
    await page.routeWebSocket(/\/office:/, (client) => control.take(client));
    return control;
  }

  private take(client: WebSocketRoute): void {
    this.sockets++;
    if (this.mode === 'cut') {
      client.close({ code: 4000, reason: 'cut' });
      return;
    }
    const server = client.connectToServer();
    const pair = { client, server };
    this.live.push(pair);
    client.onMessage((m) => {
      if (this.mode === 'pass') server.send(m);
    });
    server.onMessage((m) => {
      if (this.mode === 'pass') client.send(m);
    });
    client.onClose((code, reason) => void server.close({ code, reason }));
    server.onClose((code, reason) => void client.close({ code, reason }));
  }

  /** Drops the current sockets at both ends (the host sees the connection end). */
  drop(): void {
    for (const { client, server } of this.live.splice(0)) {
      void server.close({ code: 1000, reason: '' });
      void client.close({ code: 4000, reason: 'dropped' });
    }
  }
  cut(): void {
    this.mode = 'cut';
    this.drop();
  }
  heal(): void {
    this.mode = 'pass';
  }
  stall(): void {
    this.mode = 'stall';
  }
}
