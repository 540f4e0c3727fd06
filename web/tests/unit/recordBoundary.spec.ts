// @vitest-environment happy-dom
// A record's error boundary: content that fails while it is drawn is drawn again from the
// document on the next frame, once, and a second failure shows the torn box; a failure in a
// handler leaves the record as it is; focus that was inside the record stays with the record.
// Where Vue says a failure happened is read alike from development and production builds.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';

import type { BoardRecord } from '@/board/model/schema';
import { readRecord } from '@/board/model/registry';
import BoardObjectErrorBoundary from '@/board/view/BoardObjectErrorBoundary.vue';
import { RECORD_EVENTS } from '@/board/view/recordEvents';
import { failurePlace } from '@/board/view/recordFailure';
import { boardKinds, registerBoardKind } from '@/records/kinds';

const kTorn = 'This record failed to draw. Delete it, or reload the page.';

const pollEntry = { ...boardKinds.poll };
afterEach(() => {
  registerBoardKind('poll', { ...pollEntry });
  vi.restoreAllMocks();
});

const nextFrame = () => new Promise<void>((done) => requestAnimationFrame(() => done()));

// A poll whose content is a text field, and fails while it is drawn as often as `failures` says
// (counted down), or in its input handler.
function failingPoll(failures: { drawing: number; inHandler?: boolean }) {
  const draws = ref(0);
  registerBoardKind('poll', {
    content: defineComponent({
      props: { record: { type: Object, required: true } },
      setup(props) {
        return () => {
          draws.value;
          if ((props.record as BoardRecord).content === 'broken' && failures.drawing > 0) {
            failures.drawing--;
            throw new Error('cannot draw this poll');
          }
          return h('input', {
            'data-field': '',
            onInput: () => {
              if (failures.inHandler) throw new Error('the handler broke');
            },
          });
        };
      },
    }),
  });
}

function drawn(content: string) {
  setActivePinia(createPinia());
  const record = ref(readRecord('p1', { type: 'poll', content, x: 10, y: 20 }, 0));
  const events = { dragStart: vi.fn(), resizeStart: vi.fn(), pinClick: vi.fn() };
  const wrapper = mount(
    defineComponent({
      setup: () => () =>
        h(BoardObjectErrorBoundary, { record: record.value, selected: true, highlighted: false, remotePicked: false, justPlaced: false, peers: [] }),
    }),
    { attachTo: document.body, global: { provide: { [RECORD_EVENTS as symbol]: events } } },
  );
  return { wrapper, record };
}

describe('a record whose content fails while it is drawn', () => {
  it.each([
    ['once: it is drawn again on the next frame, and the focus stays with the record', 1, false],
    ['again when drawn again: the torn box shows, and the focus stays with the record', 2, true],
  ])('fails %s', async (_what, failures, torn) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    failingPoll({ drawing: failures });
    const { wrapper, record } = drawn('fine');
    const field = wrapper.get<HTMLInputElement>('[data-field]').element;
    field.focus();
    expect(document.activeElement).toBe(field);

    // a change from the document makes it fail
    record.value = { ...record.value, content: 'broken' };
    await nextTick();
    await nextFrame();
    await flushPromises();

    expect(wrapper.text().includes(kTorn)).toBe(torn);
    expect(wrapper.find('[data-field]').exists()).toBe(!torn);
    expect(errors.mock.calls.filter((c) => c[0] === 'Board object p1 (poll) failed to render:')).toHaveLength(failures);
    // the keys still go to the record, not the page
    const slot = wrapper.get('[data-record-slot="p1"]').element;
    expect(document.activeElement).not.toBe(document.body);
    expect(slot.contains(document.activeElement)).toBe(true);
    wrapper.unmount();
  });

  it('a failure in one of its handlers is logged, and the record stays as it is', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    failingPoll({ drawing: 0, inHandler: true });
    const { wrapper } = drawn('fine');
    const field = wrapper.get('[data-field]');
    const element = field.element;
    await field.trigger('input');
    await nextFrame();
    expect(errors.mock.calls.map((c) => c[0])).toEqual(['Board object p1 (poll) failed in a handler:']);
    expect(wrapper.get('[data-field]').element).toBe(element);
    wrapper.unmount();
  });
});

describe('where a failure happened', () => {
  // development builds name the place; production builds give its entry in Vue's error reference
  it.each([
    ['render function', 'drawing'],
    ['setup function', 'drawing'],
    ['https://vuejs.org/error-reference/#runtime-1', 'drawing'],
    ['https://vuejs.org/error-reference/#runtime-0', 'drawing'],
    ['https://vuejs.org/error-reference/#runtime-15', 'drawing'],
    ['https://vuejs.org/error-reference/#runtime-m', 'drawing'],
    ['component event handler', 'handler'],
    ['native event handler', 'handler'],
    ['watcher callback', 'handler'],
    ['https://vuejs.org/error-reference/#runtime-6', 'handler'],
    ['https://vuejs.org/error-reference/#runtime-5', 'handler'],
    ['https://vuejs.org/error-reference/#runtime-3', 'handler'],
  ])('%s: %s', (info, place) => {
    expect(failurePlace(info)).toBe(place);
  });
});
