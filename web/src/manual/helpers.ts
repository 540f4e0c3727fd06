// The reader's helpers over the manual's pages, and saving its print file from the desktop window.

import { FieldManual, ManualLabels } from 'virtual:field-manual';
import { invokeCommand, saveDialog } from '@/host/desktop';
import type { ManualGroup, ManualPage } from './types';

export interface ManualNeighbours {
  previous: ManualPage | null;
  next: ManualPage | null;
}

export function manualPage(slug: string, pages: readonly ManualPage[] = FieldManual.pages): ManualPage | undefined {
  return pages.find((page) => page.slug === slug);
}

export function manualNeighbours(slug: string, pages: readonly ManualPage[] = FieldManual.pages): ManualNeighbours {
  const at = pages.findIndex((page) => page.slug === slug);
  if (at < 0) return { previous: null, next: null };
  return { previous: pages[at - 1] ?? null, next: pages[at + 1] ?? null };
}

export function manualGroup(group: ManualGroup, pages: readonly ManualPage[] = FieldManual.pages): ManualPage[] {
  return pages.filter((page) => page.group === group);
}

/** "§ 2" for a part, the empty text otherwise. */
export function partMark(page: Pick<ManualPage, 'part'> | null | undefined): string {
  return page && page.part !== null ? `${ManualLabels.section} ${page.part}` : '';
}

export function manualPdfUrl(fileName: string): string {
  return `/manual/${fileName}`;
}

/**
 * Desktop window only: asks where to save the print file and has the host copy it there.
 * Answers the chosen path, or null when the dialog was cancelled; a failed copy fails with the
 * command's message.
 */
export async function saveManualPdf(fileName: string): Promise<string | null> {
  const destination = await saveDialog({
    title: ManualLabels.pdfSaveTitle,
    defaultPath: fileName,
    filters: [{ name: 'PDF', extensions: ['pdf'] }],
  });
  if (destination === null) return null;
  await invokeCommand('save_manual_pdf', { fileName, destination });
  return destination;
}
