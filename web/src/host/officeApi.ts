// The office store's only way to the host: one desktop command per operation. Offices are the
// host machine's business, so in a browser every operation refuses without calling anything.

import { invokeCommand, isDesktop } from './desktop';

export const kOfficesInDesktopOnly = 'Offices are chosen in the desktop app.';

export interface OfficeListEntry {
  id: string;
  name: string;
  path: string;
  [key: string]: unknown;
}

export interface OfficeListing {
  offices: OfficeListEntry[];
  openId: string | null;
}

export type LocationReport = Record<string, unknown>;

function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!isDesktop()) return Promise.reject(new Error(kOfficesInDesktopOnly));
  return invokeCommand<T>(command, args);
}

export const officeApi = {
  list: () => call<OfficeListing>('list_offices'),
  switchTo: (id: string) => call<unknown>('switch_office', { id }),
  openAt: (path: string) => call<unknown>('open_office_at', { path }),
  create: (parentDir: string, name: string) => call<unknown>('create_office', { parentDir, name }),
  inspect: (parentDir: string, name: string) => call<LocationReport>('inspect_office_location', { parentDir, name }),
  rename: (id: string, name: string) => call<unknown>('rename_office', { id, name }),
  setShade: (id: string, shade: string | null) => call<unknown>('set_office_shade', { id, shade }),
  setCabinet: (id: string, cabinet: string | null) => call<unknown>('set_office_cabinet', { id, cabinet }),
  forget: (id: string) => call<unknown>('forget_office', { id }),
};
