// The date rules of events on the local calendar: reading, the next day an event falls on, its
// days in a month, the countdown, the month grid of the date picker and the clock fields of the
// time picker. Some cases run in a time zone set here, across a daylight-saving change.
import { afterEach, describe, expect, it } from 'vitest';

import {
  addMonths,
  countdownText,
  daysBetween,
  monthGrid,
  nextOccurrence,
  normalizeClock,
  occurrencesInMonth,
  parseDate,
  type Repeat,
} from '@/lib/dates';

const zoneBefore = process.env.TZ;
afterEach(() => {
  if (zoneBefore === undefined) delete process.env.TZ;
  else process.env.TZ = zoneBefore;
});

describe('parseDate', () => {
  it.each([
    ['2024-02-29', { year: 2024, month: 1, day: 29 }],
    ['0100-01-01', { year: 100, month: 0, day: 1 }],
    ['0099-01-01', null],
    ['0000-06-15', null],
    ['2025-02-30', null],
    ['2025-13-01', null],
    ['2025-2-3', null],
    [' 2025-02-03', null],
    [20250203, null],
  ])('%j reads as %j', (text, day) => {
    expect(parseDate(text)).toEqual(day);
  });
});

describe('nextOccurrence', () => {
  it.each<[string, Repeat, string, string | null]>([
    ['2024-01-31', 'monthly', '2024-02-10', '2024-03-31'],
    ['2024-01-31', 'monthly', '2024-01-31', '2024-01-31'],
    ['2024-01-15', 'monthly', '2024-01-16', '2024-02-15'],
    ['2020-02-29', 'yearly', '2021-03-01', '2024-02-29'],
    ['2020-06-10', 'yearly', '2023-06-10', '2023-06-10'],
    ['2020-06-10', 'yearly', '2023-06-11', '2024-06-10'],
    ['2024-05-10', 'weekly', '2024-06-03', '2024-06-07'],
    ['2024-05-10', 'weekly', '2024-06-07', '2024-06-07'],
    ['2024-05-10', 'weekly', '2024-06-08', '2024-06-14'],
    ['2024-05-10', 'weekly', '2024-12-30', '2025-01-03'],
    ['2030-01-01', 'none', '2024-01-01', '2030-01-01'],
    ['2020-01-01', 'none', '2024-01-01', null],
    ['2020-01-01', 'weekly', 'soon', null],
    ['', 'weekly', '2024-01-01', null],
  ])('%s %s, today %s: %j', (date, repeat, today, next) => {
    expect(nextOccurrence({ date, repeat }, today)).toBe(next);
  });
});

describe('occurrencesInMonth', () => {
  it.each<[string, Repeat, number, number, number[]]>([
    ['2024-01-31', 'monthly', 2024, 3, []],
    ['2024-01-31', 'monthly', 2024, 2, [31]],
    ['2024-01-31', 'monthly', 2023, 11, []],
    ['2024-06-15', 'weekly', 2024, 5, [15, 22, 29]],
    ['2024-06-15', 'weekly', 2024, 6, [6, 13, 20, 27]],
    ['2024-06-15', 'weekly', 2024, 4, []],
    ['2024-06-15', 'none', 2024, 5, [15]],
    ['2024-06-15', 'none', 2025, 5, []],
    ['2020-02-29', 'yearly', 2023, 1, []],
    ['2020-02-29', 'yearly', 2024, 1, [29]],
    ['2020-02-29', 'yearly', 2024, 2, []],
    ['2020-02-29', 'yearly', 2019, 1, []],
    ['not a day', 'weekly', 2024, 5, []],
  ])('%s %s in %d-%d: %j', (date, repeat, year, month, days) => {
    expect(occurrencesInMonth({ date, repeat }, year, month)).toEqual(days);
  });
});

describe('countdownText', () => {
  // The rule for whole months: a span that falls one day short of two years is one year and
  // eleven months, and reads in years.
  it.each([
    ['2024-01-31', '2024-02-29', 'in 29 days'],
    ['2024-01-15', '2024-02-15', 'in 1 month'],
    ['2024-01-15', '2024-02-14', 'in 30 days'],
    ['2024-01-15', '2024-03-15', 'in 2 months'],
    ['2024-01-15', '2025-01-14', 'in 11 months'],
    ['2024-01-15', '2026-01-14', 'in 1 year'],
    ['2024-01-15', '2026-01-15', 'in 2 years'],
    ['2024-01-15', '2024-01-15', 'today'],
    ['2024-12-31', '2025-01-01', 'tomorrow'],
    ['2024-01-15', '2024-01-14', null],
    ['2024-01-15', '2024-02-30', null],
  ])('from %s to %s: %j', (from, to, text) => {
    expect(countdownText(from, to)).toBe(text);
  });
});

describe('days across a daylight-saving change', () => {
  // A week across each change, in zones whose clocks jump at 02:00 and, in the second, at
  // midnight itself (the local midnight of that day does not exist).
  it.each([
    ['Europe/Berlin', '2024-03-28', '2024-04-04', '2024-03-29', '2024-04-05'],
    ['Europe/Berlin', '2024-10-24', '2024-10-31', '2024-10-25', '2024-11-01'],
    ['America/Sao_Paulo', '2018-11-01', '2018-11-08', '2018-11-02', '2018-11-09'],
  ])('in %s the week from %s to %s is 7 days', (zone, from, to, friday, nextFriday) => {
    process.env.TZ = zone;
    // the zone is in force: the offsets on either side of the week differ
    const [y, m, d] = from.split('-').map(Number) as [number, number, number];
    expect(new Date(y, m - 1, d).getTimezoneOffset()).not.toBe(new Date(y, m - 1, d + 7).getTimezoneOffset());
    expect(daysBetween(from, to)).toBe(7);
    for (let i = 0; i <= 7; i++) {
      const day = new Date(y, m - 1, d + i);
      const text = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
      expect(daysBetween(from, text)).toBe(i);
    }
    expect(countdownText(from, to)).toBe('in 7 days');
    // a weekly event on the Friday of that week, seen from the Thursday after the change
    expect(nextOccurrence({ date: friday, repeat: 'weekly' }, to)).toBe(nextFriday);
    expect(occurrencesInMonth({ date: friday, repeat: 'weekly' }, Number(nextFriday.slice(0, 4)), Number(nextFriday.slice(5, 7)) - 1)).toContain(
      Number(nextFriday.slice(8)),
    );
  });
});

describe('the month grid', () => {
  const grid = (year: number, month: number) => monthGrid(year, month).map((w) => w.map((d) => d ?? '.').join(' '));

  it('begins on Monday and always holds six weeks', () => {
    // January 2024 begins on a Monday, September 2024 on a Sunday (it needs all six weeks),
    // February 2027 on a Monday and fills four weeks exactly
    expect(grid(2024, 0)).toEqual([
      '1 2 3 4 5 6 7',
      '8 9 10 11 12 13 14',
      '15 16 17 18 19 20 21',
      '22 23 24 25 26 27 28',
      '29 30 31 . . . .',
      '. . . . . . .',
    ]);
    expect(grid(2024, 8)).toEqual([
      '. . . . . . 1',
      '2 3 4 5 6 7 8',
      '9 10 11 12 13 14 15',
      '16 17 18 19 20 21 22',
      '23 24 25 26 27 28 29',
      '30 . . . . . .',
    ]);
    expect(grid(2027, 1)).toEqual([
      '1 2 3 4 5 6 7',
      '8 9 10 11 12 13 14',
      '15 16 17 18 19 20 21',
      '22 23 24 25 26 27 28',
      '. . . . . . .',
      '. . . . . . .',
    ]);
  });

  it.each([
    [2024, 0, -1, { year: 2023, month: 11 }],
    [2024, 11, 1, { year: 2025, month: 0 }],
    [2024, 5, -18, { year: 2022, month: 11 }],
  ])('%d-%d moved by %d months is %j', (year, month, delta, moved) => {
    expect(addMonths(year, month, delta)).toEqual(moved);
  });
});

describe('the clock fields', () => {
  it.each([
    [{ hours: '7', minutes: '61' }, '', { hours: '07', minutes: '59', value: '07:59' }],
    [{ hours: '', minutes: '30' }, '', { hours: '00', minutes: '30', value: '00:30' }],
    [{ hours: '23.6', minutes: '-5' }, '10:00', { hours: '23', minutes: '00', value: '23:00' }],
    [{ hours: 'x', minutes: '4.5' }, '10:00', { hours: '00', minutes: '05', value: '00:05' }],
    [{ hours: '', minutes: '' }, '09:15', { hours: '00', minutes: '00', value: '00:00' }],
    [{ hours: '', minutes: ' ' }, '', null],
  ])('%j with the time %j becomes %j', (fields, value, normalised) => {
    expect(normalizeClock(fields, value)).toEqual(normalised);
  });
});
