// The field manual's Markdown, set as the reader's HTML. The sources are plain Markdown with a
// few marks of our own in double brackets:
//
//   [[board]], [[boards|board]]      a glossary term (the first use on a chapter links to it)
//   [[=Board|board]]                 the glossary's own entry for a term (glossary chapter only)
//   [[@the-board]]                   a reference to a chapter, set as its title in emphasis
//   [[fig 2-1]]                      a reference to a figure of the same chapter
//   [[ctl arrows-maximize FRAME ALL]] a control: its outline icon, then its label
//
// and two block forms: a figure is a fenced block "```figure 2-1" whose first line is the caption
// and whose "- LEFT TOP [below] | text" lines are its numbered marks; a notice is a block quote
// whose first paragraph is "NOTE:", "CAUTION:" or "PROCEDURE:". Footnotes are markdown-it's.
// Anything else a chapter may not hold (raw HTML, images, code blocks, tables, headings other
// than level 2, links to other places) is refused, so the reader can insert the result as is.

import MarkdownIt from 'markdown-it';
import footnote from 'markdown-it-footnote';

export class ManualBuildError extends Error {
  constructor(message) {
    super(message);
    this.name = 'ManualBuildError';
  }
}

const kNoticeLabels = { 'NOTE:': 'note', 'CAUTION:': 'caution', 'PROCEDURE:': 'procedure' };

/** The id of a term, or of a front or back matter heading: lower case, "-" for spaces. */
export function slugOf(text) {
  return text
    .toLowerCase()
    .trim()
    .replace(/\s+/g, '-')
    .replace(/[^a-z0-9-]/g, '');
}

function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** Parses the inside of a [[...]] mark. */
function parseMark(inner) {
  if (inner.startsWith('@')) return { kind: 'pageref', slug: inner.slice(1).trim() };
  let m = /^fig\s+(\d+-\d+)$/.exec(inner);
  if (m) return { kind: 'figref', id: m[1] };
  m = /^ctl\s+([a-z0-9-]+)\s+(.+)$/.exec(inner);
  if (m) return { kind: 'control', icon: m[1], label: m[2] };
  const def = inner.startsWith('=');
  const body = def ? inner.slice(1) : inner;
  const [shown, term] = body.includes('|') ? body.split('|', 2) : [body, body];
  return { kind: def ? 'glossdef' : 'glossref', shown: shown.trim(), term: slugOf(term) };
}

function manualMarks(md) {
  md.inline.ruler.before('link', 'manual_mark', (state, silent) => {
    const src = state.src;
    const start = state.pos;
    if (src.charCodeAt(start) !== 0x5b || src.charCodeAt(start + 1) !== 0x5b) return false;
    const end = src.indexOf(']]', start + 2);
    if (end < 0) return false;
    const inner = src.slice(start + 2, end).trim();
    if (!inner) return false;
    if (!silent) {
      const token = state.push('manual_mark', '', 0);
      token.meta = parseMark(inner);
      token.content = inner;
    }
    state.pos = end + 2;
    return true;
  });
}

/** The figure fence: caption line, then mark lines. */
function parseFigure(id, body, chapter) {
  const marks = [];
  let caption = '';
  for (const raw of body.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const m = /^-\s+(\d+(?:\.\d+)?)\s+(\d+(?:\.\d+)?)(\s+below)?\s*\|\s*(.+)$/.exec(line);
    if (m) {
      marks.push({ left: Number(m[1]), top: Number(m[2]), below: Boolean(m[3]), text: m[4] });
    } else if (!caption && marks.length === 0) {
      caption = line;
    } else {
      throw new ManualBuildError(`${chapter}: figure ${id} has a line that is neither its caption nor a mark: "${line}"`);
    }
  }
  for (const mark of marks) {
    if (mark.left > 100 || mark.top > 100) {
      throw new ManualBuildError(`${chapter}: figure ${id} places a mark outside the picture`);
    }
  }
  return { caption, marks };
}

/** A figure's printed width in em (its pixels over about 21.71, at most 54) and its height in set lines. */
export function figureMeasure(width, height) {
  const widthEm = Math.min(54, width / 21.71);
  // the figure is set at 0.95 rem on a pitch of 1.55 rem
  const lines = Math.max(1, Math.ceil((widthEm * (height / width) * 0.95) / 1.55));
  return { widthEm: Number(widthEm.toFixed(2)), lines };
}

/**
 * A renderer for one manual. `context` carries what the marks resolve against:
 *   pages (the chapter table), labels, figures (id → { name, width, height, alt, chapter, url }),
 *   terms (the glossary's terms), icons (tabler outline nodes by name).
 */
export function createManualRenderer(context) {
  const md = new MarkdownIt({ html: false, linkify: false, typographer: false });
  md.use(footnote);
  md.use(manualMarks);
  md.disable(['table', 'hr', 'code', 'image', 'autolink', 'html_inline', 'html_block', 'lheading']);
  // every link reaches link_open below, which refuses what a chapter may not lead to (instead of
  // the parser quietly leaving a "javascript:" link as text)
  md.validateLink = () => true;
  const { labels } = context;
  const pageBySlug = new Map(context.pages.map((p) => [p.slug, p]));

  // Block structure, checked and annotated once parsing is done.
  md.core.ruler.push('manual_blocks', (state) => {
    const env = state.env;
    const tokens = state.tokens;
    let quoteDepth = 0;
    for (let i = 0; i < tokens.length; i++) {
      const t = tokens[i];
      if (t.type === 'heading_open') {
        if (t.tag !== 'h2') throw new ManualBuildError(`${env.slug}: only level-2 headings are allowed ("${tokens[i + 1].content}")`);
        if (quoteDepth > 0) throw new ManualBuildError(`${env.slug}: a heading inside a notice`);
        const text = tokens[i + 1].content.trim();
        const page = env.page;
        const section =
          page.part !== null
            ? { id: `sec-${page.part}-${env.sections.length + 1}`, number: `${page.part}.${env.sections.length + 1}`, text, level: 2 }
            : { id: slugOf(text), number: null, text, level: 2 };
        env.sections.push(section);
        t.meta = { section };
      } else if (t.type === 'blockquote_open') {
        if (quoteDepth > 0) throw new ManualBuildError(`${env.slug}: a notice inside a notice`);
        quoteDepth++;
        const label = tokens[i + 1]?.type === 'paragraph_open' ? tokens[i + 2].content.trim() : '';
        const kind = kNoticeLabels[label];
        if (!kind) throw new ManualBuildError(`${env.slug}: a block quote that is not a notice (its first paragraph must be NOTE:, CAUTION: or PROCEDURE:)`);
        t.meta = { notice: kind };
        tokens[i + 1].attrSet('class', 'manual-notice__label');
      } else if (t.type === 'blockquote_close') {
        quoteDepth--;
      } else if (t.type === 'inline') {
        for (const child of t.children ?? []) {
          if (child.type === 'text' && /\[\^[^\]]*\]/.test(child.content)) {
            throw new ManualBuildError(`${env.slug}: footnote ${/\[\^[^\]]*\]/.exec(child.content)[0]} has no definition`);
          }
          if (child.type === 'manual_mark' && child.meta.kind === 'glossdef') {
            // the entry's paragraph ends with the folios of the chapters that use the term
            let j = i + 1;
            while (tokens[j] && tokens[j].type !== 'paragraph_close') j++;
            if (tokens[j]) tokens[j].meta = { term: child.meta.term };
          }
        }
      } else if (t.type === 'footnote_ref' || t.type === 'footnote_open') {
        // checked where rendered
      }
    }
  });

  const r = md.renderer.rules;

  r.heading_open = (tokens, idx) => {
    const { section } = tokens[idx].meta;
    const number = section.number ? `<span class="manual-secno">${section.number}</span> ` : '';
    return `<h2 id="${section.id}">${number}`;
  };

  r.blockquote_open = (tokens, idx) => `<div class="manual-notice manual-notice--${tokens[idx].meta.notice}">\n`;
  r.blockquote_close = () => '</div>\n';

  const defaultParagraphClose = r.paragraph_close ?? ((tokens, idx, options, env, self) => self.renderToken(tokens, idx, options));
  r.paragraph_close = (tokens, idx, options, env, self) => {
    const term = tokens[idx].meta?.term;
    if (!term) return defaultParagraphClose(tokens, idx, options, env, self);
    const users = context.glossaryUses.get(term) ?? [];
    const links = users
      .map((slug) => `<a href="/manual/${slug}#gloss-${term}-${slug}">${escapeHtml(pageBySlug.get(slug).folio)}</a>`)
      .join(', ');
    return ` <span class="manual-glossary__folios">${links}</span></p>\n`;
  };

  r.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    const href = token.attrGet('href') ?? '';
    if (/^(https?:\/\/|mailto:)/i.test(href)) {
      token.attrSet('target', '_blank');
      token.attrSet('rel', 'noopener noreferrer');
    } else if (href.startsWith('/manual') || href.startsWith('#')) {
      env.links.push(href);
    } else {
      throw new ManualBuildError(`${env.slug}: a link may lead only to http(s), mailto, "/manual" or "#" addresses, not "${href}"`);
    }
    return self.renderToken(tokens, idx, options);
  };

  r.fence = (tokens, idx, options, env) => {
    const token = tokens[idx];
    const m = /^figure\s+(\d+-\d+)\s*$/.exec(token.info.trim());
    if (!m) throw new ManualBuildError(`${env.slug}: a code block is not allowed (only "figure" blocks)`);
    const id = m[1];
    const figure = context.figures.get(id);
    if (!figure) throw new ManualBuildError(`${env.slug}: figure ${id} is not in the table of figures`);
    if (figure.chapter !== env.slug) throw new ManualBuildError(`${env.slug}: figure ${id} belongs to ${figure.chapter}`);
    if (!figure.url) throw new ManualBuildError(`${env.slug}: figure ${id} has no picture file (figures/${figure.name}.webp)`);
    if (env.figures.includes(id)) throw new ManualBuildError(`${env.slug}: figure ${id} is set twice`);
    env.figures.push(id);
    const { caption, marks } = parseFigure(id, token.content, env.slug);
    // the caption and the key are set inline, without footnotes of their own
    const inline = (text) => md.renderInline(text, { slug: env.slug, page: env.page, glossUsed: env.glossUsed, links: env.links, figrefs: env.figrefs });
    const { widthEm, lines } = figureMeasure(figure.width, figure.height);
    const markHtml = marks
      .map(
        (mark, i) =>
          `<span class="manual-figure__mark${mark.below ? ' manual-figure__mark--below' : ''}" style="left: ${mark.left}%; top: ${mark.top}%">${i + 1}</span>`,
      )
      .join('');
    const key = marks.length
      ? `<ol class="manual-figure__key">${marks.map((mark) => `<li>${inline(mark.text)}</li>`).join('')}</ol>`
      : '';
    return (
      `<figure class="manual-figure" id="fig-${id}" style="--fig-lines: ${lines}; --fig-w: ${widthEm}em">` +
      `<div class="manual-figure__plate"><div class="manual-figure__picture">` +
      `<img src="${figure.url}" width="${figure.width}" height="${figure.height}" alt="${escapeHtml(figure.alt)}" loading="lazy" decoding="async">` +
      markHtml +
      `</div></div>` +
      `<figcaption><span class="manual-figure__label">${labels.figure} ${id}</span> ${inline(caption)}</figcaption>` +
      key +
      `</figure>\n`
    );
  };

  r.manual_mark = (tokens, idx, options, env) => {
    const mark = tokens[idx].meta;
    switch (mark.kind) {
      case 'pageref': {
        const page = pageBySlug.get(mark.slug);
        if (!page) throw new ManualBuildError(`${env.slug}: [[@${mark.slug}]] names no chapter`);
        env.links.push(`/manual/${page.slug}`);
        return `<a class="manual-pageref" href="/manual/${page.slug}"><em>${escapeHtml(page.title)}</em></a>`;
      }
      case 'figref': {
        env.figrefs.push(mark.id);
        return `<a class="manual-figref" href="#fig-${mark.id}">Figure ${mark.id}</a>`;
      }
      case 'control': {
        const nodes = context.icons[mark.icon];
        if (!nodes) throw new ManualBuildError(`${env.slug}: no outline icon "${mark.icon}"`);
        const inner = nodes
          .map(([tag, attrs]) => `<${tag} ${Object.entries(attrs).map(([k, v]) => `${k}="${escapeHtml(String(v))}"`).join(' ')}/>`)
          .join('');
        return (
          `<svg class="manual-icon" xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" ` +
          `stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${inner}</svg>` +
          `<code>${escapeHtml(mark.label)}</code>`
        );
      }
      case 'glossdef': {
        if (env.slug !== 'glossary') throw new ManualBuildError(`${env.slug}: glossary entries belong in the glossary`);
        return `<strong class="manual-glossary__term" id="term-${mark.term}">${escapeHtml(mark.shown)}</strong>`;
      }
      case 'glossref': {
        if (!context.terms.has(mark.term)) throw new ManualBuildError(`${env.slug}: "${mark.term}" is not a term of the glossary`);
        if (env.glossUsed.has(mark.term)) return escapeHtml(mark.shown);
        env.glossUsed.add(mark.term);
        env.links.push(`/manual/glossary#term-${mark.term}`);
        return `<a class="manual-glossref" href="/manual/glossary#term-${mark.term}" id="gloss-${mark.term}-${env.slug}">${escapeHtml(mark.shown)}</a>`;
      }
      default:
        throw new ManualBuildError(`${env.slug}: unknown mark [[${tokens[idx].content}]]`);
    }
  };

  // Footnotes are named by their labels: "manual-fn-NAME", "manual-fnref-NAME".
  const footnoteName = (tokens, idx, env) => {
    const meta = tokens[idx].meta;
    if (meta.label === undefined) throw new ManualBuildError(`${env.slug}: an inline footnote has no name; write [^name] and its definition`);
    const name = slugOf(meta.label);
    if (!name) throw new ManualBuildError(`${env.slug}: footnote [^${meta.label}] needs a name of letters or digits`);
    return name;
  };
  r.footnote_ref = (tokens, idx, options, env) => {
    const name = footnoteName(tokens, idx, env);
    if (tokens[idx].meta.subId > 0) throw new ManualBuildError(`${env.slug}: footnote [^${tokens[idx].meta.label}] is referred to twice`);
    env.fnNames.push(name);
    return `<sup class="manual-fnref"><a href="#manual-fn-${name}" id="manual-fnref-${name}">${tokens[idx].meta.id + 1}</a></sup>`;
  };
  r.footnote_block_open = () =>
    `<section class="manual-footnotes" aria-labelledby="footnote-label">\n<h2 id="footnote-label">${labels.notesLabel}</h2>\n<ol class="manual-footnotes__list">\n`;
  r.footnote_block_close = () => '</ol>\n</section>\n';
  r.footnote_open = (tokens, idx, options, env) => `<li id="manual-fn-${footnoteName(tokens, idx, env)}">`;
  r.footnote_close = () => '</li>\n';
  r.footnote_anchor = (tokens, idx, options, env) =>
    ` <a href="#manual-fnref-${footnoteName(tokens, idx, env)}" class="manual-fn__backref" aria-label="${labels.backrefLabel}">${labels.backref}</a>`;

  /** Renders one chapter; answers its HTML and what it holds. */
  function renderChapter(page, source) {
    const env = { slug: page.slug, page, sections: [], figures: [], figrefs: [], fnNames: [], links: [], glossUsed: new Set() };
    const html = md.render(source, env);
    for (const id of env.figrefs) {
      if (!env.figures.includes(id)) throw new ManualBuildError(`${page.slug}: [[fig ${id}]] refers to a figure this chapter does not set`);
    }
    return { html, sections: env.sections, figures: env.figures, glossary: [...env.glossUsed], links: env.links };
  }

  return { renderChapter };
}
