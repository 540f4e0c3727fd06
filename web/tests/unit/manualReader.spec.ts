// @vitest-environment happy-dom
// The field manual reader's helpers and the rules of a chapter page.
import { FieldManual } from 'virtual:field-manual';
import { describe, expect, it } from 'vitest';
import { chapterSlug, isEditableTarget, manualLinkAction, showsSectionList } from '@/manual/chapterRules';
import { manualGroup, manualNeighbours, manualPage, manualPdfUrl, partMark } from '@/manual/helpers';
import { sealGeometry } from '@/manual/seal';

const slugs = FieldManual.pages.map((p) => p.slug);

describe('manual helpers', () => {
  it.each([
    ['about-this-manual', null, 'notation'],
    ['the-board', 'the-cabinet', 'records'],
    ['colophon', 'record-of-revisions', null],
    ['no-such-page', null, null],
    ['', null, null],
    ['print', null, null],
  ])('%j has the neighbours %j and %j', (slug, previous, next) => {
    const n = manualNeighbours(slug);
    expect(n.previous?.slug ?? null).toBe(previous);
    expect(n.next?.slug ?? null).toBe(next);
  });

  it('finds a page by its exact slug only', () => {
    expect(manualPage('the-board')?.title).toBe('The Board');
    expect(manualPage('The-Board')).toBeUndefined();
    expect(manualPage('the-board ')).toBeUndefined();
    expect(manualPage('glossary#term-board')).toBeUndefined();
  });

  it('splits the pages into the three groups in reading order', () => {
    const groups = (['front', 'parts', 'back'] as const).map((g) => manualGroup(g).map((p) => p.slug));
    expect(groups.map((g) => g.length)).toEqual([4, 9, 4]);
    expect(groups.flat()).toEqual(slugs);
    expect(groups[0]![0]).toBe('about-this-manual');
    expect(groups[2]!.at(-1)).toBe('colophon');
  });

  it('marks a part with "§" and its number, and nothing else', () => {
    expect(partMark(manualPage('the-board'))).toBe('§ 2');
    expect(partMark(manualPage('when-something-is-wrong'))).toBe('§ 9');
    expect(partMark(manualPage('glossary'))).toBe('');
    expect(partMark(null)).toBe('');
    expect(manualPdfUrl(FieldManual.pdf)).toBe('/manual/Pavlet-Field-Manual-1.6.5.pdf');
  });
});

describe('a chapter page', () => {
  it.each([
    ['the-installation', false],
    ['dates-and-events', true],
    ['the-board', true],
  ])('%s shows a list of its sections: %s', (slug, shown) => {
    expect(showsSectionList(manualPage(slug)!)).toBe(shown);
  });

  it('takes the first of several slugs, and the empty text for none', () => {
    expect(chapterSlug(['the-board', 'x'])).toBe('the-board');
    expect(chapterSlug([])).toBe('');
    expect(chapterSlug(undefined)).toBe('');
  });

  function clickOn(html: string, init: MouseEventInit = {}, prevented = false): MouseEvent {
    document.body.innerHTML = html;
    const target = document.querySelector('[data-target]') ?? document.body.firstElementChild!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    if (prevented) event.preventDefault();
    Object.defineProperty(event, 'target', { value: target });
    return event;
  }

  it.each([
    ['a "/manual" link', '<a href="/manual/glossary#term-board">board</a>', {}, false, false, { kind: 'navigate', href: '/manual/glossary#term-board' }],
    ['the contents', '<a href="/manual">x</a>', {}, false, false, { kind: 'navigate', href: '/manual' }],
    ['a figure reference, clicked inside the link', '<a href="#fig-2-1"><em data-target>Figure 2-1</em></a>', {}, false, false, { kind: 'fragment', href: '#fig-2-1' }],
    ['the print-copy note', '<a href="/manual/Pavlet-Field-Manual-1.6.5.pdf" download="x.pdf">print copy</a>', {}, false, false, { kind: 'none' }],
    ['a click already handled', '<a href="/manual/records">x</a>', {}, true, false, { kind: 'none' }],
    ['the middle button', '<a href="/manual/records">x</a>', { button: 1 }, false, false, { kind: 'none' }],
    ['Control held', '<a href="/manual/records">x</a>', { ctrlKey: true }, false, false, { kind: 'none' }],
    ['Command held', '<a href="#sec-2-1">x</a>', { metaKey: true }, false, false, { kind: 'none' }],
    ['a link elsewhere in the client', '<a href="/folders">x</a>', {}, false, false, { kind: 'none' }],
    ['a look-alike address', '<a href="/manualish">x</a>', {}, false, false, { kind: 'none' }],
    ['an outside link in a browser', '<a href="https://example.org" target="_blank">x</a>', {}, false, false, { kind: 'none' }],
    ['an outside link in the desktop window', '<a href="https://example.org" target="_blank">x</a>', {}, false, true, { kind: 'outside', href: 'https://example.org' }],
    ['no link at all', '<p data-target>text</p>', {}, false, false, { kind: 'none' }],
  ])('%s', (_, html, init, prevented, desktop, action) => {
    expect(manualLinkAction(clickOn(html, init, prevented), desktop)).toEqual(action);
  });

  it.each([
    ['<input data-target>', true],
    ['<textarea data-target></textarea>', true],
    ['<select data-target></select>', true],
    ['<div contenteditable="true"><p data-target>x</p></div>', true],
    ['<button data-target>x</button>', false],
    ['<a href="#x" data-target>x</a>', false],
  ])('keys typed at %s belong to it: %s', (html, editable) => {
    document.body.innerHTML = html;
    const el = document.querySelector('[data-target]') as HTMLElement;
    expect(isEditableTarget(el)).toBe(editable);
  });
});

describe('the seal', () => {
  it('turns the ring back so that its first six characters stand centred at the top', () => {
    expect(sealGeometry("PAVLET · OPERATOR'S FIELD MANUAL · ", 6)).toEqual({ length: 226, turn: '-30.857', dash: '3.23' });
    expect(sealGeometry('ABCDEFGHIJ', 2)).toEqual({ length: 226, turn: '-36.000', dash: '11.30' });
  });
});
