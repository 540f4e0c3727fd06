// @vitest-environment happy-dom
// The card picker over the index on a stand-in host: its list states (no address, opening,
// empty, no match, cards), the first card active on typing, Up and Down going round, and Enter
// picking the active card.
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';

import CardPicker from '@/components/index/CardPicker.vue';
import { setOfficeScope } from '@/host/scopedStorage';
import { useCardIndex } from '@/stores/cardIndex';
import { setRoomConnectionOptions } from '@/sync/connectionOptions';
import { useDom } from './support/dom';
import { FakeHost, SocketLog } from './support/fakeRoom';
import { installStorage } from './support/fakes';

const engine = useDom();

function serveSession(wsUrl: string | null): void {
  vi.stubGlobal('fetch', async () =>
    new Response(JSON.stringify({ wsUrl: wsUrl ?? '', httpPort: 1, officeId: 'o1', officeName: 'North' }), { status: 200 }),
  );
}

let log: SocketLog;
beforeEach(() => {
  installStorage();
  setOfficeScope('o1');
  log = new SocketLog(engine());
  log.host = new FakeHost(engine());
  setRoomConnectionOptions({ createSocket: log.create });
  setActivePinia(createPinia());
});
afterEach(() => {
  setRoomConnectionOptions({});
  setOfficeScope(null);
  vi.unstubAllGlobals();
});

function picker() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:any(.*)*', component: { render: () => null } }] });
  return mount(CardPicker, { attachTo: document.body, global: { plugins: [router] } });
}

describe('CardPicker', () => {
  it('says the index cannot be reached without an address', async () => {
    serveSession(null);
    const w = picker();
    await vi.waitFor(() => expect(w.get('[data-picker-state]').attributes('data-picker-state')).toBe('offline'), { timeout: 10_000 });
    expect(w.text()).toContain('The index is on the host. This device cannot reach it.');
    w.unmount();
  });

  it('opens, is empty, lists and finds cards, moves round with Up and Down, and picks with Enter', async () => {
    serveSession('ws://h');
    const w = picker();
    const state = () => w.get('[data-picker-state]').attributes('data-picker-state');
    expect(state()).toBe('opening');
    await vi.waitFor(() => expect(state()).toBe('empty'), { timeout: 10_000 });
    expect(w.text()).toContain('No cards in the index yet.');

    const index = useCardIndex();
    for (const [name, role] of [
      ['Rosa Vidal', 'Steward'],
      ['Rosa Lind', 'Chair'],
      ['Omar Haddad', 'Treasurer'],
    ]) index.createCard(name!, { role });
    await flushPromises();
    expect(state()).toBe('cards');
    expect(w.get('[data-picker-count]').text()).toBe('3 cards');

    const field = w.get('input[type="search"]');
    const active = () => w.findAll('[aria-selected="true"]').map((c) => c.attributes('data-pick-name'));
    await field.setValue('rosa');
    expect(w.get('[data-picker-count]').text()).toBe('2 of 3');
    const found = w.findAll('[data-pick-name]').map((c) => c.attributes('data-pick-name'));
    expect(found.sort()).toEqual(['Rosa Lind', 'Rosa Vidal']);
    const [first, second] = w.findAll('[data-pick-name]').map((c) => c.attributes('data-pick-name'));
    expect(active()).toEqual([first]);
    await field.trigger('keydown', { key: 'ArrowUp' });
    expect(active()).toEqual([second]);
    await field.trigger('keydown', { key: 'ArrowDown' });
    await field.trigger('keydown', { key: 'ArrowDown' });
    expect(active()).toEqual([second]);
    await field.trigger('keydown', { key: 'Enter' });
    expect((w.emitted('pick') as [{ name: string }][]).map(([c]) => c.name)).toEqual([second]);

    await field.setValue('zzzz');
    expect(state()).toBe('none');
    expect(w.text()).toContain('No card matches "zzzz".');
    await field.trigger('keydown', { key: 'Enter' });
    expect(w.emitted('pick')).toHaveLength(1);
    w.unmount();
  });
});
