import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  currentWindow,
  desktopPlatform,
  invokeCommand,
  isDesktop,
  listenHostEvent,
  pickDirectory,
  saveDialog,
} from '@/host/desktop';
import { installBridge } from './support/fakes';

afterEach(() => vi.unstubAllGlobals());

describe('isDesktop and desktopPlatform', () => {
  it('answers false and null in a browser', () => {
    expect(isDesktop()).toBe(false);
    expect(desktopPlatform('Mozilla/5.0 (X11; Linux x86_64)')).toBeNull();
  });

  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'macos'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['', 'linux'],
  ])('reads %j as %s in the desktop window', (agent, platform) => {
    installBridge(() => null);
    expect(isDesktop()).toBe(true);
    expect(desktopPlatform(agent)).toBe(platform);
  });
});

describe('invokeCommand', () => {
  it('sends the arguments as JSON text and parses the answer, keeping its key order', async () => {
    const bridge = installBridge(() => '{"zeta":1,"alpha":2,"mid":3}');
    const answer = await invokeCommand<Record<string, number>>('create_office', { parentDir: '/srv', name: 'A' });
    expect(Object.keys(answer)).toEqual(['zeta', 'alpha', 'mid']);
    expect(bridge.calls).toEqual([{ command: 'create_office', args: { parentDir: '/srv', name: 'A' } }]);
  });

  it.each<[string, () => unknown, string]>([
    ['a call resolved with nothing', () => undefined, 'No answer from the host program.'],
    ['a call resolved with null', () => null, 'No answer from the host program.'],
    ['an answer that is not JSON', () => '{oops', 'The host program answered with something unreadable.'],
    ['a refusal as plain text', () => Promise.reject('Host not ready.'), 'Host not ready.'],
    ['a refusal as an Error', () => Promise.reject(new Error('That office is not in the register.')), 'That office is not in the register.'],
    ['a refusal without a text', () => Promise.reject(''), 'The host program refused the call.'],
  ])('fails for %s', async (_name, answer, message) => {
    installBridge(answer);
    await expect(invokeCommand('list_offices')).rejects.toThrow(message);
  });

  it('accepts the JSON text "null" as the answer of a command that answers nothing', async () => {
    installBridge(() => 'null');
    await expect(invokeCommand('forget_office', { id: 'a' })).resolves.toBeNull();
  });

  it('refuses in a browser', async () => {
    await expect(invokeCommand('list_offices')).rejects.toThrow('This works only in the Pavlet desktop window.');
  });
});

describe('events, pickers and the window', () => {
  it('hands the parsed payload to the handler until the subscription ends', async () => {
    const bridge = installBridge(() => null);
    const seen: unknown[] = [];
    const stop = await listenHostEvent('pavlet://office-requested', (p) => seen.push(p));
    bridge.emit('pavlet://office-requested', '/home/a/Office B');
    stop();
    bridge.emit('pavlet://office-requested', '/late');
    expect(seen).toEqual(['/home/a/Office B']);
  });

  it.each<[string, unknown, string | null]>([
    ['one path', '"/srv/a"', '/srv/a'],
    ['a list takes its first entry', '["/srv/a","/srv/b"]', '/srv/a'],
    ['an empty list is cancelled', '[]', null],
    ['null is cancelled', 'null', null],
  ])('a folder picker answering %s', async (_name, answer, expected) => {
    const bridge = installBridge(() => answer);
    expect(await pickDirectory('Locate an office')).toBe(expected);
    expect(bridge.calls[0]).toEqual({
      command: 'plugin:dialog|open',
      args: { title: 'Locate an office', directory: true, multiple: false },
    });
  });

  it('asks the save dialog with its options', async () => {
    const bridge = installBridge(() => '"/home/a/copy.pdf"');
    const path = await saveDialog({ title: 'Save a copy', defaultPath: 'copy.pdf' });
    expect(path).toBe('/home/a/copy.pdf');
    expect(bridge.calls[0]?.command).toBe('plugin:dialog|save');
  });

  it('reads the window through the shell commands of the window it runs in', async () => {
    const bridge = installBridge((command) => (command === 'plugin:window|is_maximized' ? 'true' : 'false'));
    const win = await currentWindow();
    expect(await win.isMaximized()).toBe(true);
    expect(await win.isFullscreen()).toBe(false);
    await win.toggleMaximize();
    expect(bridge.calls.map((c) => c.command)).toEqual([
      'plugin:window|is_maximized',
      'plugin:window|is_fullscreen',
      'plugin:window|toggle_maximize',
    ]);
    expect(bridge.calls.every((c) => c.args.label === 'main')).toBe(true);
  });
});
