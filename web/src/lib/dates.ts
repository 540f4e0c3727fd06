// Dates of events are calendar days written YYYY-MM-DD, read in the device's local calendar;
// times are HH:MM on a 24-hour clock.

export interface CalendarDay {
  year: number;
  // 0 to 11
  month: number;
  day: number;
}

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;

// The day a date text names, or null. The local calendar decides: 30 February or month 13
// do not survive it, nor a year from 0000 to 0099 (the calendar reads those as 19xx).
export function parseDate(text: unknown): CalendarDay | null {
  if (typeof text !== 'string') return null;
  const m = DATE.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]) - 1;
  const day = Number(m[3]);
  const local = new Date(year, month, day);
  if (local.getFullYear() !== year || local.getMonth() !== month || local.getDate() !== day) return null;
  return { year, month, day };
}

export function isValidDate(text: unknown): text is string {
  return parseDate(text) !== null;
}

export function isValidTime(text: unknown): text is string {
  return typeof text === 'string' && TIME.test(text);
}

// YYYY-MM-DD of a local date, the year padded to four digits.
export function formatDate(date: Date): string {
  const pad = (n: number, width: number) => String(n).padStart(width, '0');
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1, 2)}-${pad(date.getDate(), 2)}`;
}

// ---- calendar arithmetic on the local calendar

const kDayMs = 86_400_000;

// Local midnight of a day; the Date constructor reads years 0 to 99 as 19xx, which parseDate
// has already refused, so every day that reaches here is what it says.
const localDay = (d: CalendarDay) => new Date(d.year, d.month, d.day);
const sameDay = (date: Date, d: CalendarDay) => date.getFullYear() === d.year && date.getMonth() === d.month && date.getDate() === d.day;
const compareDays = (a: CalendarDay, b: CalendarDay) => a.year - b.year || a.month - b.month || a.day - b.day;
const weekday = (d: CalendarDay) => localDay(d).getDay();

/** Whole days from `from` to `to`, or null; a day of a daylight-saving change counts as one. */
export function daysBetween(from: string, to: string): number | null {
  const a = parseDate(from);
  const b = parseDate(to);
  if (!a || !b) return null;
  return Math.round((localDay(b).getTime() - localDay(a).getTime()) / kDayMs);
}

export type Repeat = 'none' | 'weekly' | 'monthly' | 'yearly';

export interface DatedEvent {
  date: string;
  repeat: Repeat;
}

/**
 * The first day on or after `today` on which the event falls, or null. Monthly repeats skip the
 * months without the event's day (31 January falls next on 31 March, not on the last of
 * February), and yearly repeats of 29 February wait for a leap year.
 */
export function nextOccurrence(event: DatedEvent, today: string): string | null {
  const d = parseDate(event.date);
  const t = parseDate(today);
  if (!d || !t) return null;
  if (compareDays(t, d) <= 0) return event.date;
  switch (event.repeat) {
    case 'weekly':
      return formatDate(new Date(t.year, t.month, t.day + ((weekday(d) - weekday(t) + 7) % 7)));
    case 'yearly':
      for (let k = 0; k <= 7; k++) {
        const candidate = new Date(t.year + k, d.month, d.day);
        if (candidate.getMonth() === d.month && candidate.getTime() >= localDay(t).getTime()) return formatDate(candidate);
      }
      return null;
    case 'monthly':
      for (let k = 0; k <= 11; k++) {
        const candidate = new Date(t.year, t.month + k, d.day);
        if (candidate.getDate() === d.day && candidate.getTime() >= localDay(t).getTime()) return formatDate(candidate);
      }
      return null;
    default:
      return null;
  }
}

/** The last day of a month (0 to 11). */
export function daysInMonth(year: number, month: number): number {
  return new Date(year, month + 1, 0).getDate();
}

/** The days of a month (0 to 11) on which the event falls, in order. */
export function occurrencesInMonth(event: DatedEvent, year: number, month: number): number[] {
  const d = parseDate(event.date);
  if (!d) return [];
  const last = daysInMonth(year, month);
  const notBefore = (day: number) => compareDays({ year, month, day }, d) >= 0;
  switch (event.repeat) {
    case 'none':
      return d.year === year && d.month === month ? [d.day] : [];
    case 'weekly': {
      const first = new Date(year, month, 1).getDay();
      const out: number[] = [];
      for (let day = 1 + ((weekday(d) - first + 7) % 7); day <= last; day += 7) if (notBefore(day)) out.push(day);
      return out;
    }
    case 'yearly':
      if (month !== d.month) return [];
    // falls through: in its own month a yearly event is a monthly one
    default:
      return d.day <= last && notBefore(d.day) ? [d.day] : [];
  }
}

/** "today", "tomorrow", "in 12 days", "in 3 months", "in 2 years"; null for a day gone by. */
export function countdownText(from: string, to: string): string | null {
  const a = parseDate(from);
  const b = parseDate(to);
  if (!a || !b || compareDays(b, a) < 0) return null;
  const days = daysBetween(from, to)!;
  if (days === 0) return 'today';
  if (days === 1) return 'tomorrow';
  let months = (b.year - a.year) * 12 + (b.month - a.month);
  if (new Date(a.year, a.month + months, a.day).getTime() > localDay(b).getTime()) months--;
  if (months < 1) return `in ${days} days`;
  if (months < 12) return `in ${months} month${months === 1 ? '' : 's'}`;
  const years = Math.floor(months / 12);
  return `in ${years} year${years === 1 ? '' : 's'}`;
}

// ---- the month grid and the clock fields

/**
 * Six weeks of a month (0 to 11), Monday first: seven days a row, null before the 1st and after
 * the last day. Columns 5 and 6 are Saturday and Sunday.
 */
export function monthGrid(year: number, month: number): (number | null)[][] {
  const lead = (new Date(year, month, 1).getDay() + 6) % 7;
  const last = daysInMonth(year, month);
  const weeks: (number | null)[][] = [];
  for (let w = 0; w < 6; w++) {
    const row: (number | null)[] = [];
    for (let c = 0; c < 7; c++) {
      const day = w * 7 + c - lead + 1;
      row.push(day >= 1 && day <= last ? day : null);
    }
    weeks.push(row);
  }
  return weeks;
}

export const isWeekendColumn = (column: number) => column >= 5;

/** A month moved by `delta` months, across years. */
export function addMonths(year: number, month: number, delta: number): { year: number; month: number } {
  const n = year * 12 + month + delta;
  return { year: Math.floor(n / 12), month: ((n % 12) + 12) % 12 };
}

export interface ClockFields {
  hours: string;
  minutes: string;
}

/**
 * The hour and minute fields put right when one of them loses the focus: each a whole number
 * clamped to its range (0 when empty or no number), two digits; with the time they make. Null
 * when there is nothing to put right (no time and both fields empty).
 */
export function normalizeClock(fields: ClockFields, value: string): (ClockFields & { value: string }) | null {
  if (value === '' && fields.hours.trim() === '' && fields.minutes.trim() === '') return null;
  const fit = (text: string, max: number) => {
    const n = text.trim() === '' ? NaN : Number(text);
    const whole = Number.isFinite(n) ? Math.min(max, Math.max(0, Math.round(n))) : 0;
    return String(whole).padStart(2, '0');
  };
  const hours = fit(fields.hours, 23);
  const minutes = fit(fields.minutes, 59);
  return { hours, minutes, value: `${hours}:${minutes}` };
}

/** The local calendar day of a moment, as a date text. */
export const dayOf = (ms: number) => formatDate(new Date(ms));
