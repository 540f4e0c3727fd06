// The index of people and the boards of lists in Debian's chromium against the real host:
//   - cards: "/cards" with 500 cards opened by a new page: from the start of navigation to the
//     index's first sync, and from that sync to the first frame with every card on the desk;
//     then search keystrokes (a letter, then Backspace, in turn) from each key down to the first
//     animation frame after the desk changed (p50, p95, max, ms);
//   - lists: a board of 300 polls, to-do lists and sign-up sheets (a hundred of each, with their
//     votes, items and names) opened by a new page: to the room's sync, and to the first frame
//     with every record's content drawn.
// Prints one JSON line for each.
//
//   node bench/people.mjs   (after a native build and `npx vite build --mode e2e --outDir dist-e2e`)
import { launchChromium, percentile, startHost } from './browserHost.mjs';

const kCards = 500;
const kLists = 300;
const host = await startHost('dist-e2e');
const browser = await launchChromium();

async function newPage() {
  return (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
}

// ---- the index

const first = ['Ada', 'Bea', 'Cleo', 'Dana', 'Emil', 'Farah', 'Gus', 'Hana', 'Ivo', 'Jun', 'Kemal', 'Lena', 'Milo', 'Nora', 'Omar', 'Pia', 'Quinn', 'Rosa', 'Sami', 'Tove'];
const last = ['Vidal', 'Okafor', 'Lindqvist', 'Park', 'Ruiz', 'Novak', 'Haddad', 'Moreau', 'Keller', 'Sato', 'Brennan', 'Costa', 'Dubois', 'Eze', 'Fischer', 'Gomez', 'Horvat', 'Iqbal', 'Jensen', 'Kowalski', 'Lund', 'Mensah', 'Nakamura', 'Olsen', 'Petrov'];
const roles = ['Steward', 'Treasurer', 'Chair', 'Organiser', 'Secretary', 'Member', 'Delegate'];
const orgs = ['Transit Union', 'Harbour Workers', 'Teachers Local 4', 'Tenants Association', ''];

const seeder = await newPage();
await seeder.goto(`${host.base}/cards`);
await seeder.waitForFunction(() => window.__pavletTest?.index.synced === true, null, { timeout: 120_000 });
await seeder.evaluate(
  ({ n, first, last, roles, orgs }) => {
    const { index } = window.__pavletTest;
    for (let i = 0; i < n; i++) {
      index.createCard(`${first[i % first.length]} ${last[Math.floor(i / first.length) % last.length]}`, {
        role: roles[i % roles.length],
        org: orgs[i % orgs.length],
        lines: { [`l${i}`]: { id: `l${i}`, kind: 'phone', value: `555 ${String(1000 + i)}`, createdAt: i } },
      });
    }
  },
  { n: kCards, first, last, roles, orgs },
);
await seeder.waitForFunction((n) => document.querySelectorAll('[data-desk-card]').length >= n, kCards, { timeout: 120_000 });

const reader = await newPage();
await reader.addInitScript((count) => {
  const check = () => {
    const t = window.__pavletTest;
    if (t && t.index.synced && window.__synced === undefined) window.__synced = performance.now();
    if (window.__synced !== undefined && document.querySelectorAll('[data-desk-card]').length >= count) {
      window.__drawn = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}, kCards);
await reader.goto(`${host.base}/cards`);
await reader.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 120_000 });
const open = await reader.evaluate(() => ({
  loadedMs: Math.round(performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd),
  syncedMs: Math.round(window.__synced),
  firstDrawAfterSyncMs: Math.round(window.__drawn - window.__synced),
}));

// search keystrokes: from the key down to the first frame after the desk changed
const field = reader.getByLabel('Find a card');
await field.click();
await reader.evaluate(() => {
  window.__keys = [];
  window.__shown = [];
  window.__changed = [];
  window.addEventListener('keydown', () => window.__keys.push(performance.now()), true);
  const desk = document.querySelector('[data-desk]');
  const status = document.querySelector('[data-desk-status]');
  let waiting = false;
  const changed = () => {
    if (waiting) return;
    waiting = true;
    window.__changed.push(performance.now());
    requestAnimationFrame((t) => {
      waiting = false;
      window.__shown.push(t);
    });
  };
  const observer = new MutationObserver(changed);
  observer.observe(desk, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['style'] });
  observer.observe(status, { childList: true, subtree: true, characterData: true });
});
const keys = [];
for (let i = 0; i < 20; i++) keys.push(i % 2 === 0 ? 'abcdefghijklmnoprstu'[i] : 'Backspace');
for (const [i, key] of keys.entries()) {
  await reader.keyboard.press(key);
  await reader.waitForFunction((n) => window.__shown.length >= n, i + 1, { timeout: 60_000 });
}
const keyDelays = await reader.evaluate(() => window.__keys.map((at, i) => window.__shown[i] - at));
// of which the page's own work, from the key down to the desk changed
const keyWork = await reader.evaluate(() => window.__keys.map((at, i) => Math.round(window.__changed[i] - at)));
console.log(
  JSON.stringify({
    bench: 'cards',
    cards: kCards,
    open,
    searchKeyToFrameMsEach: keyDelays.map((d) => Math.round(d)),
    searchKeyToDeskChangedMsEach: keyWork,
    searchKeyToFrameMs: { p50: percentile(keyDelays, 50, 1), p95: percentile(keyDelays, 95, 1), max: percentile(keyDelays, 100, 1), keys: keyDelays.length },
  }),
);
await reader.context().close();
await seeder.context().close();

// ---- a board of lists

const reply = await fetch(`${host.base}/api/folders`, {
  method: 'POST',
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ name: 'Bench lists', color: '#c5d4be' }),
});
const boardId = (await reply.json()).id;
const writer = await newPage();
await writer.goto(`${host.base}/board/${boardId}`);
await writer.waitForSelector('[data-board-status="ready"]', { timeout: 120_000 });
await writer.evaluate((n) => {
  const { board } = window.__pavletTest;
  const at = (i) => ({ x: 40 + (i % 20) * 380, y: 40 + Math.floor(i / 20) * 420 });
  board.transact(() => {
    for (let i = 0; i < n; i++) {
      const kind = ['poll', 'todo', 'signup'][i % 3];
      if (kind === 'poll') {
        const votes = Object.fromEntries(Array.from({ length: 6 }, (_, v) => [`u${v}`, { clientId: `u${v}`, selectedOptions: [v % 3] }]));
        board.createObject({ id: `r${i}`, type: 'poll', ...at(i), heading: `Question ${i}`, options: ['Yes', 'No', 'Later'], votes });
      } else if (kind === 'todo') {
        const items = Object.fromEntries(Array.from({ length: 5 }, (_, k) => [`i${k}`, { text: `Task ${k}`, done: k % 2 === 0, createdAt: k }]));
        board.createObject({ id: `r${i}`, type: 'todo', ...at(i), heading: `List ${i}`, items });
      } else {
        const slots = { s1: { label: 'Morning', when: '9:00', places: 3, createdAt: 1 }, s2: { label: 'Evening', when: '18:00', places: 2, createdAt: 2 } };
        const claims = Object.fromEntries(Array.from({ length: 4 }, (_, c) => [`c${c}`, { slotId: c % 2 ? 's2' : 's1', name: `Name ${c}`, at: c, by: '' }]));
        board.createObject({ id: `r${i}`, type: 'signup', ...at(i), heading: `Sheet ${i}`, slots, claims });
      }
    }
  });
}, kLists);
await writer.waitForFunction((n) => document.querySelectorAll('[data-record-content]').length >= n, kLists, { timeout: 120_000 });

const opener = await newPage();
await opener.addInitScript((count) => {
  const check = () => {
    const t = window.__pavletTest;
    if (t && t.session.network.synced && window.__synced === undefined) window.__synced = performance.now();
    if (document.querySelectorAll('[data-record-content]').length >= count) {
      window.__drawn = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}, kLists);
await opener.goto(`${host.base}/board/${boardId}`);
await opener.waitForFunction(() => window.__drawn !== undefined, null, { timeout: 120_000 });
const board = await opener.evaluate(() => ({ syncedMs: Math.round(window.__synced ?? -1), firstFullFrameMs: Math.round(window.__drawn) }));
console.log(JSON.stringify({ bench: 'lists', records: kLists, open: { ...board, syncToFullFrameMs: board.firstFullFrameMs - board.syncedMs } }));

await opener.context().close();
await writer.context().close();
await browser.close();
await host.stop();
