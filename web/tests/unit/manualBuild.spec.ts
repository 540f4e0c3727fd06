// @vitest-environment happy-dom
// The field manual's build: what it refuses, the module it makes from the real sources, and the
// print file that must follow the sources.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { FieldManual, ManualLabels } from 'virtual:field-manual';
import { beforeAll, describe, expect, it } from 'vitest';
import {
  compileManual,
  folioSequence,
  ManualBuildError,
  outlineIcons,
  printDigest,
  printDigestFile,
  printDir,
  toRoman,
  typedFaceGlyphs,
  webDir,
  type CompileInput,
  type ManualSourceTable,
} from '../../scripts/manual/build.mjs';

const labels = JSON.parse(readFileSync(join(webDir, 'content/manual/labels.json'), 'utf8')) as CompileInput['labels'];

/** A WebP header of the given size (VP8L), enough for the build's size check. */
function webp(width: number, height: number): Buffer {
  const b = Buffer.alloc(30);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(22, 4);
  b.write('WEBP', 8, 'ascii');
  b.write('VP8L', 12, 'ascii');
  b.writeUInt32LE(10, 16);
  b[20] = 0x2f;
  b.writeUInt32LE((width - 1) | ((height - 1) << 14), 21);
  return b;
}

/** A two-chapter manual that builds; each case below breaks one thing of it. */
function fixture(): CompileInput {
  const meta: ManualSourceTable = {
    form: 'T-1',
    title: 'Operator\'s Field Manual',
    subtitle: 'For tests',
    authority: 'Pavlet',
    version: '1.6.5',
    edition: '1.6',
    issued: '2026-10',
    revisions: [
      { rev: '1.6.5', date: '2026-10-09', changes: 'Second.' },
      { rev: '1.0.0', date: '2026-08-26', changes: 'First.' },
    ],
    pdf: 'Pavlet-Field-Manual-1.6.5.pdf',
    pages: [
      { slug: 'the-board', group: 'parts', part: 2, title: 'The Board', short: 'The Board', summary: 'Boards.', folio: '1', lines: 40, sections: ['2.1 The surface'] },
      { slug: 'glossary', group: 'back', part: null, title: 'Glossary', short: 'Glossary', summary: 'Words.', folio: '2', lines: 10, sections: ['Terms'] },
    ],
    figures: [{ id: '2-1', chapter: 'the-board', name: 'toolbar', width: 64, height: 16, alt: 'The toolbar.' }],
  };
  return {
    meta,
    labels,
    sources: {
      'the-board': '## The surface\n\nA [[board]] holds records.[^a]\n\n```figure 2-1\nThe toolbar.\n```\n\n[^a]: Of every kind.\n',
      glossary: '## Terms\n\n[[=Board|board]]: a surface.\n',
    },
    pictures: { toolbar: webp(64, 16) },
    version: '1.6.5',
    canDraw: (cp) => cp < 0x2190 || cp === 0x2191,
    icons: { 'arrows-maximize': [['path', { d: 'M0 0' }]] },
  };
}

describe('the manual build', () => {
  it('builds the fixture', () => {
    const { manual, figureFiles } = compileManual(fixture());
    expect(manual.pages.map((p) => p.slug)).toEqual(['the-board', 'glossary']);
    expect(figureFiles.map((f) => f.fileName)).toEqual([expect.stringMatching(/^assets\/manual\/fig-toolbar-[0-9a-f]{8}\.webp$/)]);
  });

  const refusals: [string, (input: CompileInput) => void, RegExp][] = [
    ['a page without its summary', (i) => void (i.meta.pages[0]!.summary = ''), /page the-board: missing field "summary"/],
    ['a page without a folio', (i) => void delete (i.meta.pages[1] as Partial<ManualSourceTable['pages'][0]>).folio, /page glossary: missing field "folio"/],
    ['a figure without its alternative text', (i) => void delete (i.meta.figures[0] as Partial<ManualSourceTable['figures'][0]>).alt, /figure 2-1: missing field "alt"/],
    ['a manual without its form number', (i) => void delete (i.meta as Partial<ManualSourceTable>).form, /manual: missing field "form"/],
    ['a footnote reference without definition', (i) => void (i.sources['the-board'] = '## The surface\n\nText.[^gone]\n'), /the-board: footnote \[\^gone\] has no definition/],
    ['a figure without its picture file', (i) => void delete i.pictures.toolbar, /figure 2-1 has no picture file \(figures\/toolbar\.webp\)/],
    ['a picture of another size than the table says', (i) => void (i.pictures.toolbar = webp(64, 17)), /toolbar\.webp is 64 x 17, the table says 64 x 16/],
    ['a character the typed face lacks', (i) => void (i.sources.glossary += '\nGo → there.\n'), /glossary: the typed face cannot draw "→" \(U\+2192\)/],
    ['a newest revision other than the program version', (i) => void (i.version = '1.7.0'), /newest revision is 1\.6\.5, but the program's version is 1\.7\.0/],
    ['a glossary reference to no term', (i) => void (i.sources['the-board'] = i.sources['the-board']!.replace('[[board]]', '[[cork]]')), /"cork" is not a term of the glossary/],
    ['a link to another site than http(s) or mail', (i) => void (i.sources.glossary += '\n[x](javascript:alert(1))\n'), /glossary: a link may lead only to/],
    ['a link into the client outside the manual', (i) => void (i.sources.glossary += '\n[x](/folders)\n'), /not "\/folders"/],
    ['a heading of another level', (i) => void (i.sources.glossary += '\n### Deeper\n'), /only level-2 headings/],
    ['a block quote that is no notice', (i) => void (i.sources.glossary += '\n> Quoted.\n'), /a block quote that is not a notice/],
    ['headings that differ from the table', (i) => void (i.meta.pages[0]!.sections = ['2.1 The cork']), /differ from the table's sections/],
    ['a figure reference to another chapter\'s figure', (i) => void (i.sources.glossary += '\nSee [[fig 2-1]].\n'), /refers to a figure this chapter does not set/],
    ['a code block', (i) => void (i.sources.glossary += '\n```\ncode\n```\n'), /a code block is not allowed/],
  ];

  it.each(refusals)('refuses %s', (_, breakIt, message) => {
    const input = fixture();
    breakIt(input);
    expect(() => compileManual(input)).toThrow(ManualBuildError);
    expect(() => compileManual(input)).toThrow(message);
  });

  it('escapes what a chapter types as markup instead of passing it on', () => {
    const input = fixture();
    input.sources.glossary += '\nA <b>bold</b> claim & more.\n';
    const glossary = compileManual(input).manual.pages[1]!;
    expect(glossary.html).toContain('A &lt;b&gt;bold&lt;/b&gt; claim &amp; more.');
    expect(glossary.html).not.toContain('<b>');
  });

  it('opens outside links in a new tab without opener', () => {
    const input = fixture();
    input.sources.glossary += '\nSee [the licence](https://example.org/licence) or [write](mailto:a@example.org).\n';
    const html = compileManual(input).manual.pages[1]!.html;
    expect(html).toContain('<a href="https://example.org/licence" target="_blank" rel="noopener noreferrer">');
    expect(html).toContain('<a href="mailto:a@example.org" target="_blank" rel="noopener noreferrer">');
  });
});

describe('folios', () => {
  it.each([
    [1, 'i'],
    [4, 'iv'],
    [9, 'ix'],
    [14, 'xiv'],
    [40, 'xl'],
  ])('%d is %s in roman numerals', (n, roman) => expect(toRoman(n)).toBe(roman));

  it('the table of chapters gives each chapter the first page its predecessors leave', () => {
    // 40 lines a page; the front matter in roman numerals, parts and back matter in arabic
    expect(folioSequence(FieldManual.pages)).toEqual(FieldManual.pages.map((p) => p.folio));
    expect(folioSequence([{ group: 'front', lines: 41 }, { group: 'front', lines: 1 }, { group: 'parts', lines: 80 }, { group: 'back', lines: 1 }])).toEqual([
      'i',
      'iii',
      '1',
      '3',
    ]);
  });
});

describe('the built manual', () => {
  const pages = FieldManual.pages;
  let doc: Document;
  beforeAll(() => {
    doc = new DOMParser().parseFromString(
      pages.map((p) => `<section data-slug="${p.slug}">${p.html}</section>`).join(''),
      'text/html',
    );
  });

  it('holds the seventeen chapters with the table\'s metadata and the program\'s version', () => {
    expect(pages).toHaveLength(17);
    expect(pages.filter((p) => p.group === 'parts').map((p) => p.part)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(pages.find((p) => p.slug === 'the-board')).toMatchObject({ folio: '13', lines: 196, title: 'The Board' });
    const pkg = JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8')) as { version: string };
    const cmake = readFileSync(join(webDir, '..', 'CMakeLists.txt'), 'utf8');
    const program = /project\(pavlet VERSION ([0-9.]+)/.exec(cmake)?.[1];
    expect(pkg.version).toBe(program);
    expect(FieldManual.version).toBe(program);
    expect(FieldManual.revisions[0]!.rev).toBe(program);
    expect(FieldManual.pdf).toBe(`Pavlet-Field-Manual-${program}.pdf`);
    expect(ManualLabels.seal.ring).toHaveLength(35);
  });

  it('gives every element of a chapter an id of its own', () => {
    for (const page of pages) {
      const ids = [...doc.querySelectorAll(`section[data-slug="${page.slug}"] [id]`)].map((e) => e.id);
      expect(new Set(ids).size, page.slug).toBe(ids.length);
    }
  });

  it('lets every "#" and "/manual" link lead somewhere', () => {
    const chapters = new Map(pages.map((p) => [p.slug, doc.querySelector(`section[data-slug="${p.slug}"]`)!]));
    let checked = 0;
    for (const [slug, section] of chapters) {
      for (const a of section.querySelectorAll('a[href]')) {
        const href = a.getAttribute('href')!;
        if (/^(https?:|mailto:)/.test(href)) continue;
        const m = /^(?:\/manual(?:\/([a-z0-9-]+))?)?(?:#(.+))?$/.exec(href);
        expect(m, `${slug}: ${href}`).not.toBeNull();
        const target = m![1] !== undefined ? chapters.get(m![1]) : href.startsWith('#') ? section : doc.body;
        expect(target, `${slug}: ${href}`).toBeTruthy();
        if (m![2]) expect(target!.querySelector(`[id="${m![2]}"]`), `${slug}: ${href}`).not.toBeNull();
        checked++;
      }
    }
    expect(checked).toBeGreaterThan(10);
  });

  it('links each glossary term back to every chapter that uses it', () => {
    const glossary = doc.querySelector('section[data-slug="glossary"]')!;
    const terms = [...glossary.querySelectorAll('strong.manual-glossary__term')];
    expect(terms.length).toBeGreaterThan(0);
    for (const term of terms) {
      const key = term.id.replace(/^term-/, '');
      const uses = [...doc.querySelectorAll(`a.manual-glossref[href="/manual/glossary#term-${key}"]`)].map((a) => a.id);
      const folios = [...term.parentElement!.querySelectorAll('.manual-glossary__folios a')];
      // one back link per using chapter, in reading order, showing its folio
      expect(folios.map((a) => a.getAttribute('href')!.split('#')[1])).toEqual(uses);
      for (const a of folios) {
        const slug = /^\/manual\/([a-z0-9-]+)#/.exec(a.getAttribute('href')!)![1]!;
        expect(a.textContent).toBe(pages.find((p) => p.slug === slug)!.folio);
      }
    }
    // the first use on a chapter links, later ones do not
    expect(doc.querySelectorAll('section[data-slug="the-board"] a.manual-glossref[href$="#term-board"]')).toHaveLength(1);
  });

  it('pairs every footnote reference with its note and back link', () => {
    let pairs = 0;
    for (const page of pages) {
      const section = doc.querySelector(`section[data-slug="${page.slug}"]`)!;
      const refs = [...section.querySelectorAll('sup.manual-fnref a')];
      const notes = [...section.querySelectorAll('.manual-footnotes li')];
      expect(notes.map((n) => n.id), page.slug).toEqual(refs.map((r) => r.getAttribute('href')!.slice(1)));
      for (const ref of refs) {
        const name = ref.id.replace(/^manual-fnref-/, '');
        const back = section.querySelector(`#manual-fn-${name} a.manual-fn__backref`)!;
        expect(back.getAttribute('href')).toBe(`#manual-fnref-${name}`);
        expect(back.getAttribute('aria-label')).toBe(ManualLabels.backrefLabel);
        pairs++;
      }
      if (refs.length) expect(section.querySelector('#footnote-label')?.textContent).toBe(ManualLabels.notesLabel);
    }
    expect(pairs).toBeGreaterThan(0);
  });

  it('numbers the sections of a part and names those of the front and back matter', () => {
    const board = pages.find((p) => p.slug === 'the-board')!;
    expect(board.sections.slice(0, 2)).toEqual([
      { id: 'sec-2-1', number: '2.1', text: 'The surface', level: 2 },
      { id: 'sec-2-2', number: '2.2', text: 'Moving about', level: 2 },
    ]);
    expect(pages.find((p) => p.slug === 'about-this-manual')!.sections.map((s) => s.id)).toEqual(['scope', 'this-copy', 'how-to-read-it']);
    expect(doc.querySelector('#sec-2-1 .manual-secno')?.textContent).toBe('2.1');
  });

  it('sets the record of revisions as one table, newest first', () => {
    const rows = [...doc.querySelectorAll('section[data-slug="record-of-revisions"] table tbody tr')].map((r) => r.firstElementChild!.textContent);
    expect(rows).toEqual(FieldManual.revisions.map((r) => r.rev));
    expect([...doc.querySelectorAll('section[data-slug="record-of-revisions"] th')].map((t) => t.textContent)).toEqual(['REV', 'DATE', 'CHANGES']);
  });

  it('reads the typed face\'s own character map', async () => {
    const canDraw = await typedFaceGlyphs();
    expect(canDraw('§'.codePointAt(0)!)).toBe(true);
    expect(canDraw('→'.codePointAt(0)!)).toBe(false);
    expect(outlineIcons()['arrows-maximize']).toBeDefined();
    // loading the font library and parsing the face takes seconds on a busy machine
  }, 60_000);
});

// the PDF tools and the digest of every source take their time on a busy machine
describe('the print file', { timeout: 60_000 }, () => {
  const pdf = join(printDir, FieldManual.pdf);

  it('was printed from the manual as it stands (else run `npm run manual:assets`)', () => {
    expect(existsSync(pdf), `${pdf} is missing`).toBe(true);
    expect(readFileSync(printDigestFile(FieldManual.pdf), 'utf8').trim()).toBe(printDigest());
  });

  it('has US Letter pages and the print copy\'s title', () => {
    const info = execFileSync('pdfinfo', ['-l', '-1', pdf], { encoding: 'utf8' });
    expect(info).toMatch(new RegExp(`^Title:\\s+${FieldManual.form} Print copy$`, 'm'));
    const sizes = [...info.matchAll(/^Page\s+\d+ size:\s+(.+)$/gm)].map((m) => m[1]!.replace(/\s+\(.*\)$/, '').trim());
    expect(sizes.length).toBe(Number(/^Pages:\s+(\d+)$/m.exec(info)![1]));
    expect(new Set(sizes)).toEqual(new Set(['612 x 792 pts']));
  });

  it('lists every chapter once, in reading order, after the cover and the contents', () => {
    const text = execFileSync('pdftotext', ['-layout', pdf, '-'], { encoding: 'utf8' });
    const cover = text.indexOf(ManualLabels.cover.keep);
    const contents = text.indexOf(ManualLabels.tableOfContents, cover);
    const last = FieldManual.pages.at(-1)!;
    const contentsEnd = text.indexOf(last.short, contents);
    expect(cover).toBeGreaterThanOrEqual(0);
    expect(contents).toBeGreaterThan(cover);
    expect(contentsEnd).toBeGreaterThan(contents);
    // the contents show no folios
    const contentsText = text.slice(contents, contentsEnd);
    expect(contentsText).toContain('The Board');
    expect(contentsText).not.toMatch(/The Board\s*\.*\s*13\b/);
    // each chapter's title heading on a line of its own ("§ 2" hangs before a part's), once, in reading order
    const lines = text
      .slice(contentsEnd)
      .split('\n')
      .map((line) => line.trim().replace(/^§\s*\d+\s+/, ''));
    let from = 0;
    for (const page of FieldManual.pages) {
      const title = page.title.toUpperCase();
      const at = lines.indexOf(title, from);
      expect(at, `${page.slug} after the chapter before it`).toBeGreaterThanOrEqual(0);
      expect(lines.filter((line) => line === title), `${page.slug} once`).toHaveLength(1);
      from = at + 1;
    }
  });
});
