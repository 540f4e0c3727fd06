// The case-file client against a loopback server this file starts: what each call sends, the
// texts of failures (answers, no answer, a time-out), the one repeat of a GET that may succeed
// when tried again, no repeat of a change, and nothing sent without the host's address.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { foldersClient } from '@/host/foldersApi';
import type { HostSession } from '@/host/session';
import { installLocation, session } from './support/fakes';

interface Seen {
  method: string;
  url: string;
  type: string;
  body: Buffer;
}

type Reply = (req: IncomingMessage, res: ServerResponse) => void;

let server: Server;
let port = 0;
const seen: Seen[] = [];
// the replies of the next requests in turn; the last one repeats
let replies: Reply[] = [];

const json = (status: number, value: unknown): Reply => (_req, res) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
};
const status = (code: number): Reply => (_req, res) => {
  res.writeHead(code, { 'content-type': 'application/json' });
  res.end('{"error":"x"}');
};
const hangUp: Reply = (req) => req.socket.destroy();
const silent: Reply = () => undefined;

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', type: req.headers['content-type'] ?? '', body: Buffer.concat(chunks) });
      const reply = replies.length > 1 ? replies.shift()! : replies[0]!;
      reply(req, res);
    });
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  port = (server.address() as AddressInfo).port;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((done) => server.close(done));
});
afterEach(() => {
  seen.length = 0;
  replies = [];
  vi.unstubAllGlobals();
});

function host(): HostSession {
  installLocation(`http://127.0.0.1:${port}/board/x`);
  return session({ httpPort: port }) as unknown as HostSession;
}

const api = foldersClient();
// only for calls the server never answers: a busy machine may take longer than this to answer
const quick = foldersClient({ timeoutMs: 300 });
const folder = { id: 'a1', name: 'Harbour', color: '#c5d4be', createdAt: 5, archived: false, isTemplate: false };

describe('failures and repeats', () => {
  const address = () => `"http://127.0.0.1:${port}/api/folders"`;
  const cases: [string, () => Promise<unknown>, Reply[], number, (a: string) => string][] = [
    ['a GET answered 503 twice', () => api.getAll(host()), [status(503)], 2, (a) => `[GET] ${a}: 503 Service Unavailable`],
    ['a GET answered 429 then a list', () => api.getAll(host()), [status(429), json(200, [folder])], 2, () => ''],
    ['a GET answered 404 is not repeated', () => api.getAll(host()), [status(404)], 1, (a) => `[GET] ${a}: 404 Not Found`],
    ['a GET without an answer is repeated', () => api.getAll(host()), [hangUp], 2, (a) => `[GET] ${a}: <no response> fetch failed`],
    [
      'a GET that times out is repeated',
      () => quick.getAll(host()),
      [silent],
      2,
      (a) => `[GET] ${a}: <no response> [TimeoutError]: The operation was aborted due to timeout`,
    ],
    ['a POST answered 503 is not repeated', () => api.create(host(), { name: 'n', color: '#fff' }), [status(503)], 1, (a) => `[POST] ${a}: 503 Service Unavailable`],
    ['a PATCH without an answer is not repeated', () => api.update(host(), 'a1', { name: 'n' }), [hangUp], 1, (a) => `[PATCH] ${a}: <no response> fetch failed`],
    [
      'a DELETE that times out is not repeated',
      () => quick.remove(host(), 'a1'),
      [silent],
      1,
      (a) => `[DELETE] ${a}: <no response> [TimeoutError]: The operation was aborted due to timeout`,
    ],
  ];
  it.each(cases)('%s', async (_name, call, given, requests, text) => {
    replies = given;
    const expected = text(address());
    if (expected === '') await expect(call()).resolves.toEqual([folder]);
    else await expect(call()).rejects.toThrow(expected);
    expect(seen).toHaveLength(requests);
  });

  it.each<[string, HostSession | null]>([
    ['no session', null],
    ['a session without an HTTP port', { ...(session() as unknown as HostSession), httpPort: undefined as unknown as number }],
  ])('with %s the call fails as the address fails and sends nothing', async (_name, s) => {
    replies = [json(200, [])];
    await expect(api.getAll(s)).rejects.toThrow('Host HTTP server not ready');
    await expect(api.create(s, { name: 'n', color: '#fff' })).rejects.toThrow('Host HTTP server not ready');
    expect(seen).toHaveLength(0);
  });
});

describe('what each call sends and reads', () => {
  it('lists, reading each entry defensively, and finds one by id', async () => {
    replies = [json(200, [folder, { name: 'no id' }, { id: 'b2', createdAt: 'late', isTemplate: 'yes' }])];
    expect(await api.getAll(host())).toEqual([folder, { id: 'b2', name: '', color: '', createdAt: 0, archived: false, isTemplate: false }]);
    expect(await api.getById(host(), 'b2')).toMatchObject({ id: 'b2' });
    expect(await api.getById(host(), 'zz')).toBeNull();
    expect(seen.map((s) => `${s.method} ${s.url}`)).toEqual(['GET /api/folders', 'GET /api/folders', 'GET /api/folders']);
  });

  it('sends changes as JSON, with only the fields that change', async () => {
    replies = [json(200, folder)];
    await api.create(host(), { name: 'Harbour', color: '#c5d4be' });
    await api.update(host(), 'a1', { archived: true, name: undefined });
    await api.remove(host(), 'a1');
    expect(seen.map((s) => [s.method, s.url, s.type, JSON.parse(s.body.toString())])).toEqual([
      ['POST', '/api/folders', 'application/json', { name: 'Harbour', color: '#c5d4be' }],
      ['PATCH', '/api/folders', 'application/json', { id: 'a1', archived: true }],
      ['DELETE', '/api/folders', 'application/json', { id: 'a1' }],
    ]);
  });

  it('seeds with two parts: the request without its update as "meta", the update as a file part', async () => {
    replies = [json(200, folder)];
    const update = new Uint8Array([0, 1, 2, 250]);
    const made = await api.createSeeded(host(), { update, id: 'k3x9q2m7p0', name: 'Spin-off', color: '#fff', media: ['/media/folders/a1/images/x1'] });
    expect(made).toEqual(folder);
    const [request] = seen;
    expect(request!.type).toMatch(/^multipart\/form-data; boundary=/);
    const form = await new Response(new Uint8Array(request!.body), { headers: { 'content-type': request!.type } }).formData();
    expect(JSON.parse(form.get('meta') as string)).toEqual({ id: 'k3x9q2m7p0', name: 'Spin-off', color: '#fff', media: ['/media/folders/a1/images/x1'] });
    const part = form.get('update') as File;
    expect([part.name, part.type, [...new Uint8Array(await part.arrayBuffer())]]).toEqual(['update', 'application/octet-stream', [0, 1, 2, 250]]);
  });

  it('reads the counts as the host sent them, and an answer that is no object as none', async () => {
    replies = [json(200, { a1: { objectCount: 3 } }), json(200, [1, 2])];
    expect(await api.getStats(host())).toEqual({ a1: { objectCount: 3 } });
    expect(await api.getStats(host())).toEqual({});
  });
});
