// What a file is, by its content type and its name: a picture, a clip or any other document; the
// kinds of files the pickers ask for; and how a document names its type and size on the board.

export type FileKind = 'image' | 'video' | 'document';

/** A file the user chose: a browser's file, or a path on the desktop host's own disk. */
export type PickedMedia = { file: File } | { path: string; fileName: string };

export interface PickKind {
  /** What the browser's chooser accepts ("" for any file). */
  accept: string;
  title: string;
  filterName: string;
  extensions: readonly string[];
}

export const kImageExtensions = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg'] as const;
export const kVideoExtensions = ['mp4', 'webm', 'ogg', 'mov', 'avi', 'mkv'] as const;

export const pickKinds: Readonly<Record<FileKind, PickKind>> = {
  image: { accept: 'image/*', title: 'Select Image', filterName: 'Image Files', extensions: kImageExtensions },
  video: { accept: 'video/*', title: 'Select Video', filterName: 'Video Files', extensions: kVideoExtensions },
  document: {
    accept: '',
    title: 'Select Document',
    filterName: 'Documents',
    extensions: ['pdf', 'txt', 'md', 'rtf', 'csv', 'doc', 'docx', 'odt', 'xls', 'xlsx', 'ods', 'ppt', 'pptx', 'odp', 'zip'],
  },
};

/** The text after the name's last ".", lower-cased; empty when there is none or the dot comes first. */
export function extensionOf(fileName: string): string {
  const at = fileName.lastIndexOf('.');
  return at > 0 ? fileName.slice(at + 1).toLowerCase() : '';
}

/** The kind of a file: its content type decides, else (none, or the generic one) its extension. */
export function mediaKindOf(fileName: string, type: string): FileKind {
  if (type.startsWith('video/')) return 'video';
  if (type.startsWith('image/')) return 'image';
  if (type !== '' && type !== 'application/octet-stream') return 'document';
  const ext = extensionOf(fileName);
  if ((kVideoExtensions as readonly string[]).includes(ext)) return 'video';
  if ((kImageExtensions as readonly string[]).includes(ext)) return 'image';
  return 'document';
}

/** The name of a picked file. */
export function pickedName(picked: PickedMedia): string {
  return 'file' in picked ? picked.file.name : picked.fileName;
}

function pickedKind(picked: PickedMedia): FileKind {
  return 'file' in picked ? mediaKindOf(picked.file.name, picked.file.type) : mediaKindOf(picked.fileName, '');
}

/** Why a file picked as a document is not taken as one: pictures and clips have records of their own. */
export function documentRefusal(picked: PickedMedia): string | null {
  const kind = pickedKind(picked);
  if (kind === 'image') return 'That file is a picture. Put it up with ADD IMAGE.';
  if (kind === 'video') return 'That file is a clip. Put it up with ADD VIDEO.';
  return null;
}

/** The file name at the end of a path ("/" or "\" separated); empty for none. */
export function baseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

const kTypeLabels: Record<string, string> = {
  'application/pdf': 'PDF',
  'text/plain': 'TXT',
  'text/csv': 'CSV',
  'text/markdown': 'MD',
};

/** A document's type as its sleeve shows it: its short extension in capitals, else by content type. */
export function documentTypeLabel(fileName: string, mime: string): string {
  const at = fileName.lastIndexOf('.');
  const ext = at > 0 ? fileName.slice(at + 1) : '';
  if (/^[A-Za-z0-9]{1,5}$/.test(ext)) return ext.toUpperCase();
  const type = (mime.split(';')[0] ?? '').trim().toLowerCase();
  return kTypeLabels[type] ?? 'FILE';
}

/** Documents a browser shows by itself; the others are downloaded or saved. */
export function isViewableDocument(fileName: string): boolean {
  return ['pdf', 'txt', 'md', 'csv'].includes(extensionOf(fileName));
}

/** A size in bytes as people read it: "999 B", "1.5 KB", "12 KB", "5000 GB" (1 KB is 1000 bytes). */
export function formatByteSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 1000) return `${Math.max(0, Number.isFinite(bytes) ? Math.floor(bytes) : 0)} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  const shown = value < 10 ? String(Math.round(value * 10) / 10) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}
