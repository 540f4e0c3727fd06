// Media addresses, kinds and transfers: which stored addresses a page loads (and which it never
// does), in a browser and in the desktop window; files by kind, type label and size; the paths a
// desktop dialog answers; and uploads and imports with their progress, their texts and the
// transfer count, over a request object the test drives.
import { afterEach, describe, expect, it, vi } from 'vitest';

import { pickFile, toAssetUrl } from '@/host/desktop';
import { pickedPath } from '@/host/desktopImpl';
import { documentRefusal, documentTypeLabel, formatByteSize, isViewableDocument, mediaKindOf, pickedName } from '@/host/mediaFiles';
import { mediaIngest, uploadSettings, type IngestResult } from '@/host/mediaIngest';
import { folderMediaUrl, indexMediaUrl, originalMediaPath, resolveMediaUrl, splitMediaUrl } from '@/host/mediaUrls';
import type { HostSession } from '@/host/session';
import { cssColorOr } from '@/lib/cssColor';
import { installBridge, installLocation, session } from './support/fakes';

afterEach(() => vi.unstubAllGlobals());

const host = (over: Record<string, unknown> = {}) => session({ httpPort: 3883, ...over }) as unknown as HostSession;

describe('media addresses', () => {
  it.each<[string, ReturnType<typeof splitMediaUrl>]>([
    ['/media/folders/abc/images/x1?original=1', { folderId: 'abc', kind: 'images', id: 'x1', query: '?original=1' }],
    ['/media/folders/abc/files/x1#p=2', { folderId: 'abc', kind: 'files', id: 'x1', query: '#p=2' }],
    ['/media/folders/abc/videos/x1', { folderId: 'abc', kind: 'videos', id: 'x1', query: '' }],
    ['/media/index/images/x1', null],
    ['/media/folders/ABC/images/x1', null],
    ['/media/folders/abc/pictures/x1', null],
    ['/media/folders/abc/images/x1/more', null],
    ['/media/folders/../images/x1', null],
    ['/media/folders/abc/images/x.1', null],
    ['media/folders/abc/images/x1', null],
    [`/media/folders/${'a'.repeat(65)}/images/x1`, null],
  ])('%s splits as %j', (url, parts) => {
    expect(splitMediaUrl(url)).toEqual(parts);
  });

  it('builds both forms', () => {
    expect([folderMediaUrl('abc', 'images', 'x1'), indexMediaUrl('files', 'x2')]).toEqual(['/media/folders/abc/images/x1', '/media/index/files/x2']);
  });

  const accepted = ['/media/folders/abc/images/x1', '/media/folders/abc/images/x1?original=1&name=a.png', '/media/index/images/p9'];
  const refused = [
    '',
    'https://elsewhere.example/a.png',
    'http://127.0.0.1:3883/media/folders/abc/images/x1',
    'data:image/png;base64,AAAA',
    'blob:http://h/123',
    'file:///etc/passwd',
    '/etc/passwd',
    'C:\\Photos\\a.png',
    '/media/../api/folders',
    '/media/folders/abc/images/../../../api/folders',
    '/media/index/images',
    '//elsewhere.example/media/folders/abc/images/x1',
    'javascript:alert(1)',
  ];
  it('a browser loads the host media addresses as they are, and nothing else', async () => {
    for (const url of accepted) expect(await resolveMediaUrl(url, host())).toBe(url);
    for (const url of refused) expect(await resolveMediaUrl(url, host())).toBeNull();
    expect(await resolveMediaUrl(undefined, host())).toBeNull();
  });

  it('the desktop window loads them from the host, local paths never, and nothing before the host is known', async () => {
    installBridge(() => null);
    for (const url of accepted) expect(await resolveMediaUrl(url, host())).toBe(`http://127.0.0.1:3883${url}`);
    for (const url of refused) expect(await resolveMediaUrl(url, host())).toBeNull();
    expect(await resolveMediaUrl(accepted[0], null)).toBeNull();
  });

  it.each<[string, string, string | null]>([
    ['/media/folders/abc/files/x1', 'report.pdf', '/media/folders/abc/files/x1?original=1&name=report.pdf'],
    ['/media/folders/abc/files/x1?v=2', 'a b&c.txt', '/media/folders/abc/files/x1?v=2&original=1&name=a+b%26c.txt'],
    ['/media/folders/abc/files/x1?original=0', '', '/media/folders/abc/files/x1?original=1'],
    ['https://elsewhere.example/x', 'x.pdf', null],
    ['', 'x.pdf', null],
  ])('the original of %s named %j is %s', (url, name, original) => {
    expect(originalMediaPath(url, name)).toBe(original);
  });

  it('the desktop window shows only local files its own dialogs picked', async () => {
    installBridge((command) => (command === 'plugin:dialog|open' ? '"/home/u/Pictures/cat.png"' : null));
    await expect(toAssetUrl('/etc/passwd')).rejects.toThrow('Only a file picked on this page can be shown.');
    await expect(toAssetUrl('/home/u/Pictures/cat.png')).rejects.toThrow();
    expect(await pickFile({ title: 'Select Image' })).toBe('/home/u/Pictures/cat.png');
    expect(await toAssetUrl('/home/u/Pictures/cat.png')).toBe('pavlet-asset://localhost/%2Fhome%2Fu%2FPictures%2Fcat.png');
  });
});

describe('files by kind, type and size', () => {
  it.each<[string, string, string]>([
    ['clip.MOV', '', 'video'],
    ['notes.PDF', 'application/octet-stream', 'document'],
    ['.png', '', 'document'],
    ['photo.jpeg', '', 'image'],
    ['photo.bin', 'image/heic', 'image'],
    ['a.png', 'text/plain', 'document'],
    ['movie', 'video/webm', 'video'],
    ['archive.zip', '', 'document'],
  ])('%s (%j) is a %s', (name, type, kind) => {
    expect(mediaKindOf(name, type)).toBe(kind);
  });

  it.each<[string, string, string | null]>([
    ['a.png', 'image/png', 'That file is a picture. Put it up with ADD IMAGE.'],
    ['a.webm', '', 'That file is a clip. Put it up with ADD VIDEO.'],
    ['a.pdf', 'application/pdf', null],
  ])('a document picked as %s is refused with %j', (name, type, refusal) => {
    expect(documentRefusal({ file: new File(['x'], name, { type }) })).toBe(refusal);
    expect(documentRefusal({ path: `/srv/${name}`, fileName: name })).toBe(refusal);
    expect(pickedName({ path: `/srv/${name}`, fileName: name })).toBe(name);
  });

  it.each<[string, string, string, boolean]>([
    ['report.final.PDF', '', 'PDF', true],
    ['archive.tar.gz', '', 'GZ', false],
    ['.env', 'text/plain', 'TXT', false],
    ['table', 'text/csv; charset=utf-8', 'CSV', false],
    ['notes', ' Text/Markdown ', 'MD', false],
    ['data.backup', 'application/x-thing', 'FILE', false],
    ['readme.md', '', 'MD', true],
  ])('%s (%j) is labelled %s; viewable: %s', (name, mime, label, viewable) => {
    expect(documentTypeLabel(name, mime)).toBe(label);
    expect(isViewableDocument(name)).toBe(viewable);
  });

  it.each<[number, string]>([
    [999, '999 B'],
    [1000, '1 KB'],
    [1500, '1.5 KB'],
    [12345, '12 KB'],
    [10_000_000, '10 MB'],
    [5_000_000_000_000, '5000 GB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });

  it.each<[unknown, string]>([
    ['#c5d4be', '#c5d4be'],
    ['rgb(10, 20, 30)', 'rgb(10, 20, 30)'],
    ['hsl(120deg 50% 50%)', 'hsl(120deg 50% 50%)'],
    ['teal', 'teal'],
    ['var(--x)', '#c8d4c0'],
    ['red; background: url(x)', '#c8d4c0'],
    ['inherit', '#c8d4c0'],
    ['#12', '#c8d4c0'],
    [42, '#c8d4c0'],
  ])('the colour %j is drawn as %s', (value, drawn) => {
    expect(cssColorOr(value, '#c8d4c0')).toBe(drawn);
  });
});

describe('paths a desktop dialog answers', () => {
  it.each<[string, unknown, string | null]>([
    ['a text', '/home/u/a.png', '/home/u/a.png'],
    ['a list', ['/home/u/a.png', '/home/u/b.png'], '/home/u/a.png'],
    ['a list of objects', [{ path: '/home/u/a.png' }], '/home/u/a.png'],
    ['an object', { path: 'C:\\Photos\\a.png' }, 'C:\\Photos\\a.png'],
    ['a file address with a drive letter', 'file:///C:/Photos/a%20b.png', 'C:/Photos/a b.png'],
    ['a file address', 'file:///home/u/a%23.png', '/home/u/a#.png'],
    ['an empty text', '', null],
    ['nothing', null, null],
    ['an empty list', [], null],
    ['an object without a path', { name: 'a' }, null],
  ])('%s', (_name, answer, path) => {
    expect(pickedPath(answer)).toBe(path);
  });
});

/** A request object the test answers by hand. */
class FakeRequest {
  static made: FakeRequest[] = [];
  method = '';
  url = '';
  timeout = 0;
  status = 0;
  responseText = '';
  body: FormData | null = null;
  upload: { onprogress: ((e: { lengthComputable: boolean; loaded: number; total: number }) => void) | null } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  ontimeout: (() => void) | null = null;
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  send(body: FormData) {
    this.body = body;
    FakeRequest.made.push(this);
  }
  answer(status: number, text = '') {
    this.status = status;
    this.responseText = text;
    this.onload?.();
  }
}

describe('transfers', () => {
  const stored = (kind: string) => JSON.stringify({ id: 'm1', kind, fileName: 'a.png', mime: 'image/png', size: 3 });

  function browserIngest(session: HostSession | null = host()) {
    installLocation('http://192.168.1.20:3883/board/f1');
    FakeRequest.made = [];
    return mediaIngest({ session: () => session, request: () => new FakeRequest() as unknown as XMLHttpRequest, choose: async () => null });
  }

  type Ending = (r: FakeRequest) => void;
  it.each<[string, Ending, IngestResult]>([
    [
      'a stored file',
      (r) => r.answer(200, stored('images')),
      { success: true, filePath: '/media/folders/f1/images/m1', fileName: 'a.png', mime: 'image/png', size: 3, mediaId: 'm1', kind: 'images' },
    ],
    ['too large', (r) => r.answer(413), { success: false, error: 'File is too large (max 100 MB)' }],
    ['a full disk', (r) => r.answer(507), { success: false, error: 'The host disk is nearly full: upload refused' }],
    ['another refusal', (r) => r.answer(418), { success: false, error: 'The host refused the upload (418)' }],
    ['an answer that is no stored file', (r) => r.answer(200, '{"id":"../x","kind":"images"}'), { success: false, error: 'The host did not take the file.' }],
    ['no answer', (r) => r.onerror?.(), { success: false, error: 'The host did not answer' }],
    ['a cut connection', (r) => r.onabort?.(), { success: false, error: 'The host did not answer' }],
    ['a time-out', (r) => r.ontimeout?.(), { success: false, error: 'The host took too long to answer' }],
  ])('an upload ending in %s', async (_name, end, result) => {
    const ingest = browserIngest();
    const done = ingest.ingestFile('f1', new File(['abc'], 'a.png', { type: 'image/png' }));
    await vi.waitFor(() => expect(FakeRequest.made).toHaveLength(1));
    const request = FakeRequest.made[0]!;
    expect([request.method, request.url, request.timeout]).toEqual(['POST', 'http://192.168.1.20:3883/api/folders/f1/media', uploadSettings.timeoutMs]);
    const part = request.body!.get('file') as File;
    expect([part.name, part.size]).toEqual(['a.png', 3]);
    expect(ingest.isUploading.value).toBe(true);
    end(request);
    expect(await done).toEqual(result);
    expect(ingest.isUploading.value).toBe(false);
  });

  it('reports progress while known, stays uploading until the last of two transfers ends, and stores portraits in the index', async () => {
    const ingest = browserIngest();
    const seen: number[] = [];
    const one = ingest.ingestFile('f1', new File(['abc'], 'a.png'), (p) => seen.push(p));
    const two = ingest.ingest(null, { file: new File(['d'], 'p.png') });
    await vi.waitFor(() => expect(FakeRequest.made).toHaveLength(2));
    const [a, b] = FakeRequest.made as [FakeRequest, FakeRequest];
    a.upload.onprogress?.({ lengthComputable: false, loaded: 1, total: 0 });
    a.upload.onprogress?.({ lengthComputable: true, loaded: 1, total: 4 });
    a.upload.onprogress?.({ lengthComputable: true, loaded: 4, total: 4 });
    expect(seen).toEqual([0.25, 1]);
    expect(b.url).toBe('http://192.168.1.20:3883/api/index/media');
    a.answer(200, stored('images'));
    await one;
    expect(ingest.isUploading.value).toBe(true);
    b.answer(200, stored('images'));
    expect(await two).toMatchObject({ success: true, filePath: '/media/index/images/m1' });
    expect(ingest.isUploading.value).toBe(false);
  });

  it('refuses a file over 100 MiB and one without a host address before anything is sent', async () => {
    const big = new File(['x'], 'big.mp4');
    Object.defineProperty(big, 'size', { value: 104_857_601 });
    expect(await browserIngest().ingestFile('f1', big)).toEqual({ success: false, error: 'File is too large (max 100 MB)' });
    expect(await browserIngest(null).ingestFile('f1', new File(['x'], 'a.png'))).toEqual({ success: false, error: 'Host HTTP server not ready' });
    expect(FakeRequest.made).toHaveLength(0);
  });

  it('a browser chooser closed without a file picks nothing', async () => {
    expect(await browserIngest().pickMedia('image')).toBeNull();
    expect(await browserIngest().pickAndIngestPortrait()).toBeNull();
  });

  it('the desktop window picks through its dialog and has the host copy the path', async () => {
    let dialog: unknown = 'file:///C:/Photos/a.png';
    const bridge = installBridge((command, args) => {
      if (command === 'plugin:dialog|open') return JSON.stringify(dialog);
      if (args.filePath === '/srv/broken.png') return Promise.reject('Cannot read the file: Permission denied');
      return JSON.stringify({ id: 'm2', kind: command === 'import_media' ? 'files' : 'images', fileName: 'a.png', mime: 'image/png', size: 9 });
    });
    const ingest = mediaIngest({ session: () => host() });
    const picked = await ingest.pickMedia('document');
    expect(picked).toEqual({ path: 'C:/Photos/a.png', fileName: 'a.png' });
    expect(await ingest.ingest('f1', picked!)).toMatchObject({ success: true, filePath: '/media/folders/f1/files/m2', size: 9 });
    expect(await ingest.pickAndIngestPortrait()).toMatchObject({ success: true, filePath: '/media/index/images/m2' });
    expect(await ingest.ingest('f1', { path: '/srv/broken.png', fileName: 'broken.png' })).toEqual({ success: false, error: 'Cannot read the file: Permission denied' });
    dialog = null;
    expect(await ingest.pickAndIngestPortrait()).toBeNull();
    expect(bridge.calls.map((c) => [c.command, c.args])).toEqual([
      ['plugin:dialog|open', { title: 'Select Document', filters: [{ name: 'Documents', extensions: ['pdf', 'txt', 'md', 'rtf', 'csv', 'doc', 'docx', 'odt', 'xls', 'xlsx', 'ods', 'ppt', 'pptx', 'odp', 'zip'] }], directory: false, multiple: false }],
      ['import_media', { folderId: 'f1', filePath: 'C:/Photos/a.png' }],
      ['plugin:dialog|open', { title: 'Select Image', filters: [{ name: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] }], directory: false, multiple: false }],
      ['import_index_media', { filePath: 'C:/Photos/a.png' }],
      ['import_media', { folderId: 'f1', filePath: '/srv/broken.png' }],
      ['plugin:dialog|open', { title: 'Select Image', filters: [{ name: 'Image Files', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] }], directory: false, multiple: false }],
    ]);
    // without the host's HTTP port nothing is asked of the host
    const none = mediaIngest({ session: () => null });
    expect(await none.ingest('f1', { path: '/srv/a.png', fileName: 'a.png' })).toEqual({ success: false, error: 'Host HTTP server not ready' });
    expect(bridge.calls).toHaveLength(6);
  });
});
