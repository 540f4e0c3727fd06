import jsQR from 'jsqr';
import { describe, expect, it } from 'vitest';
import { addressList, networkLine, qrAddress, type JoinFacts } from '@/connect/addresses';
import { qrModules, qrSvg } from '@/connect/qr';
import { chipView, type RoomFacts, type RuntimeStatus } from '@/connect/statusChip';

const facts = (localIps: string[], pageHost = '192.168.1.20', httpPort: unknown = 3883): JoinFacts => ({
  localIps,
  httpPort,
  pageHost,
});

describe('the QR address', () => {
  it.each<[string, JoinFacts, string | null]>([
    ['a private address after a link-local one', facts(['169.254.3.4', '192.168.1.20']), 'http://192.168.1.20:3883'],
    ['only a carrier-grade address', facts(['100.64.0.5']), 'http://100.64.0.5:3883'],
    ['172.16 to 172.31 are private', facts(['172.15.0.1', '172.31.9.9']), 'http://172.31.9.9:3883'],
    ['172.32 is not private', facts(['172.32.0.1', '8.8.4.4']), 'http://172.32.0.1:3883'],
    ['10.x is private', facts(['100.64.0.5', '10.1.2.3']), 'http://10.1.2.3:3883'],
    ['no local address: the page host', facts([], 'hall-pc'), 'http://hall-pc:3883'],
    ['no local address at localhost: none', facts([], 'localhost'), null],
    ['no local address and no host name: none', facts([], ''), null],
    ['texts that are no IPv4 address are never used', facts(['evil.example/x?', '300.1.1.1'], 'localhost'), null],
    ['a port that is no port gives none', facts(['10.0.0.5'], 'x', 'javascript:'), null],
  ])('%s', (_name, f, expected) => {
    expect(qrAddress(f)).toBe(expected);
  });
});

describe('the address list', () => {
  it.each<[string, JoinFacts, string[]]>([
    [
      'the announced name first, then every address in order',
      facts(['169.254.3.4', '192.168.1.20']),
      ['http://pavlet.local:3883', 'http://169.254.3.4:3883', 'http://192.168.1.20:3883'],
    ],
    ['only a carrier-grade address', facts(['100.64.0.5']), ['http://pavlet.local:3883', 'http://100.64.0.5:3883']],
    ['no local address: the page host', facts([], 'hall-pc'), ['http://hall-pc:3883']],
    ['no local address at localhost', facts([], 'localhost'), ['http://localhost:3883']],
    ['no local address and no host name', facts([], ''), ['http://localhost:3883']],
    ['a port sent as digits', facts(['10.0.0.5'], 'x', '4000'), ['http://pavlet.local:4000', 'http://10.0.0.5:4000']],
  ])('%s', (_name, f, expected) => {
    expect(addressList(f)).toEqual(expected);
  });
});

describe('the network line', () => {
  it.each<[string, Parameters<typeof networkLine>[0], string]>([
    ['Wi-Fi with a name', { kind: 'wifi', ssid: 'Hall 2' }, 'Wi-Fi: Hall 2'],
    ['Wi-Fi without a name', { kind: 'wifi', ssid: null }, 'Wi-Fi'],
    ['Wi-Fi with an empty name', { kind: 'wifi', ssid: '' }, 'Wi-Fi'],
    ['a wired LAN', { kind: 'lan', ssid: null }, 'Wired LAN'],
    ['any other kind', { kind: 'ethernet', ssid: 'x' }, 'Wired LAN'],
    ['no network facts', null, 'Wired LAN'],
  ])('%s', (_name, network, expected) => {
    expect(networkLine(network)).toBe(expected);
  });
});

describe('the runtime status chip', () => {
  const room = (over: Partial<RoomFacts> = {}): RoomFacts => ({
    status: 'connected',
    synced: true,
    boardOpenFailed: false,
    ...over,
  });

  it.each<[RuntimeStatus, RoomFacts, boolean, string, string]>([
    ['error', room({ boardOpenFailed: true }), true, 'error', 'Error'],
    // a board the host cannot open never finishes starting: its error shows all the same
    ['idle', room({ boardOpenFailed: true }), true, 'board-error', 'Board could not be opened'],
    ['starting', room({ boardOpenFailed: true, status: 'connecting', synced: false }), false, 'board-error', 'Board could not be opened'],
    ['starting', room(), false, 'starting', 'Starting…'],
    ['ready', room({ boardOpenFailed: true, status: 'disconnected' }), true, 'board-error', 'Board could not be opened'],
    ['ready', room({ status: 'connecting', synced: false }), true, 'degraded', 'Not saving to disk'],
    ['ready', room({ status: 'connecting', synced: false }), false, 'connecting', 'Connecting…'],
    ['ready', room({ status: 'disconnected', synced: true }), false, 'offline', 'Offline'],
    ['ready', room(), false, 'synced', 'Synced'],
    ['ready', room({ synced: false }), false, 'connected', 'Connected'],
  ])('runtime %s, room %j, degraded %s: %s', (runtime, r, degraded, state, label) => {
    const view = chipView(runtime, null, r, degraded);
    expect([view.state, view.label]).toEqual([state, label]);
  });

  it.each<[RuntimeStatus, string | null, RoomFacts, boolean, string]>([
    ['error', 'Board runtime failed to load the engine', room(), false, 'Board runtime failed to load the engine'],
    ['error', null, room(), false, 'Error'],
    ['ready', null, room(), true, 'The host cannot write to its disk.'],
    ['ready', null, room({ boardOpenFailed: true }), false, "The host cannot open this board's database."],
    ['ready', null, room({ status: 'disconnected' }), false, 'Offline'],
  ])('hover text for %s', (runtime, error, r, degraded, title) => {
    expect(chipView(runtime, error, r, degraded).title.startsWith(title)).toBe(true);
  });
});

describe('the QR code', () => {
  // Renders the modules as pixels (4 per module) and reads them back with an independent decoder.
  function decode(modules: boolean[][]): string | null {
    const scale = 4;
    const quiet = 4;
    const size = (modules.length + 2 * quiet) * scale;
    const pixels = new Uint8ClampedArray(size * size * 4).fill(255);
    modules.forEach((row, r) =>
      row.forEach((dark, c) => {
        if (!dark) return;
        for (let y = 0; y < scale; y++)
          for (let x = 0; x < scale; x++) {
            const i = (((r + quiet) * scale + y) * size + (c + quiet) * scale + x) * 4;
            pixels.fill(0, i, i + 3);
          }
      }),
    );
    return jsQR(pixels, size, size)?.data ?? null;
  }

  it.each<[string, number]>([
    // at level L in byte mode version 1 holds 17 bytes, version 2 32, version 3 53
    ['http://10.0.0.5:1', 21],
    ['http://10.0.0.5:3883', 25],
    ['http://192.168.1.20:3883', 25],
    ['http://192.168.100.200:65535/folders', 29],
    ['http://hôte.example:3883', 25], // UTF-8 bytes in byte mode
  ])('%s reads back from a code of %d modules a side', (text, size) => {
    const modules = qrModules(text);
    expect(modules.length).toBe(size);
    expect(decode(modules)).toBe(text);
  });

  it('draws ten units per module with a quiet border of one module', () => {
    const modules = qrModules('http://192.168.1.20:3883');
    const { size, path } = qrSvg(modules);
    expect(size).toBe((25 + 2) * 10);
    const dark = modules.flat().filter(Boolean).length;
    expect(path.match(/M/g)).toHaveLength(dark);
    // the top-left finder pattern's corner module sits one module in
    expect(path.startsWith('M10 10h10v10h-10z')).toBe(true);
  });
});
