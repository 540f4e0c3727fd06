// Touches on threads and threads going away: a tap or a long press selects (the long press keeps
// the thread highlighted until the finger lifts), a touch that wanders off selects nothing; a
// thread that is gone is drawn fading out for a while, and no longer once it is back.
import { describe, expect, it } from 'vitest';

import { ThreadDepartures, ThreadTouch } from '@/board/threads/touch';

function touchRig() {
  const log: string[] = [];
  let now = 0;
  const timers: { at: number; fn: () => void }[] = [];
  const touch = new ThreadTouch({
    select: (id) => log.push(`select ${id}`),
    hold: (id) => log.push(`hold ${id ?? '-'}`),
    setTimer: (fn, ms) => {
      const timer = { at: now + ms, fn };
      timers.push(timer);
      return timer;
    },
    clearTimer: (handle) => timers.splice(timers.indexOf(handle as (typeof timers)[number]), 1),
  });
  const advance = (ms: number) => {
    now += ms;
    for (const t of timers.filter((t) => t.at <= now)) {
      timers.splice(timers.indexOf(t), 1);
      t.fn();
    }
  };
  const at = (x: number, y: number) => ({ pointerId: 7, x, y, t: now });
  return { log, touch, advance, at, pending: () => timers.length };
}

type Act = ['move', number, number] | ['wait', number] | ['up', number, number] | ['cancel'];

describe('a touch on a thread', () => {
  it.each<[string, Act[], string[]]>([
    ['a quick tap selects it on release', [['wait', 120], ['up', 3, 4]], ['select t']],
    ['a tap that moved 10 px still counts', [['move', 6, 8], ['up', 6, 8]], ['select t']],
    ['a press that moved more than 10 px selects nothing, even held on', [['move', 9, 8], ['wait', 800], ['up', 9, 8]], []],
    ['a press held 499 ms has selected nothing yet', [['wait', 499]], []],
    ['a press held 500 ms selects it and holds it highlighted, still moved, until the finger lifts', [['wait', 500], ['move', 40, 0], ['up', 40, 0]], ['select t', 'hold t', 'hold -']],
    ['a slow release after moving back selects nothing', [['move', 30, 0], ['move', 0, 0], ['wait', 100], ['up', 0, 0]], []],
    ['a cancelled long press lets go of the highlight', [['wait', 600], ['cancel']], ['select t', 'hold t', 'hold -']],
  ])('%s', (_what, acts, expected) => {
    const rig = touchRig();
    rig.touch.down('t', rig.at(0, 0));
    for (const act of acts) {
      if (act[0] === 'move') rig.touch.move(rig.at(act[1], act[2]));
      else if (act[0] === 'wait') rig.advance(act[1]);
      else if (act[0] === 'up') rig.touch.up(rig.at(act[1], act[2]));
      else rig.touch.cancel();
    }
    expect(rig.log).toEqual(expected);
  });

  it('a second press drops the first, timer and all; another finger is not the press', () => {
    const rig = touchRig();
    rig.touch.down('a', rig.at(0, 0));
    rig.touch.down('b', rig.at(50, 50));
    expect(rig.pending()).toBe(1);
    rig.touch.up({ ...rig.at(50, 50), pointerId: 8 });
    expect(rig.log).toEqual([]);
    rig.advance(500);
    expect(rig.log).toEqual(['select b', 'hold b']);
  });
});

describe('threads going away', () => {
  const t = (id: string) => ({ id, d: `path of ${id}` });

  it('fade out as they were drawn for the fade time, and come back at once when they return', () => {
    const departures = new ThreadDepartures<{ id: string; d: string }>();
    expect(departures.update([t('a'), t('b'), t('c')], 0, 150)).toEqual([]);
    // b deleted here, then c elsewhere a little later
    expect(departures.update([t('a'), t('c')], 10, 150)).toEqual([t('b')]);
    expect(departures.update([t('a')], 100, 150)).toEqual([t('b'), t('c')]);
    expect(departures.nextEnd()).toBe(160);
    expect(departures.fading(160)).toEqual([t('c')]);
    // c is back (an undo): drawn as itself, no longer fading
    expect(departures.update([t('a'), t('c')], 200, 150)).toEqual([]);
    expect(departures.nextEnd()).toBeNull();
  });

  it('do not fade when fades take no time (reduced motion)', () => {
    const departures = new ThreadDepartures<{ id: string; d: string }>();
    departures.update([t('a')], 0, 0);
    expect(departures.update([], 5, 0)).toEqual([]);
    expect(departures.nextEnd()).toBeNull();
  });
});
