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
