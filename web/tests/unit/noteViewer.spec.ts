// @vitest-environment happy-dom
// The read-only note: it follows its fragment, marks the board search's matches as the query
// changes, and opens only safe links (through the host in the desktop window).
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';

import { Doc } from '@/engine';
import RichTextViewer from '@/editor/RichTextViewer.vue';
import { openNoteLink } from '@/editor/links';
import { useDom } from './support/dom';

const desktop = vi.hoisted(() => ({ isDesktop: vi.fn(() => false), openUrl: vi.fn(async (_url: string) => undefined) }));
vi.mock('@/host/desktop', () => desktop);

const engine = useDom();

describe('RichTextViewer', () => {
  it('marks the matches of the query as it changes, and follows the fragment', async () => {
    const doc = new Doc(engine(), { clientID: 11 });
    const note = doc.getXmlFragment('note:v1');
    note.insertTrees(0, [{ tag: 'paragraph', children: [{ text: [{ insert: 'Abba' }] }] }]);
    const wrapper = mount(RichTextViewer, { props: { fragment: note, query: 'ab' }, attachTo: document.body });
    await flushPromises();
    const hits = () => wrapper.findAll('.pavlet-search-hit').map((w) => w.text());
    expect(hits()).toEqual(['Ab']);
    await wrapper.setProps({ query: 'a' });
    expect(hits()).toEqual([]);
    await wrapper.setProps({ query: 'BB' });
    expect(hits()).toEqual(['bb']);
    // a peer's text arrives and is marked too
    note.insertTrees(1, [{ tag: 'paragraph', children: [{ text: [{ insert: 'cabbage' }] }] }]);
    await nextTick();
    expect(hits()).toEqual(['bb', 'bb']);
    expect(wrapper.find('[contenteditable]').exists()).toBe(false);
    wrapper.unmount();
  });
});

describe('RichTextViewer of a long note in a box', () => {
  // A box 260 × 400 at 20 px shows 20 lines at most; the viewer reads generously more, never
  // the whole of a note of 2,000 paragraphs. A taller box shows more, a change reaches it.
  it('draws what the box can show and not the whole note, and more as the box grows', async () => {
    const doc = new Doc(engine(), { clientID: 12 });
    const note = doc.getXmlFragment('note:v3');
    note.insertTrees(
      0,
      Array.from({ length: 2000 }, (_, i) => ({ tag: 'paragraph', children: [{ text: [{ insert: `line ${i}` }] }] })),
    );
    const wrapper = mount(RichTextViewer, { props: { fragment: note, box: { width: 260, height: 400, fontSize: 20 } }, attachTo: document.body });
    await flushPromises();
    const drawn = () => wrapper.findAll('p').length;
    const small = drawn();
    expect(small).toBeGreaterThanOrEqual(20);
    expect(small).toBeLessThan(200);
    expect(wrapper.findAll('p')[0]!.text()).toBe('line 0');
    await wrapper.setProps({ box: { width: 260, height: 4000, fontSize: 20 } });
    expect(drawn()).toBeGreaterThanOrEqual(200);
    expect(drawn()).toBeLessThan(2000);
    // without a box it is the whole note
    await wrapper.setProps({ box: null });
    expect(drawn()).toBe(2000);
    wrapper.unmount();
  }, 30_000);
});

describe('RichTextViewer draws text as text', () => {
  it('never turns note text, unknown nodes or script links into markup or live links', async () => {
    const doc = new Doc(engine(), { clientID: 12 });
    const note = doc.getXmlFragment('note:v2');
    note.insertTrees(0, [
      { tag: 'paragraph', children: [{ text: [{ insert: '<img src=x onerror=alert(1)>' }] }] },
      { tag: 'script', children: [{ text: [{ insert: '<b>bold?</b>' }] }] },
      { tag: 'paragraph', children: [{ text: [{ insert: 'run', attributes: { link: { href: 'javascript:alert(1)' } } }] }] },
    ]);
    const before = doc.encodeStateVector();
    const wrapper = mount(RichTextViewer, { props: { fragment: note }, attachTo: document.body });
    await flushPromises();
    const dom = wrapper.get('[data-note-viewer]').element;
    expect(dom.querySelector('img, script, b, a')).toBeNull();
    expect(dom.textContent).toBe('<img src=x onerror=alert(1)><b>bold?</b>run');
    // and reading it wrote nothing
    expect(doc.encodeStateVector()).toEqual(before);
    wrapper.unmount();
  });
});

describe('openNoteLink', () => {
  beforeEach(() => {
    desktop.openUrl.mockClear();
  });
  function click(href: string): MouseEvent {
    const anchor = document.createElement('a');
    anchor.setAttribute('href', href);
    const inner = document.createElement('span');
    anchor.append(inner);
    document.body.append(anchor);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'target', { value: inner });
    openNoteLink(event);
    anchor.remove();
    return event;
  }

  it.each([
    [true, 'https://example.org/', true, ['https://example.org/']],
    [false, 'https://example.org/', false, []],
    [true, 'javascript:alert(1)', true, []],
    [false, 'javascript:alert(1)', true, []],
  ])('in the desktop window %s, %s: the page stays (%s) and the host opens %j', (inDesktop, href, prevented, opened) => {
    desktop.isDesktop.mockReturnValue(inDesktop);
    expect(click(href).defaultPrevented).toBe(prevented);
    expect(desktop.openUrl.mock.calls.map((c) => c[0])).toEqual(opened);
  });
});
