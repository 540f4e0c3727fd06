// @vitest-environment happy-dom
// Polls, to-do lists and sign-up sheets as drawn on a bound board store: what each press writes
// to the document, and what it leaves alone.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick, type Component } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';

import { Doc, SharedMap } from '@/engine';
import { setOfficeScope } from '@/host/scopedStorage';
import PollObject from '@/records/PollObject.vue';
import SignupObject from '@/records/SignupObject.vue';
import TodoObject from '@/records/TodoObject.vue';
import { shellControl } from '@/records/shell';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useCrdtSession } from '@/stores/crdtSession';
import { useDom } from './support/dom';
import { installSessionFetch, installStorage, session } from './support/fakes';

const engine = useDom();

beforeEach(() => {
  installStorage();
  setOfficeScope('o1');
  // the index answers "no address": a sheet being signed holds it, offline
  installSessionFetch(session({ wsUrl: '' }));
});
afterEach(() => {
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

function boardAs(name: string | null, contactId?: string) {
  setActivePinia(createPinia());
  const board = useCrdtBoard();
  const doc = new Doc(engine(), { clientID: 9 });
  board.bind(doc, 'f1');
  if (name !== null) useCrdtSession().setIdentity({ userId: `id-${name}`, userName: name, color: '#112233', contactId });
  // every key each transaction wrote, in order
  const writes: string[][] = [];
  doc.getMap('objects').observeDeep((events) => writes.push(events.flatMap((e) => [...e.keys.keys()]).sort()));
  const stored = (id: string) => (doc.getMap('objects').get(id) as SharedMap).toJSON() as Record<string, unknown>;
  return { board, writes, stored };
}

function drawn(component: Component, id: string, selected = false): VueWrapper {
  const board = useCrdtBoard();
  const shell = shellControl();
  return mount(defineComponent({ setup: () => () => h(component, { record: board.objectsById.get(id)!, selected, highlighted: false, shell }) }), {
    attachTo: document.body,
  });
}

const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text);

describe('PollObject', () => {
  it('starts with the options typed, gives its height back, and stops editing at the first vote', async () => {
    const { board, writes, stored } = boardAs('Ada');
    const id = board.createObject({ type: 'poll' });
    const w = drawn(PollObject, id, true);
    await flushPromises();
    expect(w.attributes('data-poll-view')).toBe('editing');
    expect(w.text()).toContain('Add at least 2 options to start the poll');
    const fields = () => w.findAll('[data-option-field]');
    await fields()[0]!.setValue('Yes');
    await fields()[1]!.trigger('keydown', { key: 'Enter' });
    await flushPromises();
    expect(fields()).toHaveLength(3);
    await fields()[2]!.setValue('No');
    // the poll grew while it was typed
    board.updateObject(id, { height: 320 });
    await nextTick();
    writes.length = 0;
    await button(w, 'Start Poll')!.trigger('click');
    expect(writes).toEqual([['height', 'options', 'updatedAt']]);
    expect(stored(id)).toMatchObject({ options: ['Yes', 'No'], height: 200 });
    await nextTick();
    expect(w.attributes('data-poll-view')).toBe('voting');

    await button(w, 'No')!.trigger('click');
    writes.length = 0;
    await button(w, 'Vote')!.trigger('click');
    expect(writes).toEqual([['updatedAt', 'vote:id-Ada']]);
    expect(stored(id)['vote:id-Ada']).toEqual({ clientId: 'id-Ada', selectedOptions: [1] });
    await nextTick();
    expect(w.attributes('data-poll-view')).toBe('results');
    expect(w.find('[data-poll-result="1"]').text()).toContain('1 (100%)');
    expect(w.find('[data-poll-result="1"] [title="Your vote"]').exists()).toBe(true);

    // back to voting: the same choice offers the results and writes nothing
    await button(w, 'change vote')!.trigger('click');
    expect(button(w, 'Vote')).toBeUndefined();
    expect(button(w, 'See Results')).toBeDefined();
    // no way back to editing, and the options stay as they are whoever asks
    board.updateObject(id, { options: ['Maybe', 'Later'], mode: 'multi' });
    expect(stored(id)).toMatchObject({ options: ['Yes', 'No'], mode: 'single' });
    expect(w.findAll('[data-option-field]')).toHaveLength(0);
    w.unmount();
  });

  it.each([
    ['single', ['A', 'B'], [1]],
    ['multi', ['A', 'B'], [0, 1]],
    ['multi', ['A', 'B', 'B'], [0]],
  ])('a %s poll clicked on %j votes %j', async (mode, clicks, selected) => {
    const { board, stored } = boardAs('Bea');
    const id = board.createObject({ type: 'poll', options: ['A', 'B'], mode });
    const w = drawn(PollObject, id);
    for (const text of clicks) await button(w, text)!.trigger('click');
    await button(w, 'Vote')!.trigger('click');
    expect(stored(id)['vote:id-Bea']).toEqual({ clientId: 'id-Bea', selectedOptions: selected });
    w.unmount();
  });

  it('counts every vote, and votes as "anonymous" without an identity', async () => {
    const { board, stored } = boardAs(null);
    const id = board.createObject({ type: 'poll', options: ['A', 'B'] });
    board.recordPatcher(id).setEntry('votes', 'u1', { clientId: 'u1', selectedOptions: [0] });
    board.recordPatcher(id).setEntry('votes', 'u2', { clientId: 'u2', selectedOptions: [0] });
    const w = drawn(PollObject, id);
    await nextTick();
    expect(w.text()).toContain('2 votes so far · view results');
    await button(w, 'B')!.trigger('click');
    await button(w, 'Vote')!.trigger('click');
    expect(stored(id)['vote:anonymous']).toEqual({ clientId: 'anonymous', selectedOptions: [1] });
    await nextTick();
    expect(w.find('[data-poll-result="0"]').text()).toContain('2 (67%)');
    expect(w.text()).toContain('3 total votes · change vote');
    w.unmount();
  });
});

describe('TodoObject', () => {
  it.each([
    ['a participant with a name of their own', 'Ada', 'Ada'],
    ['a participant with a default name', 'User_ab12', undefined],
  ])('adds, ticks, unticks and removes items as %s', async (_who, name, checkedBy) => {
    const { board, writes, stored } = boardAs(name);
    const id = board.createObject({ type: 'todo' });
    const w = drawn(TodoObject, id, true);
    await flushPromises();
    const field = w.get('input[placeholder="Add a task…"]');
    expect(document.activeElement).toBe(field.element);
    await field.setValue('  Paint the banner ');
    await field.trigger('keydown', { key: 'Enter' });
    await field.setValue('   ');
    await field.trigger('keydown', { key: 'Enter' });
    expect((field.element as HTMLInputElement).value).toBe('   ');
    const [itemKey] = Object.keys(stored(id)).filter((k) => k.startsWith('item:'));
    expect(stored(id)[itemKey!]).toMatchObject({ text: 'Paint the banner', done: false });

    writes.length = 0;
    await w.get('[data-todo-item] input[type="checkbox"]').trigger('change');
    expect(writes).toEqual([[itemKey, 'updatedAt']]);
    expect((stored(id)[itemKey!] as Record<string, unknown>).checkedBy).toBe(checkedBy);
    expect(stored(id)[itemKey!]).toMatchObject({ done: true });
    expect(w.text()).toContain('1 of 1 done');
    await w.get('[data-todo-item] input[type="checkbox"]').trigger('change');
    expect(stored(id)[itemKey!]).not.toHaveProperty('checkedBy');
    await w.get('[title="Remove item"]').trigger('click');
    expect(stored(id)[itemKey!]).toBeNull();
    w.unmount();
  });
});

describe('SignupObject', () => {
  it('posts its first form, then seats names by when they were written', async () => {
    const { board, stored } = boardAs('Ada', 'card-ada');
    const id = board.createObject({ type: 'signup' });
    const w = drawn(SignupObject, id, true);
    await flushPromises();
    expect(document.activeElement).toBe(w.get('[data-field="heading"]').element);
    expect(button(w, 'Post it')!.attributes('disabled')).toBeDefined();
    await w.get('[data-field="heading"]').setValue(' Fair ');
    await w.get('[data-field="job"]').setValue('Tea tent');
    await w.get('[data-field="places"]').setValue(2);
    await w.get('form').trigger('submit');
    await flushPromises();
    const slotKey = Object.keys(stored(id)).find((k) => k.startsWith('slot:'))!;
    expect(stored(id)).toMatchObject({ heading: 'Fair', [slotKey]: { label: 'Tea tent', places: 2 } });
    expect(w.find('[data-signup-form]').exists()).toBe(false);

    // signing: the own name is offered; leaving the field untouched writes nothing, Enter does
    await button(w, 'sign here')!.trigger('click');
    await flushPromises();
    const signer = () => w.get('[data-signer]');
    expect((signer().element as HTMLInputElement).value).toBe('Ada');
    await signer().trigger('blur');
    expect(Object.keys(stored(id)).filter((k) => k.startsWith('claim:'))).toEqual([]);
    await button(w, 'sign here')!.trigger('click');
    await flushPromises();
    await signer().trigger('keydown', { key: 'Enter' });
    const [claimKey] = Object.keys(stored(id)).filter((k) => k.startsWith('claim:'));
    expect(stored(id)[claimKey!]).toMatchObject({ name: 'Ada', by: 'id-Ada', contactId: 'card-ada', slotId: slotKey.slice(5) });

    // a name already on the slot, in other letter case, is refused and the field stays
    await button(w, 'add a name')!.trigger('click');
    await flushPromises();
    expect(signer().attributes('placeholder')).toBe('Another name');
    await signer().setValue(' ada ');
    expect(w.text()).toContain('on this slot');
    await signer().trigger('keydown', { key: 'Enter' });
    expect(w.find('[data-signer]').exists()).toBe(true);
    await signer().setValue('Bo');
    await signer().trigger('keydown', { key: 'Enter' });
    // a claim written earlier elsewhere takes the seat before Bo
    board.recordPatcher(id).setEntry('claims', 'early', { id: 'early', slotId: slotKey.slice(5), name: 'Cy', at: 1, by: 'x' });
    await nextTick();
    expect(w.findAll('[data-seated]').map((s) => s.find('.signup-object__name').text())).toEqual(['Cy', 'Ada']);
    expect(w.findAll('[data-reserve]').map((s) => s.find('.signup-object__name').text())).toEqual(['Bo']);
    expect(w.text()).toContain('2 of 2 places taken');

    // striking Cy moves Bo up, with one write
    await w.get('[title="Strike Cy"]').trigger('click');
    expect(stored(id)['claim:early']).toBeNull();
    expect(w.findAll('[data-seated]').map((s) => s.find('.signup-object__name').text())).toEqual(['Ada', 'Bo']);
    w.unmount();
  });

  it('keeps the name being written when someone else takes the last place meanwhile, and writes it to reserve', async () => {
    const { board, stored } = boardAs('Ada');
    const id = board.createObject({ type: 'signup', heading: 'Watch', slots: { s1: { label: 'Night', when: '', places: 1, createdAt: 1 } } });
    const w = drawn(SignupObject, id);
    await button(w, 'sign here')!.trigger('click');
    await flushPromises();
    const field = w.get('[data-signer]').element as HTMLInputElement;
    await w.get('[data-signer]').setValue('Ada L');
    // another device's claim lands before Enter
    board.recordPatcher(id).setEntry('claims', 'other', { id: 'other', slotId: 's1', name: 'Bo', at: 1, by: 'x' });
    await nextTick();
    expect(w.get('[data-signer]').element).toBe(field);
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe('Ada L');
    await w.get('[data-signer]').trigger('keydown', { key: 'Enter' });
    const mine = Object.entries(stored(id)).find(([k, v]) => k.startsWith('claim:') && (v as { name: string }).name === 'Ada L');
    expect(mine).toBeDefined();
    await nextTick();
    expect(w.findAll('[data-seated] .signup-object__name').map((n) => n.text())).toEqual(['Bo']);
    expect(w.findAll('[data-reserve] .signup-object__name').map((n) => n.text())).toEqual(['Ada L']);
    expect(w.find('[data-signer]').exists()).toBe(false);
    w.unmount();
  });

  it('strikes a slot with its names in one transaction, and cannot strike the last one', async () => {
    const { board, writes, stored } = boardAs('Ada');
    const id = board.createObject({
      type: 'signup',
      heading: 'Watch',
      slots: { s1: { label: 'Night', when: '', places: 2, createdAt: 1 }, s2: { label: 'Day', when: '', places: 1, createdAt: 2 } },
      claims: { c1: { slotId: 's1', name: 'Ann', at: 1, by: '' }, c2: { slotId: 's1', name: 'Bo', at: 2, by: '' }, c3: { slotId: 's2', name: 'Cy', at: 3, by: '' } },
    });
    const w = drawn(SignupObject, id);
    await button(w, 'edit')!.trigger('click');
    const strike = (slot: string) => w.get(`[data-row="${slot}"] .signup-object__strike`);
    expect(strike('s1').attributes('title')).toBe('Strike the slot. It goes when you post.');
    await strike('s1').trigger('click');
    expect(w.get('[data-row="s1"]').text()).toContain('struck with 2 names');
    expect(strike('s1').attributes('title')).toBe('Keep the slot');
    await strike('s2').trigger('click');
    expect(button(w, 'Post it')!.attributes('disabled')).toBeDefined();
    await strike('s2').trigger('click');
    writes.length = 0;
    await button(w, 'Post it')!.trigger('click');
    expect(writes[0]).toEqual(['claim:c1', 'claim:c2', 'slot:s1', 'updatedAt']);
    expect(stored(id)).toMatchObject({ 'slot:s1': null, 'claim:c1': null, 'claim:c2': null, 'claim:c3': { name: 'Cy' } });
    w.unmount();
  });
});
