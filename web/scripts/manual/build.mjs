// Builds the field manual's data from its sources: the table of the manual (content/manual/
// manual.json), the labels (labels.json), one Markdown file per chapter and the figures'
// pictures (figures/NAME.webp). The result is `FieldManual` and `ManualLabels`, which the
// bundler serves to the client as the module "virtual:field-manual".
//
// The build refuses a field missing from the table, a footnote without definition, a figure
// without its picture, a character the typed face cannot draw and a record of revisions whose
// newest row is not the program's version. The table's `lines` and `folio` are data, taken as
// they stand.

import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createManualRenderer, ManualBuildError } from './render.mjs';

export { ManualBuildError } from './render.mjs';

export const webDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const contentDir = join(webDir, 'content', 'manual');

/** The four Courier Prime faces the set page uses. */
export const typedFaceFiles = ['400-normal', '400-italic', '700-normal', '700-italic'].map((face) =>
  join(webDir, 'node_modules', '@fontsource', 'courier-prime', 'files', `courier-prime-latin-${face}.woff2`),
);

const kTopFields = ['form', 'title', 'subtitle', 'authority', 'version', 'edition', 'issued', 'revisions', 'pdf', 'pages', 'figures'];
const kPageFields = ['slug', 'group', 'part', 'title', 'short', 'summary', 'folio', 'lines', 'sections'];
const kFigureFields = ['id', 'chapter', 'name', 'width', 'height', 'alt'];
const kRevisionFields = ['rev', 'date', 'changes'];

function isMissing(value) {
  return value === undefined || value === null || value === '' || (Array.isArray(value) && value.length === 0);
}

function requireFields(where, record, fields, nullable = []) {
  for (const field of fields) {
    if (nullable.includes(field) ? record[field] === undefined : isMissing(record[field])) {
      throw new ManualBuildError(`${where}: missing field "${field}"`);
    }
  }
}

/** Lower-case roman numerals, as the front matter is numbered. */
export function toRoman(n) {
  const table = [
    [1000, 'm'], [900, 'cm'], [500, 'd'], [400, 'cd'], [100, 'c'], [90, 'xc'],
    [50, 'l'], [40, 'xl'], [10, 'x'], [9, 'ix'], [5, 'v'], [4, 'iv'], [1, 'i'],
  ];
  let out = '';
  for (const [value, numeral] of table) {
    while (n >= value) {
      out += numeral;
      n -= value;
    }
  }
  return out;
}

/**
 * The folios that the set page gives the chapters: each starts a new page of 40 lines; the front
 * matter counts in roman numerals from i, the parts and the back matter in arabic from 1.
 */
export function folioSequence(pages) {
  let front = 1;
  let body = 1;
  return pages.map((page) => {
    const sheets = Math.max(1, Math.ceil(page.lines / 40));
    if (page.group === 'front') {
      const folio = toRoman(front);
      front += sheets;
      return folio;
    }
    const folio = String(body);
    body += sheets;
    return folio;
  });
}

/** Width and height of a WebP picture, from its header. */
export function webpSize(bytes) {
  if (bytes.length < 30 || bytes.toString('ascii', 0, 4) !== 'RIFF' || bytes.toString('ascii', 8, 12) !== 'WEBP') return null;
  const chunk = bytes.toString('ascii', 12, 16);
  if (chunk === 'VP8X') return { width: 1 + bytes.readUIntLE(24, 3), height: 1 + bytes.readUIntLE(27, 3) };
  if (chunk === 'VP8 ') return { width: bytes.readUInt16LE(26) & 0x3fff, height: bytes.readUInt16LE(28) & 0x3fff };
  if (chunk === 'VP8L') {
    const bits = bytes.readUInt32LE(21);
    return { width: 1 + (bits & 0x3fff), height: 1 + ((bits >>> 14) & 0x3fff) };
  }
  return null;
}

/** The text a piece of our HTML shows, less the back links (their arrow is set in a fallback face). */
function shownText(html) {
  return html
    .replace(/<a [^>]*class="manual-fn__backref"[^>]*>.*?<\/a>/g, '')
    .replace(/<svg[\s\S]*?<\/svg>/g, '')
    .replace(/<[^>]+>/g, '')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&');
}

function checkGlyphs(where, text, canDraw) {
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp === 0x0a || cp === 0x0d || cp === 0x09) continue;
    if (!canDraw(cp)) {
      const hex = cp.toString(16).toUpperCase().padStart(4, '0');
      throw new ManualBuildError(`${where}: the typed face cannot draw "${ch}" (U+${hex})`);
    }
  }
}

function assetHash(bytes) {
  return createHash('sha256').update(bytes).digest('hex').slice(0, 8);
}

/**
 * Compiles the manual. Inputs:
 *   meta, labels      the parsed manual.json and labels.json
 *   sources           slug → Markdown text (chapters without one are set from the table)
 *   pictures          figure name → WebP bytes
 *   version           the program's version (web/package.json)
 *   canDraw           code point → whether the typed face draws it
 *   icons             outline icon nodes by name
 * Answers { manual, labels, figureFiles: [{ fileName, bytes }] }.
 */
export function compileManual({ meta, labels, sources, pictures, version, canDraw, icons, draft = false }) {
  requireFields('manual', meta, kTopFields);
  meta.revisions.forEach((rev, i) => requireFields(`revision ${i + 1}`, rev, kRevisionFields));
  meta.pages.forEach((page, i) => requireFields(`page ${page.slug ?? i + 1}`, page, kPageFields, ['part']));
  meta.figures.forEach((fig, i) => requireFields(`figure ${fig.id ?? i + 1}`, fig, kFigureFields));

  const newest = meta.revisions[0].rev;
  if (newest !== version) {
    throw new ManualBuildError(`record of revisions: the newest revision is ${newest}, but the program's version is ${version}`);
  }
  if (meta.version !== version) throw new ManualBuildError(`manual: version ${meta.version} is not the program's version ${version}`);
  if (meta.pdf !== `Pavlet-Field-Manual-${version}.pdf`) throw new ManualBuildError(`manual: the print file "${meta.pdf}" does not carry the version ${version}`);

  const slugs = new Set();
  for (const page of meta.pages) {
    if (slugs.has(page.slug)) throw new ManualBuildError(`page ${page.slug}: the slug is used twice`);
    slugs.add(page.slug);
    if (!['front', 'parts', 'back'].includes(page.group)) throw new ManualBuildError(`page ${page.slug}: unknown group "${page.group}"`);
    if ((page.group === 'parts') !== (typeof page.part === 'number')) {
      throw new ManualBuildError(`page ${page.slug}: a part number belongs to the parts, and every part needs one`);
    }
  }
  for (const slug of Object.keys(sources)) {
    if (!slugs.has(slug)) throw new ManualBuildError(`${slug}.md: no chapter of that slug in the table`);
  }

  // The figures and their pictures, named by a hash of their content.
  const figureFiles = [];
  const figures = new Map();
  for (const fig of meta.figures) {
    if (!slugs.has(fig.chapter)) throw new ManualBuildError(`figure ${fig.id}: no chapter "${fig.chapter}"`);
    const bytes = pictures[fig.name];
    let url = null;
    if (bytes) {
      const size = webpSize(bytes);
      if (!size) throw new ManualBuildError(`figure ${fig.id}: figures/${fig.name}.webp is not a WebP picture`);
      if (size.width !== fig.width || size.height !== fig.height) {
        throw new ManualBuildError(`figure ${fig.id}: figures/${fig.name}.webp is ${size.width} x ${size.height}, the table says ${fig.width} x ${fig.height}`);
      }
      const fileName = `assets/manual/fig-${fig.name}-${assetHash(bytes)}.webp`;
      url = `/${fileName}`;
      figureFiles.push({ fileName, bytes, figure: fig.id });
    } else if (draft) {
      // only the build that the figures are taken from goes without them
      url = `/assets/manual/fig-${fig.name}-not-taken.webp`;
    }
    figures.set(fig.id, { ...fig, url });
  }

  const glossarySource = sources.glossary ?? '';
  const terms = new Set([...glossarySource.matchAll(/\[\[=([^\]]+)\]\]/g)].map((m) => {
    const body = m[1];
    const term = body.includes('|') ? body.split('|')[1] : body;
    return term.toLowerCase().trim().replace(/\s+/g, '-').replace(/[^a-z0-9-]/g, '');
  }));
  const glossaryUses = new Map();
  const renderer = createManualRenderer({ pages: meta.pages, labels, figures, terms, icons, glossaryUses });

  const rendered = new Map();
  const renderPage = (page) => {
    const source = sources[page.slug] ?? setFromTable(page);
    const out = renderer.renderChapter(page, source);
    const expected = page.sections;
    const got = out.sections.map((s) => (s.number ? `${s.number} ${s.text}` : s.text));
    if (JSON.stringify(expected) !== JSON.stringify(got)) {
      throw new ManualBuildError(`${page.slug}: the headings (${got.join('; ')}) differ from the table's sections (${expected.join('; ')})`);
    }
    if (page.slug === 'record-of-revisions') out.html += revisionsTable(meta, labels);
    rendered.set(page.slug, out);
  };
  // The glossary lists, for each term, the chapters that use it: it is set last.
  for (const page of meta.pages) if (page.slug !== 'glossary') renderPage(page);
  for (const page of meta.pages) {
    for (const term of rendered.get(page.slug)?.glossary ?? []) {
      glossaryUses.set(term, [...(glossaryUses.get(term) ?? []), page.slug]);
    }
  }
  const glossaryPage = meta.pages.find((p) => p.slug === 'glossary');
  if (glossaryPage) renderPage(glossaryPage);
  if (!glossaryPage && terms.size > 0) throw new ManualBuildError('glossary: no such chapter in the table');

  const pages = meta.pages.map((page) => {
    const out = rendered.get(page.slug);
    const result = {
      slug: page.slug,
      group: page.group,
      part: page.part,
      title: page.title,
      short: page.short,
      summary: page.summary,
      html: out.html,
      sections: out.sections,
      figures: out.figures,
      lines: page.lines,
      folio: page.folio,
    };
    checkGlyphs(page.slug, shownText(out.html), canDraw);
    checkGlyphs(`page ${page.slug}`, `${page.title}${page.short}${page.summary}`, canDraw);
    return result;
  });
  for (const fig of meta.figures) checkGlyphs(`figure ${fig.id}`, fig.alt, canDraw);
  for (const rev of meta.revisions) checkGlyphs(`revision ${rev.rev}`, rev.changes, canDraw);
  checkGlyphs('manual', `${meta.form}${meta.title}${meta.subtitle}${meta.authority}`, canDraw);
  checkGlyphs('labels', JSON.stringify({ ...labels, backref: '' }).replace(/[{}":,[\]]/g, ''), canDraw);

  const manual = {
    form: meta.form,
    title: meta.title,
    subtitle: meta.subtitle,
    authority: meta.authority,
    version: meta.version,
    edition: meta.edition,
    issued: meta.issued,
    revisions: meta.revisions.map(({ rev, date, changes }) => ({ rev, date, changes })),
    pdf: meta.pdf,
    pages,
  };
  return { manual, labels, figureFiles: figureFiles.filter((f) => pages.some((p) => p.figures.includes(f.figure))) };
}

/**
 * A chapter whose source is not written yet is set from the table: its headings, each with a
 * line saying so. The record of revisions is always set from the table's revisions.
 */
function setFromTable(page) {
  const heading = (s) => (page.part !== null ? s.replace(/^\d+\.\d+ /, '') : s);
  if (page.slug === 'record-of-revisions') {
    return `## ${page.sections[0]}\n\n`;
  }
  return page.sections.map((s) => `## ${heading(s)}\n\nThis section is not written yet.\n`).join('\n');
}

/** The record of revisions' one table, newest first. */
function revisionsTable(meta, labels) {
  const rows = meta.revisions
    .map((r) => `<tr><td>${r.rev}</td><td>${r.date}</td><td>${r.changes.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</td></tr>`)
    .join('');
  return `<table class="manual-revisions"><thead><tr><th>${labels.rev}</th><th>DATE</th><th>CHANGES</th></tr></thead><tbody>${rows}</tbody></table>\n`;
}

/** Reads the sources from disk and compiles them. */
export async function buildFieldManual({ dir = contentDir, version, draft = false } = {}) {
  const meta = JSON.parse(readFileSync(join(dir, 'manual.json'), 'utf8'));
  const labels = JSON.parse(readFileSync(join(dir, 'labels.json'), 'utf8'));
  const pkgVersion = version ?? JSON.parse(readFileSync(join(webDir, 'package.json'), 'utf8')).version;
  const sources = {};
  for (const file of readdirSync(dir)) {
    if (file.endsWith('.md')) sources[file.slice(0, -3)] = readFileSync(join(dir, file), 'utf8');
  }
  const pictures = {};
  const figureDir = join(dir, 'figures');
  if (existsSync(figureDir)) {
    for (const file of readdirSync(figureDir)) {
      if (file.endsWith('.webp')) pictures[file.slice(0, -5)] = readFileSync(join(figureDir, file));
    }
  }
  return compileManual({
    meta,
    labels,
    sources,
    pictures,
    version: pkgVersion,
    canDraw: await typedFaceGlyphs(),
    icons: outlineIcons(),
    draft,
  });
}

let glyphsOnce = null;
/** Whether every face of the typed face draws a code point (read from their character maps). */
export async function typedFaceGlyphs(files = typedFaceFiles) {
  if (files === typedFaceFiles && glyphsOnce) return glyphsOnce;
  const fontkit = await import('fontkit');
  const open = fontkit.default?.openSync ?? fontkit.openSync;
  const faces = files.map((file) => open(file));
  const canDraw = (cp) => faces.every((face) => face.hasGlyphForCodePoint(cp));
  if (files === typedFaceFiles) glyphsOnce = canDraw;
  return canDraw;
}

export function outlineIcons() {
  return JSON.parse(readFileSync(join(webDir, 'node_modules', '@tabler', 'icons', 'tabler-nodes-outline.json'), 'utf8'));
}

/** The module the client imports. */
export function moduleCode({ manual, labels }) {
  return `export const FieldManual = ${JSON.stringify(manual)};\nexport const ManualLabels = ${JSON.stringify(labels)};\n`;
}

/**
 * What the print file is made from: the manual's sources and pictures, and the styles and
 * components of the print copy. A change to any of them needs a new print file.
 */
export const printInputs = ['content/manual', 'src/manual', 'src/pages/ManualPrintPage.vue'];

function listFiles(path) {
  if (!existsSync(path)) return [];
  if (!statSync(path).isDirectory()) return [path];
  return readdirSync(path).flatMap((name) => listFiles(join(path, name)));
}

/** A digest of the print file's inputs (the print file itself and its digest left out). */
export function printDigest(root = webDir) {
  const hash = createHash('sha256');
  const files = printInputs
    .flatMap((p) => listFiles(join(root, p)))
    .map((file) => relative(root, file).split('\\').join('/'))
    .filter((file) => !file.startsWith('content/manual/print/'))
    .sort();
  for (const file of files) {
    hash.update(`${file}\0`);
    hash.update(readFileSync(join(root, file)));
    hash.update('\0');
  }
  return hash.digest('hex');
}

export const printDir = join(contentDir, 'print');
export const printDigestFile = (pdf) => join(printDir, `${pdf}.sources`);
