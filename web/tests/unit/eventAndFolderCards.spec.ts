// @vitest-environment happy-dom
// Events, the time picker and case-file cards as drawn on a bound board store: what the event's
// form writes (only what it changed), what its face says on a given day, how the time fields are
// put right, and what a case-file card or a board link shows of the cabinet.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, ref, type Component } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';

import TimePicker from '@/components/dates/TimePicker.vue';
import { Doc } from '@/engine';
import { setOfficeScope } from '@/host/scopedStorage';
import EventObject from '@/records/EventObject.vue';
import FolderObject from '@/records/FolderObject.vue';
import { shellControl } from '@/records/shell';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useFolders } from '@/stores/folders';
import { useDom } from './support/dom';
import { installSessionFetch, installStorage, session } from './support/fakes';

const engine = useDom();

beforeEach(() => {
  installStorage();
  setOfficeScope('o1');
  installSessionFetch(session({ wsUrl: '' }));
  // only the date is the test's: the wall clock's timer still runs
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 2, 4, 10, 0)); // Wednesday 4 March 2026, local time
});
afterEach(() => {
  vi.useRealTimers();
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

function bound() {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  const doc = new Doc(engine(), { clientID: 9 });
  board.bind(doc, 'f1');
  const writes: string[][] = [];
  doc.getMap('objects').observeDeep((events) => writes.push(events.flatMap((e) => [...e.keys.keys()]).sort()));
  return { board, writes };
}

function drawn(component: Component, id: string, selected = false): VueWrapper {
  const board = useCrdtBoard();
  const shell = shellControl();
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] });
  return mount(defineComponent({ setup: () => () => h(component, { record: board.objectsById.get(id)!, selected, highlighted: false, shell }) }), {
    attachTo: document.body,
    global: { plugins: [router] },
  });
}

const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text);

describe('EventObject', () => {
  it('opens its form while it has no date, posts what was filled in, and later only what changed', async () => {
    const { board, writes } = bound();
    const id = board.createObject({ type: 'event' });
    const w = drawn(EventObject, id, true);
    await flushPromises();
    expect(w.find('[data-event-form]').exists()).toBe(true);
    expect(document.activeElement).toBe(w.get('[data-event-title]').element);
    expect(button(w, 'Post it')!.attributes('disabled')).toBeDefined();

    await w.get('[data-event-title]').setValue('  Spring fair ');
    await w.get('[data-date-picker] [data-day="20"]').trigger('click');
    await button(w, 'Workshop')!.trigger('click');
    writes.length = 0;
    await w.get('form').trigger('submit');
    await flushPromises();
    expect(writes[0]).toEqual(['date', 'eventType', 'heading', 'updatedAt']);
    expect(board.objectsById.get(id)).toMatchObject({ heading: 'Spring fair', date: '2026-03-20', eventType: 'workshop', repeat: 'none' });
    expect(w.find('[data-event-form]').exists()).toBe(false);
    expect(w.get('[data-event-foot]').text()).toBe('in 16 days');

    // posted again unchanged, it writes nothing
    await button(w, 'edit')!.trigger('click');
    writes.length = 0;
    await button(w, 'Post it')!.trigger('click');
    await flushPromises();
    expect(writes).toEqual([]);
    expect(w.find('[data-event-form]').exists()).toBe(false);

    // another device renames it while this one edits the time: the name it had stays the other's
    await button(w, 'edit')!.trigger('click');
    board.updateObject(id, { heading: 'Fair on the green' });
    await w.get('[data-time-picker] input[type="checkbox"]').trigger('change');
    writes.length = 0;
    await button(w, 'Post it')!.trigger('click');
    await flushPromises();
    expect(writes[0]).toEqual(['time', 'updatedAt']);
    expect(board.objectsById.get(id)).toMatchObject({ heading: 'Fair on the green', time: '12:00' });
    w.unmount();
  });

  it.each([
    // 4 March 2026 is a Wednesday
    ['a weekly event begun on a Monday falls on the next Monday', { date: '2026-02-02', repeat: 'weekly' }, '9', 'Monday', 'in 5 days', false],
    ['a single date past is "passed"', { date: '2026-03-03', repeat: 'none' }, '3', 'Tuesday', 'passed', true],
    ['a yearly event falls on its day next year', { date: '2020-03-01', repeat: 'yearly' }, '1', 'Monday', 'in 11 months', false],
    ['a single date today', { date: '2026-03-04', repeat: 'none' }, '4', 'Wednesday', 'today', false],
  ])('%s', async (_name, values, day, weekday, foot, passed) => {
    const { board } = bound();
    const id = board.createObject({ type: 'event', heading: 'Meet', ...values });
    const w = drawn(EventObject, id);
    await flushPromises();
    expect(w.get('[data-event-day]').text()).toBe(day);
    expect(w.get('[data-event-weekday]').text()).toBe(weekday);
    expect(w.get('[data-event-foot]').text()).toBe(foot);
    expect(w.attributes('data-event-passed')).toBe(passed ? 'true' : undefined);
    w.unmount();
  });
});

describe('TimePicker', () => {
  it.each([
    ['7', '5', '07:05'],
    ['25', '75', '23:59'],
    ['-3', '', '00:00'],
    ['9.6', '29.4', '10:29'],
  ])('hours %j and minutes %j are put right to %s when a field is left', async (hours, minutes, value) => {
    const model = ref('08:30');
    const w = mount(defineComponent({ setup: () => () => h(TimePicker, { modelValue: model.value, 'onUpdate:modelValue': (v: string) => (model.value = v) }) }));
    await w.get('[data-time="hours"]').setValue(hours);
    await w.get('[data-time="minutes"]').setValue(minutes);
    await w.get('[data-time="minutes"]').trigger('blur');
    expect(model.value).toBe(value);
    await nextTick();
    expect([(w.get('[data-time="hours"]').element as HTMLInputElement).value, (w.get('[data-time="minutes"]').element as HTMLInputElement).value]).toEqual(
      value.split(':'),
    );
    w.unmount();
  });

  it('"at" switches the time on at noon and off to none', async () => {
    const model = ref('');
    const w = mount(defineComponent({ setup: () => () => h(TimePicker, { modelValue: model.value, 'onUpdate:modelValue': (v: string) => (model.value = v) }) }));
    expect(w.get('[data-time="hours"]').attributes('disabled')).toBeDefined();
    await w.get('input[type="checkbox"]').trigger('change');
    expect(model.value).toBe('12:00');
    await w.get('input[type="checkbox"]').trigger('change');
    expect(model.value).toBe('');
    w.unmount();
  });
});

describe('FolderObject', () => {
  const folder = (id: string, name: string, color: string) => ({ id, name, color, createdAt: 1, archived: false, isTemplate: false });

  it("the board's case-file card sums up its board and takes the cabinet's name and colour", async () => {
    const { board } = bound();
    const folders = useFolders();
    folders.folders = [folder('f1', 'Harbour strike', 'url(https://example.org/x)')];
    folders.status = 'ready';
    const id = board.createObject({ type: 'folder', folderId: 'f1', name: 'Old name', color: '#123456' });
    for (const type of ['text', 'text', 'poll', 'text'] as const) board.createObject({ type });
    const w = drawn(FolderObject, id);
    await flushPromises();
    expect(w.get('[data-folder-name]').text()).toBe('Harbour strike');
    expect(w.get('[data-folder-summary]').text()).toBe('3 notes · 1 poll');
    // a colour that is no CSS colour is not drawn: the record's is
    expect((w.element as HTMLElement).style.getPropertyValue('--swatch')).toBe('#123456');
    w.unmount();
  });

  it.each([
    ['a link to a case file the cabinet lists names it', [folder('f2', 'Depot', '#345678')], 'Depot', false],
    ['a link to a case file gone from the cabinet says so, after looking again', [], 'Depot (old)', true],
  ])('%s', async (_name, list, name, gone) => {
    const { board } = bound();
    const folders = useFolders();
    folders.folders = list;
    folders.status = 'ready';
    const refresh = vi.spyOn(folders, 'refresh').mockResolvedValue();
    const id = board.createObject({ type: 'folderLink', folderId: 'f2', name: 'Depot (old)', color: 'not a colour' });
    const w = drawn(FolderObject, id);
    await flushPromises();
    expect(w.get('[data-folder-name]').text()).toBe(name);
    expect(w.find('[data-folder-missing]').exists()).toBe(gone);
    expect(refresh).toHaveBeenCalledTimes(gone ? 1 : 0);
    if (gone) expect((w.element as HTMLElement).style.getPropertyValue('--swatch')).toBe('#c8d4c0');
    w.unmount();
  });
});
