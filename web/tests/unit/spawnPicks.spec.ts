// @vitest-environment happy-dom
// The spawn menu's kinds that ask for something first: a board link asks for a case file, a
// contact card for an index card. The menu stays open on its pick and places nothing until it is
// made; then the record carries what was picked, where the menu opened, tied to the thread the
// menu ended. A card the board waits to place (picked elsewhere) is carried the same way. The
// menu's list of case files to link to leaves out archived ones and the board's own.
import { createPinia, setActivePinia } from 'pinia';
import { describe, expect, it } from 'vitest';

import { mount } from '@vue/test-utils';

import BoardSpawnMenu from '@/board/view/BoardSpawnMenu.vue';
import { boardPlacing } from '@/board/view/placing';
import { spawnMenu } from '@/board/view/spawnMenu';
import { Doc } from '@/engine';
import { useBoardUi } from '@/stores/boardUi';
import { useCanvas } from '@/stores/canvas';
import { useCrdtBoard } from '@/stores/crdtBoard';
import { useFolders } from '@/stores/folders';
import { useDom } from './support/dom';

const engine = useDom();

function board() {
  setActivePinia(createPinia());
  const store = useCrdtBoard();
  store.bind(new Doc(engine(), { clientID: 9 }), 'f1');
  const canvas = useCanvas();
  const ui = useBoardUi();
  const place = boardPlacing({ board: store, canvas, ui });
  const menu = spawnMenu({ ui, canvas, coarse: false, place });
  const others = () => store.objects.filter((r) => r.id !== 'src');
  return { store, ui, menu, place, others };
}

const caseFile = { id: 'cf2', name: 'Harbour', color: '#336699' };
const card = { id: 'c1', name: 'Ada Park', role: 'Steward', photoPath: '' };

describe('the spawn menu asks before it places', () => {
  it.each([
    ['folderLink', 'folder', (m: ReturnType<typeof board>['menu']) => m.pickCaseFile(caseFile), { folderId: 'cf2', name: 'Harbour', color: '#336699' }],
    ['contactCard', 'contact', (m: ReturnType<typeof board>['menu']) => m.pickCard(card), { contactId: 'c1', name: 'Ada Park', role: 'Steward', photoPath: '' }],
  ] as const)('%s: the menu turns to its %s pick, and the pick places the record where the menu opened', (kind, picking, pick, carried) => {
    const { menu, others } = board();
    menu.open({ x: 300, y: 200 }, { x: 520, y: 340 }, false);
    menu.spawn(kind);
    expect(menu.menu.value?.picking).toBe(picking);
    expect(others()).toEqual([]);

    pick(menu);
    expect(menu.isOpen()).toBe(false);
    expect(others()).toHaveLength(1);
    expect(others()[0]).toMatchObject({ type: kind, x: 520, y: 340, ...carried });
  });

  it('a kind placed at once does not ask; closing the menu on its pick places nothing', () => {
    const { menu, others } = board();
    menu.open({ x: 10, y: 10 }, { x: 40, y: 40 }, false);
    menu.spawn('poll');
    expect(menu.isOpen()).toBe(false);
    expect(others().map((r) => r.type)).toEqual(['poll']);

    menu.open({ x: 10, y: 10 }, { x: 40, y: 40 }, false);
    menu.spawn('contactCard');
    menu.close();
    expect(others().map((r) => r.type)).toEqual(['poll']);
  });

  it('a card picked on the end of a thread is tied to it, and the thread stops', () => {
    const { store, ui, menu, others } = board();
    store.createObject({ id: 'src', type: 'label', x: 0, y: 0 });
    ui.startCreateConnection('src-right', 'src');
    menu.open({ x: 300, y: 200 }, { x: 600, y: 100 }, true);
    menu.spawn('contactCard');
    expect(ui.pendingConnection).not.toBeNull();
    menu.pickCard(card);
    const [placed] = others();
    expect(placed).toMatchObject({ type: 'contactCard', contactId: 'c1' });
    expect(store.connections.map((c) => [c.sourceObjectId, c.targetObjectId])).toEqual([['src', placed!.id]]);
    expect(ui.pendingConnection).toBeNull();
  });

  it('a card or a case file the board waits to place is carried by a press that places it', () => {
    const { ui, place, others } = board();
    ui.startCreateContactCard({ contactId: 'c9', name: 'Bea Holm', role: 'Chair', photoPath: 'media/p.jpg' });
    place({ type: 'contactCard', x: 0, y: 0 }, null);
    ui.startCreateFolderLink({ folderId: 'cf3', name: 'Depot', color: 'red' });
    place({ type: 'folderLink', x: 0, y: 0 }, null);
    expect(others()).toMatchObject([
      { type: 'contactCard', contactId: 'c9', name: 'Bea Holm', role: 'Chair', photoPath: 'media/p.jpg' },
      { type: 'folderLink', folderId: 'cf3', name: 'Depot', color: 'red' },
    ]);
  });
});

describe('the board-link list of the spawn menu', () => {
  it('lists the case files not archived but this board, with a colour only when it is one, and picks one', async () => {
    setActivePinia(createPinia());
    const folders = useFolders();
    const folder = (id: string, name: string, color: string, archived = false) => ({ id, name, color, archived, createdAt: 1, isTemplate: false });
    folders.folders = [folder('here', 'This board', '#111111'), folder('cf2', 'Harbour', '#336699'), folder('old', 'Old strike', '#222222', true), folder('cf3', 'Depot', 'url(x)')];
    folders.status = 'ready';
    folders.refresh = async () => undefined;
    const menu = { x: 10, y: 10, world: { x: 0, y: 0 }, tie: null, picking: 'folder' as const };
    const w = mount(BoardSpawnMenu, { props: { menu, boardId: 'here' }, global: { stubs: { ContactPickDialog: true } } });
    expect(w.find('.spawn-menu__head').text()).toBe('Link');
    const links = w.findAll('[data-link-to]');
    expect(links.map((l) => [l.attributes('data-link-to'), l.text()])).toEqual([
      ['cf2', 'Harbour'],
      ['cf3', 'Depot'],
    ]);
    expect((links[1]!.find('.spawn-menu__dot').element as HTMLElement).style.background).toBe('#c8d4c0');
    await links[0]!.trigger('click');
    expect(w.emitted('caseFile')).toEqual([[{ id: 'cf2', name: 'Harbour', color: '#336699' }]]);
    await w.setProps({ menu: { ...menu, tie: { sourceObjectId: 's', sourcePinId: 'p', style: 'red' } } });
    expect(w.find('.spawn-menu__head').text()).toBe('Pin a link to');
    w.unmount();
  });
});
